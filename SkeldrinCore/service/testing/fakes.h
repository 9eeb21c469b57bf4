#pragma once

// Test doubles of the service layer: a recording command-line tool put first on PATH (for
// systemctl) or at a bundle's daemon path (for skeldrin), and how GoogleTest prints the layer's
// values.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QString>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "SkeldrinCore/service/agent.h"
#include "SkeldrinCore/service/errors.h"
#include "SkeldrinCore/service/starter.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {

inline void PrintTo(const DaemonServiceError& e, std::ostream* os) {
  *os << "DaemonServiceError{" << static_cast<int>(e.kind) << ", "
      << ::testing::PrintToString(e.description().toStdString()) << "}";
}

inline void PrintTo(const StartRunnersError& e, std::ostream* os) {
  *os << "StartRunnersError{" << static_cast<int>(e.kind) << ", "
      << ::testing::PrintToString(e.description().toStdString()) << "}";
}

inline void PrintTo(DaemonAgentState s, std::ostream* os) {
  static constexpr const char* names[] = {"enabled", "requiresApproval", "notRegistered",
                                          "notFound"};
  *os << names[static_cast<int>(s)];
}

namespace testing_service {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A shell script that records each call's arguments (one line each) and standard input, and
// answers by the argument at keyIndex (1-based): <key>.out and <key>.err are printed, <key>.code
// is the exit status (0 without one), and <key>.sh is sourced first for side effects.
class FakeTool {
 public:
  FakeTool(const fs::path& program, int keyIndex) : program_(program) {
    const fs::path d = control();
    fs::create_directories(d);
    writeText(program_, "#!/bin/sh\nd='" + d.string() +
                            "'\n"
                            "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                            "cat > \"$d/input\"\n"
                            "key=\"$" +
                            std::to_string(keyIndex) +
                            "\"\n"
                            "[ -f \"$d/$key.sh\" ] && . \"$d/$key.sh\"\n"
                            "[ -f \"$d/$key.out\" ] && cat \"$d/$key.out\"\n"
                            "[ -f \"$d/$key.err\" ] && cat \"$d/$key.err\" >&2\n"
                            "[ -f \"$d/$key.code\" ] && exit \"$(cat \"$d/$key.code\")\"\n"
                            "exit 0\n");
    ::chmod(program_.c_str(), 0755);
  }

  QString path() const { return QString::fromStdString(program_.string()); }

  void answer(const std::string& key, int code, const std::string& out = "",
              const std::string& err = "") const {
    writeText(control() / (key + ".code"), std::to_string(code));
    writeText(control() / (key + ".out"), out);
    writeText(control() / (key + ".err"), err);
  }
  // Shell lines run before the answer.
  void onCall(const std::string& key, const std::string& script) const {
    writeText(control() / (key + ".sh"), script + "\n");
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(readText(control() / "calls"));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  std::string lastInput() const { return readText(control() / "input"); }
  std::filesystem::path callsFile() const { return control() / "calls"; }

 private:
  fs::path control() const {
    return program_.parent_path() / (program_.filename().string() + ".d");
  }

  fs::path program_;
};

// A fake systemctl first on PATH for the life of the object.
class FakeSystemctl {
 public:
  FakeSystemctl()
      : tool_(dir_ / "bin" / "systemctl", 2),
        path_("PATH", (dir_ / "bin").string() + ":" +
                          (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {}

  const FakeTool& tool() const { return tool_; }
  void answer(const std::string& verb, int code, const std::string& out = "",
              const std::string& err = "") const {
    tool_.answer(verb, code, out, err);
  }
  void onCall(const std::string& verb, const std::string& script) const {
    tool_.onCall(verb, script);
  }
  std::vector<std::string> calls() const { return tool_.calls(); }
  std::filesystem::path callsFile() const { return tool_.callsFile(); }

 private:
  testsupport::TempDir dir_{"fake-systemctl"};
  FakeTool tool_;
  testsupport::process::ScopedEnv path_;
};

}  // namespace testing_service

}  // namespace skeldrin::app
