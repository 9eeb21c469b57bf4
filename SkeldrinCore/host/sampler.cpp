/*
 * Samples CPU, memory and disk in a loop on the Qt event loop and signals when the reading or the
 * error text changes. start takes the first sample at once; each step then asks the pause timer to
 * call the next, so the interval runs from the end of one sample to the next. A run number ties
 * each step to the start that began it, and steps of an ended run drop out. The timer holds one
 * pending callback at a time.
 */
#include "SkeldrinCore/host/sampler.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace skeldrin::app {

// A timerfd watched by the event loop; a plain precise QTimer (which stops while the computer is
// suspended) when no timerfd can be had.
struct ContinuousPauseTimer::State {
  // Negative means that the fallback QTimer is in use; the notifier is then null.
  int fd = -1;
  std::unique_ptr<QSocketNotifier> notifier;
  QTimer fallback;
  std::function<void()> done;

  void fire() {
    // Emptied before the call, because the callback may itself call wait and store a new one,
    // which clearing afterwards would erase.
    auto callback = std::exchange(done, nullptr);
    if (callback) callback();
  }

  void disarm() {
    if (fd < 0) {
      fallback.stop();
      return;
    }
    notifier->setEnabled(false);
    itimerspec off{};
    ::timerfd_settime(fd, 0, &off, nullptr);
  }
};

ContinuousPauseTimer::ContinuousPauseTimer() : state_(std::make_unique<State>()) {
  State* s = state_.get();
  // The boot-time clock also counts while the computer is suspended. Non-blocking mode lets the
  // read below return at once when there is nothing to read.
  s->fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (s->fd < 0) {
    qWarning("timerfd_create(CLOCK_BOOTTIME): %s; pausing on the monotonic clock",
             std::strerror(errno));
    s->fallback.setSingleShot(true);
    s->fallback.setTimerType(Qt::PreciseTimer);
    QObject::connect(&s->fallback, &QTimer::timeout, [s] { s->fire(); });
    return;
  }
  s->notifier = std::make_unique<QSocketNotifier>(s->fd, QSocketNotifier::Read);
  s->notifier->setEnabled(false);
  QObject::connect(s->notifier.get(), &QSocketNotifier::activated, [s] {
    uint64_t expirations = 0;
    // Nothing to read: the wait was cancelled or replaced after the kernel signalled it.
    if (::read(s->fd, &expirations, sizeof expirations) != sizeof expirations) return;
    // Must precede fire: the callback may start a new wait, whose notifier would otherwise be
    // switched off again.
    s->notifier->setEnabled(false);
    s->fire();
  });
}

ContinuousPauseTimer::~ContinuousPauseTimer() {
  // The notifier goes first, so that it does not watch a closed descriptor.
  state_->notifier.reset();
  if (state_->fd >= 0) ::close(state_->fd);
}

void ContinuousPauseTimer::wait(std::chrono::milliseconds after, std::function<void()> done) {
  State& s = *state_;
  // A new wait replaces a pending one, whose callback is dropped without being called.
  s.disarm();
  s.done = std::move(done);
  if (s.fd < 0) {
    s.fallback.start(std::max(after, std::chrono::milliseconds(0)));
    return;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
  // A zero value would disarm the timer: wait the shortest time instead.
  if (ns <= 0) ns = 1;
  itimerspec when{};
  // The nanosecond part must stay below one second: 2500 ms become 2 s and 500,000,000 ns.
  when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ::timerfd_settime(s.fd, 0, &when, nullptr);
  s.notifier->setEnabled(true);
}

void ContinuousPauseTimer::cancel() {
  state_->disarm();
  state_->done = nullptr;
}

SystemUsageSampler::SystemUsageSampler(std::chrono::milliseconds interval, uint64_t memoryTotal,
                                       UsageProbes probes, std::unique_ptr<PauseTimer> timer,
                                       QObject* parent)
    : QObject(parent),
      interval_(interval),
      memoryTotal_(memoryTotal),
      probes_(std::move(probes)),
      timer_(timer ? std::move(timer) : std::make_unique<ContinuousPauseTimer>()) {}

SystemUsageSampler::~SystemUsageSampler() {
  // The pending callback captures this.
  timer_->cancel();
}

void SystemUsageSampler::start(DiskReading disk) {
  if (running_) return;
  running_ = true;
  disk_ = std::move(disk);
  // Without an earlier reading the first sample of a run measures no CPU share, so a restart does
  // not average over the time stopped.
  previous_.reset();
  step(++run_);
}

void SystemUsageSampler::stop() {
  if (!running_) return;
  running_ = false;
  // Ends steps already under way; running_ alone would not do, as a restart sets it again.
  ++run_;
  timer_->cancel();
  disk_ = nullptr;
  previous_.reset();
}

void SystemUsageSampler::step(uint64_t run) {
  // The disk callback and the change signals may stop or restart sampling; a step of a run that
  // has ended goes no further.
  auto current = [this, run] { return running_ && run_ == run; };
  std::optional<DiskSpace> reading = disk_ ? disk_() : std::nullopt;
  if (!current()) return;
  auto next = sample(previous_, reading);
  // The signals in sample may have restarted sampling; going on would overwrite the new run's
  // previous_ and replace its wait.
  if (!current()) return;
  previous_ = next;
  timer_->wait(interval_, [this, run] { step(run); });
}

// A failed CPU or memory probe keeps the last figure, whereas a failed disk probe leaves the disk
// figures absent. Failures are gathered, so one does not stop the others.
std::optional<CPUTicks> SystemUsageSampler::sample(std::optional<CPUTicks> previous,
                                                   std::optional<DiskSpace> disk) {
  QStringList errors;

  std::optional<CPUTicks> now;
  if (auto ticks = probes_.cpu())
    now = *ticks;
  else
    errors << QStringLiteral("CPU: ") + ticks.error().description();

  uint64_t used = usage_ ? usage_->memoryUsedBytes : 0;
  if (auto memory = probes_.memory())
    used = SystemUsage::memoryUsed(*memory);
  else
    errors << QStringLiteral("Memory: ") + memory.error().description();

  std::optional<uint64_t> diskFree, diskTotal;
  // A reading handed in takes the place of the disk probe, which is then not called.
  if (disk) {
    diskFree = disk->free;
    diskTotal = disk->total;
  } else if (auto measured = probes_.startupDisk()) {
    diskFree = measured->free;
    diskTotal = measured->total;
  } else {
    errors << QStringLiteral("Disk: ") + measured.error().description();
  }

  std::optional<double> cpu = usage_ ? usage_->cpu : std::nullopt;
  if (previous && now) {
    if (auto share = SystemUsage::cpuFraction(*previous, *now)) cpu = share;
  }

  SystemUsage reading{cpu, used, memoryTotal_, diskFree, diskTotal};
  // Stored before the signal, so that receivers see the new reading; error_ is updated only
  // afterwards.
  if (usage_ != reading) {
    usage_ = reading;
    Q_EMIT usageChanged();
  }
  std::optional<QString> text;
  // Without errors text stays empty, which clears an earlier message.
  if (!errors.isEmpty()) text = errors.join(QLatin1Char('\n'));
  if (error_ != text) {
    error_ = text;
    Q_EMIT errorChanged();
  }
  // After a failed read the older ticks are kept, so the next share covers the longer span.
  return now ? now : previous;
}

}  // namespace skeldrin::app
