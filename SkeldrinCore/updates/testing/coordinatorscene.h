#pragma once

// A real update coordinator over a scripted updater, daemon and clock: each test plays the
// updater's callbacks and reads what the coordinator, or a view over it, makes of them.

#include <QCoreApplication>
#include <QFuture>
#include <QLocale>
#include <memory>
#include <optional>

#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/updates/testing/fake_updater.h"
#include "SkeldrinCore/updates/testing/fakes.h"

namespace skeldrin::app::testing {

inline const QDateTime kUpdatesNow = QDateTime(QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc());

inline UpdateItem updateItem(const QString& version, std::optional<QString> notes = {},
                             const QString& format = QStringLiteral("markdown")) {
  UpdateItem item;
  item.displayVersion = version;
  item.description = std::move(notes);
  item.descriptionFormat = format;
  return item;
}

struct CoordinatorScene {
  Preferences defaults{Preferences::InMemory{}};
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  std::shared_ptr<FakeRestarter> restarter = std::make_shared<FakeRestarter>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kUpdatesNow);
  std::shared_ptr<RecordingSink> history = std::make_shared<RecordingSink>();
  FakeUpdater* updater = nullptr;
  std::unique_ptr<UpdateCoordinator> coordinator;
  // Holds the post-update finishing while set and unfinished.
  std::optional<QFuture<void>> preparation;
  int installs = 0;

  // Times in texts read the same everywhere.
  explicit CoordinatorScene(const QLocale& locale = QLocale(QLocale::English,
                                                            QLocale::UnitedStates)) {
    QLocale::setDefault(locale);
  }
  ~CoordinatorScene() {
    drop();
    QLocale::setDefault(QLocale::c());
  }
  CoordinatorScene(const CoordinatorScene&) = delete;
  CoordinatorScene& operator=(const CoordinatorScene&) = delete;

  // Lets the tasks of a coordinator that is going away see their cancellation through.
  void drop() {
    coordinator.reset();
    for (int i = 0; i < 5; ++i)
      QCoreApplication::processEvents();
  }

  // The fakes above, as the coordinator's collaborators.
  UpdateCoordinator::Parts parts() {
    UpdateCoordinator::Parts c;
    c.daemon = daemon;
    c.restarter = restarter;
    c.history = history;
    c.clock = clock;
    c.zone = [] { return QTimeZone::utc(); };
    c.launchPreparation = preparation;
    return c;
  }

  // A new coordinator in place of the last one, over a new updater.
  UpdateCoordinator& make(UpdateCoordinator::Bundle bundle, const UpdateCoordinator::Parts& c) {
    auto fake = std::make_unique<FakeUpdater>();
    updater = fake.get();
    drop();
    coordinator = std::make_unique<UpdateCoordinator>(c, defaults, bundle, std::move(fake));
    return *coordinator;
  }
  UpdateCoordinator& make(UpdateCoordinator::Bundle bundle = {u"1.3.0"_qs, u"130"_qs,
                                                              u"https://x.test/feed"_qs}) {
    return make(std::move(bundle), parts());
  }

  // The updater offers a downloaded update's relaunch to the gate.
  bool offer(const UpdateItem& item) {
    return coordinator->shouldPostponeRelaunch(item, [this] { ++installs; });
  }
};

}  // namespace skeldrin::app::testing
