/*
 * Turns caught signals into received() by way of one process-wide pipe: the handler writes the
 * signal number as a byte, and a socket notifier reads it back in the event loop.
 */
#include "Skeldrin/shell/unixsignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace skeldrin::app {
namespace {

int pipeFds[2] = {-1, -1};

void onSignal(int signum) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signum);
  (void)!::write(pipeFds[1], &b, 1);
  errno = saved;
}

}  // namespace

UnixSignals::UnixSignals(std::initializer_list<int> signums, QObject* parent)
    : QObject(parent), signums_(signums) {
  // Non-blocking, so the read loop ends once the pipe is empty and a full pipe cannot stall the
  // handler.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    unsigned char b = 0;
    while (::read(pipeFds[0], &b, 1) == 1)
      Q_EMIT received(b);
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : signums_)
    ::sigaction(s, &sa, nullptr);
}

UnixSignals::~UnixSignals() {
  // Default handling returns before the pipe closes, so later signals no longer reach onSignal().
  for (int s : signums_)
    std::signal(s, SIG_DFL);
  notifier_.reset();
  for (int& fd : pipeFds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace skeldrin::app
