#include <sys/prctl.h>

#include <csignal>
#include <iostream>
#include <string_view>

#include "cmd/skeldrin/commands.h"

int main(int argc, char** argv) {
  // A closed pipe must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The commands that read a token keep it out of crash dumps and out of reach of the user's
  // other processes. serve stays dumpable: the app finds its daemon's listening socket in /proc,
  // which a process that is not dumpable hides from its own user.
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "setup" || command == "admin-token") ::prctl(PR_SET_DUMPABLE, 0);
  skeldrin::cmd::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return skeldrin::cmd::Main(args, std::cin, std::cout, std::cerr);
}
