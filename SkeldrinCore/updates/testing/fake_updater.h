/*
 * Keeps the updater's state in public fields that the overrides read and write directly, so a test
 * can arrange or inspect it without a feed. Two extra setters also emit the matching change
 * signal.
 */
#pragma once

// An updater that does nothing by itself: tests play its callbacks and read what it was told.

#include "SkeldrinCore/updates/updating.h"

namespace skeldrin::app::testing {

class FakeUpdater : public Updating {
 public:
  bool started = false;
  int checks = 0;
  // Borrowed, and null until setDelegate() runs.
  UpdaterDelegate* delegate = nullptr;
  bool checksAutomatically = true;
  bool downloadsAutomatically = false;
  std::optional<QDateTime> lastCheckDate;
  bool canCheck = true;
  double interval = 86400;

  void start() override { started = true; }
  void setDelegate(UpdaterDelegate* d) override { delegate = d; }
  bool automaticallyChecksForUpdates() const override { return checksAutomatically; }
  void setAutomaticallyChecksForUpdates(bool on) override { checksAutomatically = on; }
  bool automaticallyDownloadsUpdates() const override { return downloadsAutomatically; }
  void setAutomaticallyDownloadsUpdates(bool on) override { downloadsAutomatically = on; }
  std::optional<QDateTime> lastUpdateCheckDate() const override { return lastCheckDate; }
  bool canCheckForUpdates() const override { return canCheck; }
  double updateCheckInterval() const override { return interval; }
  // Counts the request even while canCheck is false, and leaves lastCheckDate alone.
  void checkForUpdates() override { ++checks; }

  // Stores before emitting, so a directly connected slot reads the new value; assigning the field
  // itself notifies nobody.
  void setCanCheck(bool on) {
    canCheck = on;
    Q_EMIT canCheckForUpdatesChanged();
  }
  void setLastCheck(QDateTime d) {
    lastCheckDate = d;
    Q_EMIT lastUpdateCheckDateChanged();
  }
};

}  // namespace skeldrin::app::testing
