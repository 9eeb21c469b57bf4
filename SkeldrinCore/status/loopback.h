#pragma once

// Whether a daemon address is this computer's: its host is one of the loopback names
// "127.0.0.1", "::1", "[::1]" or "localhost", in any letter case. Any other name or address
// counts as another machine, even one that reaches this computer.
//
// The address offered to a phone is judged more widely: every host that begins with "127." is
// this computer's too (also a name such as "127.example.net"), since a phone could never reach
// it.

#include <QString>
#include <QUrl>

namespace skeldrin::app {

enum class LoopbackNames {
  exact,       // the four names
  any127Host,  // the four names and every host beginning with "127."
};

bool isLoopbackHost(const QString& host, LoopbackNames names = LoopbackNames::exact);
// False for a URL without a host.
bool isLoopbackURL(const QUrl& url, LoopbackNames names = LoopbackNames::exact);

}  // namespace skeldrin::app
