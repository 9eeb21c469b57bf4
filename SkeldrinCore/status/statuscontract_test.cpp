// The daemon's own status writer against the app's reader: a status the daemon renders, with
// every field set and no two values alike, reads back field for field, and every key the daemon
// writes is either read or one the app leaves unread on purpose.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "SkeldrinCore/status/records.h"
#include "SkeldrinCore/status/testing/printers.h"
#include "internal/base/time.h"
#include "internal/fleet/status_json.h"

namespace skeldrin::app::statuscontract_test {
namespace {

using ojson = nlohmann::ordered_json;

// The n-th of a run of distinct instants, in whole milliseconds as the app keeps them.
qint64 instantMillis(int n) {
  return 1'714'550'400'000 + qint64{n} * 61'001;
}
base::Time daemonAt(int n) {
  return base::Time::FromUnixNano(instantMillis(n) * 1'000'000);
}
QDateTime appAt(int n) {
  return QDateTime::fromMSecsSinceEpoch(instantMillis(n), Qt::UTC);
}

fleet::Status daemonStatus() {
  fleet::Status s;
  s.Host = "host-a";
  s.Version = "9.8.7";
  s.StartedAt = daemonAt(1);
  s.Now = daemonAt(2);
  s.Mode = fleet::Mode::Draining;
  s.Summary = {101, 102, 103, 104, 105, 106, 107, 108};
  s.Slots = {
      {"slot-a", "pool-a", "runner-a", 201, fleet::SlotState::Busy, daemonAt(3), 202, "job-a", 203,
       204, 205, 206, "error-a", daemonAt(4)},
      {"slot-b", "pool-b", "runner-b", 211, fleet::SlotState::Recycling, daemonAt(5), 212, "job-b",
       213, 214, 215, 216, "error-b", daemonAt(6)},
  };
  // The two runners' flags differ, so a flag read from the other key shows.
  s.Pools = {{"org:pool",
              401,
              "public",
              {{402, "remote-a", "os-a", "status-a", true, {"label-a", "label-b"}, false},
               {403, "remote-b", "os-b", "status-b", false, {"label-c"}, true}},
              daemonAt(7),
              "poll-error"}};
  s.Targets = {{"Owner/Target", 501, 502, 503, "target-error", true, "check-text"}};
  s.Runs = {{601, "owner/run-repo", "run-name", "run-title", "run-branch", "run-event",
             "in_progress", "https://example.test/run/601", daemonAt(8), daemonAt(9)}};
  s.Events = {{701, daemonAt(10), "event-slot", fleet::EventKind::JobFinished, "event-message"}};
  s.Capacity = {.Host = {"model-x", 801, 802, 803, 804, 805},
                .Budget = {806, 807, 808, 809, 810},
                .MaxSlots = 811,
                .LimitedBy = "limit-x",
                .PerResource = {{"memory", 812}},
                .ConfiguredSlots = 813,
                .EffectiveSlots = 814,
                .Overcommit = true,
                .Warnings = {"warning-a", "warning-b"}};
  s.DashboardURL = "http://dashboard.test:1/";
  s.LANURLs = {"http://lan-a.test:2/", "http://lan-b.test:3/"};
  s.LANError = "lan-error";
  return s;
}

// What the app must read from daemonStatus(), written out on its own.
Status appStatus() {
  Status s;
  s.host = "host-a";
  s.version = "9.8.7";
  s.startedAt = appAt(1);
  s.now = appAt(2);
  s.mode = DaemonMode::draining;
  s.modeText = "draining";
  s.summary = {101, 102, 103, 104, 105, 106, 107, 108};
  s.slots = {
      {"slot-a", "pool-a", "runner-a", 201, SlotState::busy, appAt(3), 202, "job-a", 203, 204, 205,
       206, "error-a", appAt(4)},
      {"slot-b", "pool-b", "runner-b", 211, SlotState::recycling, appAt(5), 212, "job-b", 213, 214,
       215, 216, "error-b", appAt(6)},
  };
  s.pools = {{"org:pool",
              401,
              {{402, "remote-a", "os-a", "status-a", true, {"label-a", "label-b"}, false},
               {403, "remote-b", "os-b", "status-b", false, {"label-c"}, true}},
              appAt(7),
              "poll-error"}};
  s.targets = std::vector<TargetStatus>{{"Owner/Target", 501, 502, 503, "target-error"}};
  s.runs = {{601, "owner/run-repo", "run-name", "run-title", "run-branch", "run-event",
             "in_progress", "https://example.test/run/601", appAt(8), appAt(9)}};
  s.events = {{701, appAt(10), "event-slot", "job_finished", "event-message"}};
  s.capacity = Capacity{.maxSlots = 811,
                        .limitedBy = "limit-x",
                        .host = CapacityHost{801, 804, 805},
                        .configuredSlots = 813,
                        .effectiveSlots = 814,
                        .warnings = {"warning-a", "warning-b"}};
  s.dashboardURL = "http://dashboard.test:1/";
  s.lanURLs = {"http://lan-a.test:2/", "http://lan-b.test:3/"};
  s.lanError = "lan-error";
  return s;
}

std::expected<Status, DecodeError> decode(const ojson& doc) {
  return Status::decode(QByteArray::fromStdString(doc.dump()));
}

TEST(StatusContract, WhatTheDaemonWritesTheAppReadsFieldForField) {
  const std::string body = fleet::EncodeStatus(daemonStatus());
  const auto got = Status::decode(QByteArray::fromStdString(body));
  ASSERT_TRUE(got.has_value()) << got.error().description().toStdString() << "\n" << body;
  EXPECT_EQ(*got, appStatus()) << body;
}

// The keys the daemon sends for others (the dashboard, the command line) and the app does not
// read; with list indices left out.
const std::set<std::string> unread{
    "pools.[].trust",      "targets.[].public",      "targets.[].publicCheck",
    "capacity.budget",     "capacity.perResource",   "capacity.overcommit",
    "capacity.host.model", "capacity.host.cpuCores", "capacity.host.performanceCores",
};

// Gives every value of the document in turn a value of another JSON type: the app's reader is
// strict about types, so a key it reads fails the snapshot right there, and one it leaves unread
// changes nothing.
class EveryKey {
 public:
  EveryKey(ojson doc, Status whole) : doc_(std::move(doc)), whole_(std::move(whole)) {}

  void visit(ojson& node, const std::string& path, const std::string& shape) {
    if (!path.empty()) check(node, path, shape);
    if (unread.contains(shape)) return;
    if (node.is_object()) {
      for (auto& [key, value] : node.items())
        visit(value, join(path, key), join(shape, key));
    } else if (node.is_array()) {
      for (size_t i = 0; i < node.size(); ++i)
        visit(node[i], join(path, "[" + std::to_string(i) + "]"), join(shape, "[]"));
    }
  }

  ojson& doc() { return doc_; }
  const std::set<std::string>& unreadSeen() const { return unreadSeen_; }

 private:
  static std::string join(const std::string& path, const std::string& step) {
    return path.empty() ? step : path + "." + step;
  }

  void check(ojson& node, const std::string& path, const std::string& shape) {
    SCOPED_TRACE(path);
    ojson kept = node;
    node = node.is_string() ? ojson(true) : ojson("a value of another type");
    const auto got = decode(doc_);
    node = std::move(kept);
    if (unread.contains(shape)) {
      unreadSeen_.insert(shape);
      ASSERT_TRUE(got.has_value()) << got.error().description().toStdString();
      EXPECT_EQ(*got, whole_);
    } else {
      ASSERT_FALSE(got.has_value()) << "the app does not read this key";
      EXPECT_EQ(got.error().kind, DecodeError::Kind::typeMismatch);
      EXPECT_EQ(got.error().path.toStdString(), path);
    }
  }

  ojson doc_;
  Status whole_;
  std::set<std::string> unreadSeen_;
};

TEST(StatusContract, EveryKeyTheDaemonWritesIsReadOrLeftUnreadOnPurpose) {
  const ojson doc = fleet::ToJSON(daemonStatus());
  const auto whole = decode(doc);
  ASSERT_TRUE(whole.has_value()) << whole.error().description().toStdString();
  EveryKey walk(doc, *whole);
  walk.visit(walk.doc(), "", "");
  EXPECT_EQ(walk.unreadSeen(), unread) << "an unread key the daemon no longer writes";
}

}  // namespace
}  // namespace skeldrin::app::statuscontract_test
