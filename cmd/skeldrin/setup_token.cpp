// setup's token: from the GitHub CLI, from standard input (asked for, unseen, at a terminal), or
// the one stored.

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>

#include <array>
#include <iostream>
#include <istream>
#include <optional>

#include "cmd/skeldrin/output.h"
#include "cmd/skeldrin/setup.h"

namespace skeldrin::cmd {

namespace {

// Turns the terminal's echo off for as long as it lives. A signal that ends the program first
// (Ctrl+C at the prompt) turns it back on, so the user's shell does not go on typing blind.
class HiddenInput {
 public:
  explicit HiddenInput(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restoreFd_ = fd_;
    restoreTo_ = saved_;
    struct sigaction restore {};
    restore.sa_handler = &RestoreAndRaise;
    sigemptyset(&restore.sa_mask);
    restore.sa_flags = SA_RESETHAND;
    for (size_t i = 0; i < kEndingSignals.size(); ++i)
      (void)::sigaction(kEndingSignals[i], &restore, &previous_[i]);
    active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~HiddenInput() {
    if (active_) (void)::tcsetattr(fd_, TCSANOW, &saved_);
    for (size_t i = 0; i < kEndingSignals.size(); ++i)
      (void)::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  static constexpr std::array kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  // What the handler restores: set before it is installed, read only by it.
  static inline int restoreFd_ = -1;
  static inline termios restoreTo_{};

  // Async-signal-safe: tcsetattr and raise only; the default action then ends the program.
  static void RestoreAndRaise(int signal) {
    (void)::tcsetattr(restoreFd_, TCSANOW, &restoreTo_);
    (void)::raise(signal);
  }

  int fd_;
  termios saved_{};
  std::array<struct sigaction, kEndingSignals.size()> previous_{};
  bool active_ = false;
};

// The token on a line just read, which must be one word; with readRest, the rest of in must be
// blank, so that a paste of two lines is refused, not cut.
base::Result<std::string> checkedTokenLine(std::string_view line, std::istream& in, bool readRest) {
  std::string token(fleet::TrimSpace(line));
  auto notOneWord = [](const base::Error& why) {
    return base::Fail(base::Errorf("read token from stdin: {}", why));
  };
  if (auto ok = secrets::CheckOneWord(token); !ok) return notOneWord(ok.error());
  if (!readRest) return token;
  std::string rest;
  char c = 0;
  while (rest.size() <= maxTokenLine && in.get(c))
    rest += c;
  if (in.bad())
    return base::Fail(base::Errorf("read token from stdin: {}", base::Error("read failed")));
  if (!fleet::TrimSpace(rest).empty()) {
    return notOneWord(secrets::CheckOneWord(token + "\n" + rest).error());
  }
  return token;
}

}  // namespace

base::Result<std::pair<std::string, bool>> obtainToken(const setupOpts& o, std::istream& in) {
  if (o.TokenFromGH) {
    auto token = setupSecrets().TokenFromGH();
    if (!token) return base::Fail(token.error());
    return std::pair{std::move(*token), true};
  }
  if (o.TokenStdin) {
    // A person typing at a terminal ends with the line, not with the end of the input, and is
    // asked for it; the paste is not shown.
    const bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO) == 1;
    std::optional<HiddenInput> hidden;
    if (terminal) {
      hidden.emplace(STDIN_FILENO);
      (void)writeAll(std::cerr, "Paste a GitHub token, then press Return:");
      std::cerr.flush();
    }
    auto token = readTokenLine(in, terminal);
    if (hidden) {
      hidden.reset();
      // The Return was not shown either.
      (void)writeAll(std::cerr, "\n");
    }
    if (!token) return base::Fail(token.error());
    return std::pair{std::move(*token), true};
  }
  auto token = setupSecrets().LoadToken();
  constexpr std::string_view none =
      "no token supplied and none stored (pass --token-from-gh or --token-stdin)";
  // "Not found" would send the user to run setup, which is what they did.
  if (!token && base::Is(token.error(), secrets::ErrNotFound)) {
    return base::Fail(base::Error(std::string(none)));
  }
  if (!token) return base::Fail(base::Errorf("{}: {}", none, token.error()));
  return std::pair{std::move(*token), false};
}

base::Result<std::string> readTokenLine(std::istream& in, bool firstLineOnly) {
  bool sawLine = false;  // a blank line came before
  std::string line;
  char c = 0;
  while (true) {
    line.clear();
    bool ended = false;  // a line feed ended the line
    // Byte by byte, so that nothing after the token's line is taken from the stream.
    while (line.size() < maxTokenLine && in.get(c)) {
      if (c == '\n') {
        ended = true;
        break;
      }
      line += c;
    }
    if (!ended) {
      if (in.bad())
        return base::Fail(base::Errorf("read token from stdin: {}", base::Error("read failed")));
      if (line.size() >= maxTokenLine) {
        return base::Fail(
            base::Errorf("read token from stdin: {}",
                         base::Error(fmt::format("line longer than {} bytes", maxTokenLine - 1))));
      }
      if (line.empty() && !sawLine)
        return base::Fail(base::Error("read token from stdin: no input"));
    }
    // Blank lines before the token are skipped: a paste may begin with a line break.
    if (!fleet::TrimSpace(line).empty()) {
      if (ended) break;
      // The last line, without a line feed.
      return checkedTokenLine(line, in, false);
    }
    if (!ended) return base::Fail(base::Error("read token from stdin: empty token"));
    sawLine = true;
  }
  return checkedTokenLine(line, in, !firstLineOnly);
}

}  // namespace skeldrin::cmd
