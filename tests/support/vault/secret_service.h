#pragma once

// A Secret Service for tests: gnome-keyring on a private session bus in a temporary folder, with
// an unlocked default collection, and plain D-Bus calls to look at its items the way another
// program would. Never the user's own keyring.

#include <gio/gio.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skeldrin::testsupport::vault {

// The program's path in the usual folders; empty when it is not installed.
std::string FindProgram(const std::string& name);

// A child process with its own environment, ended by its owner.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // stdinData goes to the child's standard input, which is then closed; with captureOut the
  // first line of its standard output is returned by FirstLine.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::optional<std::string>& stdinData, bool captureOut);
  std::string FirstLine();
  void Stop();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
};

// A private session bus in a temporary folder, with no services to start on demand.
class PrivateBus {
 public:
  bool Start(const std::filesystem::path& dir);
  void Stop() { daemon_.Stop(); }

  std::string address;

 private:
  Child daemon_;
};

// Plain D-Bus calls to the test's Secret Service. Failures are recorded as test failures.
class RawClient {
 public:
  explicit RawClient(const std::string& address);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Calls method and returns its reply, or null after recording a test failure.
  GVariant* Call(const char* path, const char* iface, const char* method, GVariant* args);
  // Paths of the unlocked and the locked items with these attributes.
  std::pair<std::vector<std::string>, std::vector<std::string>> Search(const std::string& service,
                                                                       const std::string& account);
  std::string Label(const std::string& item);
  // Makes an item in the default collection as another program would, under its own schema.
  void CreateItem(const std::string& service, const std::string& account,
                  const std::string& secret);
  // Locks the default collection the way a screen lock would.
  void LockDefaultCollection();
  // Deletes the default collection, as on a desktop where none was ever made.
  void DeleteDefaultCollection();

 private:
  GDBusConnection* conn_ = nullptr;
};

// gnome-keyring with an unlocked default collection on a private bus below dir.
class TestKeyring {
 public:
  // Empty when it runs; else why it could not start (the caller skips its test then).
  std::string Start(const std::filesystem::path& dir);
  void Stop();
  ~TestKeyring() { Stop(); }

  PrivateBus bus;

 private:
  Child service_;
};

}  // namespace skeldrin::testsupport::vault
