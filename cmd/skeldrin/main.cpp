#include <csignal>
#include <iostream>

#include "cmd/skeldrin/commands.h"

int main(int argc, char** argv) {
  // A closed pipe must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  skeldrin::cmd::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return skeldrin::cmd::Main(args, std::cin, std::cout, std::cerr);
}
