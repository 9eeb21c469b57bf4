#pragma once

// Whether a daemon address is this computer's: its host is one of the loopback names
// "127.0.0.1", "::1", "[::1]" or "localhost", in any letter case. Any other name or address
// counts as another machine, even one that reaches this computer.
//
// The address offered to a phone is judged more widely, by whether a phone could ever reach it:
// every host that begins with "127." (also a name such as "127.example.net"), any other form of
// a loopback address ("::ffff:127.0.0.1"), the unspecified addresses ("0.0.0.0", "::") and a
// loopback name written with its root dot ("localhost.") count as this computer's too.

#include <QString>
#include <QUrl>

namespace skeldrin::app {

enum class LoopbackNames {
  exact,     // the four names
  forPhone,  // the four names, every "127." host, loopback and unspecified addresses in any form
};

bool isLoopbackHost(const QString& host, LoopbackNames names = LoopbackNames::exact);
// False for a URL without a host.
bool isLoopbackURL(const QUrl& url, LoopbackNames names = LoopbackNames::exact);

// Whether two daemon addresses reach the same daemon: the same port, and the same host or a
// loopback name on both sides.
bool sameDaemonAddress(const QUrl& a, const QUrl& b);

}  // namespace skeldrin::app
