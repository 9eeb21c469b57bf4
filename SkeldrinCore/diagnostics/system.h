#pragma once

// What a report says about this computer: the system's name and version, and the machine.

#include <QString>

namespace skeldrin::app {

struct SystemFacts {
  // The os-release file's PRETTY_NAME with the kernel release, for example
  // "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64".
  static QString osVersion();
  // The same from an os-release file and a kernel release of the caller's; "Linux" stands in for
  // a missing or nameless file.
  static QString osVersion(const QString& osReleaseFile, const QString& kernelRelease);
  // The machine's architecture as the kernel names it ("x86_64", "aarch64").
  static QString architecture();
};

}  // namespace skeldrin::app
