#pragma once

// Whether a daemon address is this computer's: its host is one of the loopback names
// "127.0.0.1", "::1", "[::1]" or "localhost", in any letter case. Any other name or address
// counts as another machine, even one that reaches this computer.

#include <QString>
#include <QUrl>

namespace skeldrin::app {

bool isLoopbackHost(const QString& host);
// False for a URL without a host.
bool isLoopbackURL(const QUrl& url);

}  // namespace skeldrin::app
