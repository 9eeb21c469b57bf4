#pragma once

// The app's service setup model over a scripted login item and a fake systemctl on PATH, with
// approval polls that wait until the test lets them end: for the views that wait for the user
// to allow the background service.

#include <qcoro/qcorotimer.h>
#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "SkeldrinCore/process/runner.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/testing/ending.h"
#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/service/testing/loginitem.h"

namespace skeldrin::app::testing_setup {

struct ScriptedService {
  struct Options {
    // The folder the bundle lies in; a temporary one by default, which the agent refuses to
    // start the daemon from.
    QString bundleRoot;
  };

  explicit ScriptedService(Options options = {})
      : dir(options.bundleRoot.isEmpty()
                ? QDir::tempPath() + QStringLiteral("/scripted-XXXXXX")
                : options.bundleRoot + QStringLiteral("/scripted-XXXXXX")) {
    systemctl.answer("show", 0, "LoadState=loaded\nUnitFileState=enabled\n");
    item->state = DaemonAgentState::requiresApproval;
    auto runner = std::make_shared<SystemProcessRunner>();
    const Systemctl ctl(runner);
    DaemonAgent agent(
        DaemonServiceController(dir.filePath("Skeldrin.app/Contents/Resources/bin/skeldrin"),
                                runner, ctl, std::nullopt),
        item, LegacyLaunchAgent(dir.filePath("units/com.skeldrin.daemon.service"), ctl));
    ServiceSetupModel::Parts parts;
    parts.endService = ServiceEndingForTests::atOnce();
    parts.physicalMemory = quint64(16) << 30;
    parts.sleep = [this](std::chrono::milliseconds) -> QCoro::Task<bool> {
      ++pollsStarted;
      while (held) {
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(2));
        co_await std::move(pause);
      }
      ++pollsEnded;
      co_return true;
    };
    model = std::make_unique<ServiceSetupModel>(std::move(agent), std::move(parts));
  }

  // The login item's calls, one a line.
  std::string itemCalls() const { return testing_service::readText(calls()); }

  QTemporaryDir dir;
  testing_service::FakeSystemctl systemctl;
  std::shared_ptr<testing_service::FakeLoginItem> item =
      std::make_shared<testing_service::FakeLoginItem>(calls());
  // While true, an approval poll's wait does not end.
  bool held = true;
  int pollsStarted = 0;
  int pollsEnded = 0;
  std::unique_ptr<ServiceSetupModel> model;

 private:
  std::filesystem::path calls() const { return dir.filePath("login-item-calls").toStdString(); }
};

}  // namespace skeldrin::app::testing_setup
