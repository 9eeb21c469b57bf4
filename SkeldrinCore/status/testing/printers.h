#pragma once

// How GoogleTest prints the status records and the daemon clients' errors and results in
// failures, for every test file of the folder alike.

#include <gtest/gtest.h>

#include <concepts>
#include <expected>
#include <optional>
#include <ostream>
#include <type_traits>
#include <vector>

#include "SkeldrinCore/status/daemonclient.h"
#include "SkeldrinCore/status/records.h"
#include "SkeldrinCore/status/statusclient.h"

namespace skeldrin::app {

// The status records: every field on its own line, so a difference shows where it is.
namespace printing {

inline std::ostream& operator<<(std::ostream& os, const QString& s) {
  return os << '"' << s.toStdString() << '"';
}
inline std::ostream& operator<<(std::ostream& os, const QDateTime& d) {
  return os << d.toUTC().toString(Qt::ISODateWithMs).toStdString();
}
template <class T>
std::ostream& operator<<(std::ostream& os, const std::optional<T>& v) {
  if (!v) return os << "none";
  return os << *v;
}
inline std::ostream& operator<<(std::ostream& os, const std::vector<QString>& v) {
  os << '[';
  for (const QString& s : v)
    os << s << ' ';
  return os << ']';
}

}  // namespace printing

inline void PrintTo(const Slot& s, std::ostream* os) {
  using namespace printing;
  *os << "\n  slot " << s.name << " pool " << s.pool << " runner " << s.runnerName << " #"
      << s.runnerId << " state " << rawValue(s.state) << " since " << s.stateSince << " pid "
      << s.pid << " job " << s.currentJob << " done " << s.jobsCompleted << " incarnations "
      << s.incarnations << " failures " << s.failures << " exit " << s.lastExitCode << " error "
      << s.lastError << " retry " << s.nextRetryAt;
}

inline void PrintTo(const PoolStatus& p, std::ostream* os) {
  using namespace printing;
  *os << "\n  pool " << p.target << " size " << p.size << " polled " << p.lastPolled << " error "
      << p.pollError;
  for (const RemoteRunner& r : p.runners) {
    *os << "\n    runner #" << r.id << ' ' << r.name << ' ' << r.os << ' ' << r.status << " busy "
        << r.busy << " labels " << r.labels << " ours " << r.ours;
  }
}

inline void PrintTo(const WorkflowRun& r, std::ostream* os) {
  using namespace printing;
  *os << "\n  run #" << r.id << ' ' << r.repo << ' ' << r.name << ' ' << r.title << ' ' << r.branch
      << ' ' << r.event << ' ' << r.status << ' ' << r.htmlUrl << " created " << r.createdAt
      << " started " << r.runStartedAt;
}

inline void PrintTo(const Event& e, std::ostream* os) {
  using namespace printing;
  *os << "\n  event " << e.seq << " at " << e.time << " slot " << e.slot << ' ' << e.kind << ' '
      << e.message;
}

inline void PrintTo(const TargetStatus& t, std::ostream* os) {
  using namespace printing;
  *os << "\n  target " << t.target << " idle " << t.idle << " busy " << t.busy << " queued "
      << t.queued << " error " << t.lastError;
}

inline void PrintTo(const Status& s, std::ostream* os) {
  using namespace printing;
  *os << "\nhost " << s.host << " version " << s.version << " started " << s.startedAt << " now "
      << s.now << "\nsummary " << s.summary.slots << ' ' << s.summary.idle << ' ' << s.summary.busy
      << ' ' << s.summary.unhealthy << ' ' << s.summary.queuedRuns << ' ' << s.summary.runningRuns
      << ' ' << s.summary.jobsCompleted << ' ' << s.summary.failures;
  for (const Slot& x : s.slots)
    PrintTo(x, os);
  for (const PoolStatus& x : s.pools)
    PrintTo(x, os);
  for (const WorkflowRun& x : s.runs)
    PrintTo(x, os);
  for (const Event& x : s.events)
    PrintTo(x, os);
  *os << "\nmode " << (s.mode ? rawValue(*s.mode).toStdString() : "none");
  if (s.capacity) {
    const Capacity& c = *s.capacity;
    *os << "\ncapacity " << c.maxSlots << " by " << c.limitedBy << " configured "
        << c.configuredSlots << " effective " << c.effectiveSlots << " warnings " << c.warnings;
    if (c.host) {
      *os << " host " << c.host->memoryBytes << ' ' << c.host->diskFreeBytes << ' '
          << c.host->diskTotalBytes;
    }
  } else {
    *os << "\ncapacity none";
  }
  *os << "\ndashboard " << s.dashboardURL << " lan " << s.lanURLs << " lanError " << s.lanError;
  if (s.targets) {
    *os << "\ntargets:";
    for (const TargetStatus& x : *s.targets)
      PrintTo(x, os);
  } else {
    *os << "\ntargets none";
  }
}

inline void PrintTo(const StatusClientError& e, std::ostream* os) {
  *os << "StatusClientError{" << static_cast<int>(e.kind) << ", "
      << ::testing::PrintToString(e.description().toStdString()) << "}";
}

inline void PrintTo(const DaemonClientError& e, std::ostream* os) {
  *os << "DaemonClientError{" << static_cast<int>(e.kind) << ", "
      << ::testing::PrintToString(e.description().toStdString()) << "}";
}

inline void PrintTo(DaemonMode m, std::ostream* os) {
  *os << rawValue(m).toStdString();
}

// A result prints as its value or its error (found through the error type's namespace).
template <class T, class E>
requires std::same_as<E, StatusClientError> || std::same_as<E, DaemonClientError>
void PrintTo(const std::expected<T, E>& r, std::ostream* os) {
  if (!r) {
    *os << "error ";
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "success";
  } else {
    *os << "value ";
    testing::internal::UniversalPrint(*r, os);
  }
}

}  // namespace skeldrin::app
