#pragma once

// Which process serves a TCP port on this computer, as /proc shows it: a daemon is known by the
// socket it listens on, not by the version or the address it reports.

#include <QString>
#include <QtGlobal>

namespace skeldrin::app {

// Whether process pid holds a socket that listens on TCP port (IPv4 or IPv6, any address), in
// that process's network namespace. Reads files: call it off the GUI thread. False for a process
// that is gone or whose files this user cannot read.
bool listensOnPort(qint64 pid, quint16 port, const QString& procRoot = QStringLiteral("/proc"));

}  // namespace skeldrin::app
