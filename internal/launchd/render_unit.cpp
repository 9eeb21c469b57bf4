// Prints the app's systemd unit for the daemon program at argv[1], as the install writes it into
// the bundle: the daemon's own renderer, which the app uses when it rewrites the unit for a moved
// bundle, so the two never differ.

#include <cstdio>
#include <string>

#include "internal/launchd/launchd.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: skeldrin-render-unit <daemon program>\n", stderr);
    return 2;
  }
  auto unit = skeldrin::launchd::RenderUnit(argv[1], "");
  if (!unit) {
    std::fprintf(stderr, "skeldrin-render-unit: %s\n", unit.error().Text().c_str());
    return 1;
  }
  std::fwrite(unit->data(), 1, unit->size(), stdout);
  return 0;
}
