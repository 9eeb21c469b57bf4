/*
 * Drives the Ed25519 check of a program against the skeldrin.sig beside it, from the bare check up
 * to a controller that has to pass it before running the program. The fixture gives each test its
 * own folder, program path and key pair; a test writes the program, signs it, then changes the
 * program, the signature or the key and checks again. Signing reads the program from disk, so the
 * program must be written first, and a later change to it leaves the signature stale.
 */
#include "SkeldrinCore/service/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <qcoro/qcorotask.h>
#include <memory>

#include "SkeldrinCore/service/controller.h"
#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/status/transport.h"

namespace skeldrin::app::signature_test {
namespace {

using testing_service::FakeTool;
using testing_service::readText;
using testing_service::writeText;
using Kind = DaemonSignatureError::Kind;
namespace fs = std::filesystem;

// An Ed25519 key pair made for one test.
class TestKey {
 public:
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

  // Gives the raw 32 bytes and not an encoded key structure, since verify takes the raw form.
  QByteArray publicKey() const {
    unsigned char raw[32];
    // OpenSSL reads size as the room in the buffer and writes back the length it used.
    size_t size = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &size), 1);
    return QByteArray(reinterpret_cast<const char*>(raw), static_cast<qsizetype>(size));
  }

  // Writes skeldrin.sig beside the program.
  void sign(const fs::path& program) const {
    // The signature covers what is on disk now, so this must follow the last write that is meant
    // to pass.
    const std::string bytes = readText(program);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t size = sizeof sig;
    // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL refuses a
    // digest chosen by the caller.
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    // Ed25519 signs in one call over the whole message; it has no update steps for feeding it in
    // pieces.
    ASSERT_EQ(EVP_DigestSign(ctx.get(), sig, &size,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              1);
    // The 64 bytes become 88 base64 characters plus a line feed, so the accepting tests also prove
    // that the line feed does no harm.
    writeText(program.parent_path() / "skeldrin.sig",
              QByteArray(reinterpret_cast<const char*>(sig), static_cast<qsizetype>(size))
                      .toBase64()
                      .toStdString() +
                  "\n");
  }

 private:
  // The deleter is a plain function pointer, so the constructor has to pass EVP_PKEY_free along
  // with the key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

class Signature : public ::testing::Test {
 protected:
  QString program() const { return QString::fromStdString(programPath_.string()); }
  // Flips the lowest bit of the middle byte and keeps the length. The program must not be empty.
  // In the 10 bytes of "the daemon" it changes byte 5, the first a. A second call would restore
  // the original.
  void changeOneByte() const {
    std::string bytes = readText(programPath_);
    bytes[bytes.size() / 2] ^= 0x01;
    writeText(programPath_, bytes);
  }

  testsupport::TempDir bin_{"signed-bin"};
  // Built from bin_, so it must stay declared after it.
  fs::path programPath_ = bin_ / "skeldrin";
  TestKey key_;
};

TEST_F(Signature, AcceptsTheSignedProgramAndRefusesAChangedByte) {
  // With 100010 bytes the changed byte is number 50005, so a check that looked only at the start
  // or the end of the program would not notice it.
  writeText(programPath_, std::string(100000, 'x') + "the daemon");
  key_.sign(programPath_);
  EXPECT_TRUE(DaemonCodeSignature::verify(program(), key_.publicKey()));

  changeOneByte();
  const auto changed = DaemonCodeSignature::verify(program(), key_.publicKey());
  ASSERT_FALSE(changed);
  // The whole error is compared: verify fills in the program's path, which verifyBytes leaves
  // empty.
  EXPECT_EQ(changed.error(), (DaemonSignatureError{Kind::mismatch, program(),
                                                   "the signature does not match the program"}));
  EXPECT_EQ(changed.error().description(),
            program() +
                " is not the daemon signed by Quenvik (the signature does not match the program). "
                "Reinstall Skeldrin from skeldrin.app.");
}

TEST_F(Signature, RefusesOtherKeysMissingOrMalformedSignaturesAndBadKeys) {
  writeText(programPath_, "the daemon");
  key_.sign(programPath_);
  // A well-formed key that did not sign this program gives a mismatch, while a key one byte short
  // is refused as a key even though the signature file is good.
  const TestKey other;
  EXPECT_EQ(DaemonCodeSignature::verify(program(), other.publicKey()).error().kind, Kind::mismatch);
  EXPECT_EQ(DaemonCodeSignature::verify(program(), QByteArray(31, 'k')).error().kind,
            Kind::invalidKey);

  // A signature file that can be read but not used counts as a mismatch, not as unreadable: first
  // text that is not base64, then good base64 that holds 32 bytes where 64 are needed.
  writeText(bin_ / "skeldrin.sig", "not base64!\n");
  EXPECT_EQ(DaemonCodeSignature::verify(program(), key_.publicKey()).error().kind, Kind::mismatch);
  writeText(bin_ / "skeldrin.sig", QByteArray(32, 's').toBase64().toStdString());
  EXPECT_EQ(DaemonCodeSignature::verify(program(), key_.publicKey()).error().kind, Kind::mismatch);

  fs::remove(bin_ / "skeldrin.sig");
  const auto unsigned_ = DaemonCodeSignature::verify(program(), key_.publicKey());
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().kind, Kind::unreadable);
  EXPECT_TRUE(unsigned_.error().description().startsWith("Couldn't read the code signature of " +
                                                         program() + " ("))
      << unsigned_.error().description().toStdString();

  // Here the folder is missing too, so neither the program nor its signature can be read.
  const QString nowhere = QString::fromStdString((bin_ / "gone" / "skeldrin").string());
  EXPECT_EQ(DaemonCodeSignature::verify(nowhere, key_.publicKey()).error().kind, Kind::unreadable);
}

TEST_F(Signature, OnlyReleaseBuildsWithAKeyHaveAVerifier) {
  EXPECT_FALSE(
      DaemonCodeSignature::verifierForCurrentBuild(BuildFlavor::developer, key_.publicKey()));
  // An empty key gives no verifier at all, not one that refuses every program.
  EXPECT_FALSE(DaemonCodeSignature::verifierForCurrentBuild(BuildFlavor::release, QByteArray()));
  const auto verifier =
      DaemonCodeSignature::verifierForCurrentBuild(BuildFlavor::release, key_.publicKey());
  ASSERT_TRUE(verifier);
  writeText(programPath_, "the daemon");
  key_.sign(programPath_);
  EXPECT_TRUE((*verifier)(program()));
  // Nothing is remembered: a changed program is refused at the next check.
  changeOneByte();
  EXPECT_FALSE((*verifier)(program()));
}

// The run-time update key is a test build's alone: a build that takes no http on loopback (a
// build for users) trusts its built-in key only, whatever the environment says.
TEST_F(Signature, OnlyATestBuildTrustsTheUpdateKeyOfItsEnvironment) {
  const char* variable = kTestUpdateKeyVariable;
  const QByteArray builtIn = DaemonCodeSignature::builtInPublicKey();
  // What updateKeys must return when the environment adds nothing: the built-in key, or an empty
  // list in a build without one.
  const QList<QByteArray> plain = builtIn.isEmpty() ? QList<QByteArray>{} : QList{builtIn};
  struct Case {
    const char* what;
    QByteArray value;
    bool added;
  };
  const Case cases[] = {
      {"a key", key_.publicKey().toBase64(), true},
      {"a key with a line feed", key_.publicKey().toBase64() + "\n", true},
      {"too short", QByteArray(31, 'k').toBase64(), false},
      {"not base64", "not base64!", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The variable is set for this one call and removed before the comparison, so a failing case
    // leaves nothing behind for later ones.
    qputenv(variable, c.value);
    const QList<QByteArray> keys = DaemonCodeSignature::updateKeys();
    qunsetenv(variable);
    // The added key comes after the built-in one. Where loopback http is not allowed, even the
    // well-formed keys must change nothing.
    EXPECT_EQ(keys, c.added && loopbackHTTPAllowed() ? plain + QList{key_.publicKey()} : plain);
  }
}

TEST_F(Signature, TheControllerRunsOnlyASignedProgram) {
  const FakeTool daemon(programPath_, 1);
  daemon.answer("version", 0, "skeldrin 1.2.3\n");
  // Signed only once the fake tool is in place, because the signature covers the tool's own bytes.
  key_.sign(programPath_);
  const DaemonServiceController controller(
      program(), std::make_shared<SystemProcessRunner>(),
      Systemctl(std::make_shared<SystemProcessRunner>()),
      DaemonCodeSignature::verifierForCurrentBuild(BuildFlavor::release, key_.publicKey()));
  EXPECT_EQ(QCoro::waitFor(controller.bundledVersion()), QStringLiteral("1.2.3"));

  std::string bytes = readText(programPath_);
  writeText(programPath_, bytes + "# changed\n");
  const auto refused = QCoro::waitFor(controller.bundledVersion());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DaemonServiceError::Kind::untrustedBinary);
  // The one call is the version query that passed; the refused program was not run a second time.
  EXPECT_EQ(daemon.calls().size(), 1u);
}

}  // namespace
}  // namespace skeldrin::app::signature_test
