#pragma once

// What the updater's tests release: an app folder that names its version in its Info.plist and
// whose program records which version ran, packed as a tar.gz, and an Ed25519 key made for the
// run that signs it.

#include <openssl/evp.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/file.h"
#include "tests/support/process/process.h"

namespace skeldrin::app::testing {

struct SigningKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

  SigningKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &made) == 1)
      key.reset(made);
  }
  QByteArray publicKey() const {
    QByteArray raw(32, '\0');
    size_t size = 32;
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
    return raw;
  }
  QByteArray sign(const QByteArray& data) const {
    QByteArray sig(64, '\0');
    size_t size = 64;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(data.constData()),
                   static_cast<size_t>(data.size()));
    return sig;
  }
};

inline QString qpath(const std::filesystem::path& p) {
  return QString::fromStdString(p.string());
}

inline QByteArray readAll(const std::filesystem::path& p) {
  QFile f(qpath(p));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An app folder whose Info.plist names version and build (none when version is empty) and
// whose program is a shell script that writes the version to $UPDATE_MARKER. False on failure.
inline bool makeApp(const std::filesystem::path& app, const std::string& version,
                    const std::string& build = "") {
  const auto program = app / "Contents/MacOS/Skeldrin";
  std::error_code ec;
  std::filesystem::create_directories(program.parent_path(), ec);
  if (ec ||
      !base::WriteFileAtomic(program, "#!/bin/sh\necho " + version + " > \"$UPDATE_MARKER\"\n"))
    return false;
  std::filesystem::permissions(program, std::filesystem::perms::owner_all, ec);
  if (ec) return false;
  if (version.empty()) return true;
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>com.skeldrin.app</string>\n"
      "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
      version + "</string>\n\t<key>CFBundleVersion</key>\n\t<string>" + build +
      "</string>\n</dict>\n</plist>\n";
  return base::WriteFileAtomic(app / "Contents/Info.plist", plist).has_value();
}

// The Skeldrin.app folder inside parent as a tar.gz; empty on failure.
inline QByteArray packApp(const std::filesystem::path& parent, const std::filesystem::path& into) {
  const auto tar = testsupport::process::Run(
      "/bin/tar", {"-czf", into.string(), "-C", parent.string(), "Skeldrin.app"});
  if (tar.code != 0) return {};
  return readAll(into);
}

}  // namespace skeldrin::app::testing
