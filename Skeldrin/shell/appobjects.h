#pragma once

// The app's long-lived objects, made once at start in the order their duties need them: the
// GitHub connection, the usage sampler, the vault's launch move, the fleet model, the history,
// the update coordinator, the service setup model, then the duties of AppServices (fleet
// actions, setup monitor, sidebar and first-run navigation, status observation) and the bug
// report form. The fleet's polls and the setup checks begin at start(). This is the one place that
// wires them.

#include <QPromise>
#include <QString>
#include <memory>
#include <optional>

#include "Skeldrin/shell/appservices.h"
#include "SkeldrinCore/process/bundle.h"
#include "SkeldrinCore/process/context.h"
#include "SkeldrinCore/process/runner.h"

namespace skeldrin::app {

class BugReportModel;
class FleetModel;
class FleetNotifier;
class GitHubConnectionModel;
class GitHubRepoPrefetcher;
class HistoryStore;
class LaunchMigrations;
class NotificationSink;
class Preferences;
class ProcessRunning;
class SecretVault;
class ServiceSetupModel;
class ServiceGate;
class StatusObserver;
class SystemUsageSampler;
class UpdateCoordinator;
class UpdateHistorySink;

class AppObjects {
 public:
  struct Options {
    // Where "onboardingCompleted" and the fleet's address are kept.
    Preferences* defaults = nullptr;
    // The shared vault; it may still be deciding where the secrets are.
    SecretVault* vault = nullptr;
    MainBundle bundle{};
    // The daemon program to set up and run; by default the bundle's own.
    std::optional<QString> daemonBinary{};
    // Where problem notifications go; by default the desktop's notification service.
    std::shared_ptr<NotificationSink> notifications{};
    // Opens a page in the browser and puts text on the clipboard (the GUI's to give).
    std::function<void(const QUrl&)> openURL{};
    std::function<bool(const QString&)> copyText{};
    // Asked when an installed update relaunches the app.
    std::function<void()> quit{};
  };

  explicit AppObjects(Options options);
  ~AppObjects();
  AppObjects(const AppObjects&) = delete;
  AppObjects& operator=(const AppObjects&) = delete;

  // The fleet starts polling and the setup checks begin (the GitHub prefetch, the launch moves);
  // the app calls it once its first window has drawn, so that the first frame does not wait on
  // their children, threads and replies. Once only: a second call does nothing.
  void start();

  // The daemon program: SKELDRIN_DAEMON_BINARY when set, else the bundle's.
  static QString daemonBinaryFor(const MainBundle& bundle);

  AppServices& services() const { return *services_; }
  FleetModel& fleet() const { return *fleet_; }
  HistoryStore& history() const { return *history_; }
  UpdateCoordinator& updates() const { return *updates_; }
  ServiceSetupModel& service() const { return *service_; }
  ServiceGate& serviceGate() const { return *serviceGate_; }
  GitHubConnectionModel& github() const { return *github_; }
  SystemUsageSampler& usage() const { return *usage_; }
  FleetNotifier& notifier() const { return *notifier_; }
  BugReportModel& bugReport() const { return *bugReport_; }

 private:
  void makeGitHub(const Options& o);
  void makeFleet(const Options& o, const StoreContext& context);
  void makeHistory(const StoreContext& context);
  void makeUpdatesAndService(const Options& o, const StoreContext& context);
  void makeActions(const Options& o);
  void makeSetup(const Options& o, const StoreContext& context);
  void makeNavigation(const Options& o);
  void makeServices(const Options& o);
  void makeBugReport(const Options& o);

  // Declared in the order they are made; destroyed the other way round.
  // Every child process of the app's own models runs through it.
  std::shared_ptr<SystemProcessRunner> runner_ = std::make_shared<SystemProcessRunner>();
  std::unique_ptr<GitHubRepoPrefetcher> catalog_;
  std::unique_ptr<GitHubConnectionModel> github_;
  std::unique_ptr<SystemUsageSampler> usage_;
  std::unique_ptr<FleetNotifier> notifier_;
  std::unique_ptr<LaunchMigrations> launch_;
  std::unique_ptr<FleetModel> fleet_;
  std::shared_ptr<HistoryStore> history_;
  std::shared_ptr<UpdateHistorySink> historySink_;
  // Finished once the launch moves are over; finishing a pending update waits for it.
  QPromise<void> launchPrepared_;
  std::unique_ptr<ServiceGate> serviceGate_;
  std::unique_ptr<UpdateCoordinator> updates_;
  std::unique_ptr<ServiceSetupModel> service_;
  std::optional<QString> historyWarning_;
  std::unique_ptr<FleetActions> actions_;
  std::unique_ptr<SetupMonitor> setup_;
  std::unique_ptr<SidebarNavigation> sidebar_;
  std::unique_ptr<FirstRunNavigation> firstRun_;
  std::unique_ptr<StatusObserver> observer_;
  std::unique_ptr<AppServices> services_;
  std::unique_ptr<BugReportModel> bugReport_;
  bool started_ = false;
};

}  // namespace skeldrin::app
