#pragma once

// Where the user stands, from one snapshot of facts about this computer: the fleet can be shown,
// the app is still finding out, GitHub must be connected, runners must be started, or the local
// daemon has stopped answering. Nothing here reads a clock, opens a file or keeps state.

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

#include "SkeldrinCore/service/trouble.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

struct SetupFacts {
  bool isLocalDaemon = false;
  std::optional<bool> hasDaemonToken{};
  bool hasSessionToken = false;
  std::optional<bool> serviceLoaded{};
  std::optional<QString> configuredTarget{};
  // The configuration file is there, but the daemon refuses it: its targets are unknown, not
  // absent.
  bool configRefused = false;
  // The daemon that answers is not the service's.
  bool otherDaemon = false;
  // What is wrong with the service, said where the fleet shows (the tray's panel among them).
  std::optional<ServiceTrouble> serviceTrouble{};
  std::optional<Status> status{};
  std::optional<QDateTime> lastAnswer{};
  QDateTime launchedAt{};
  QDateTime now{};
  bool updateInProgress = false;

  friend bool operator==(const SetupFacts&, const SetupFacts&) = default;
};

// QML reads it as the value type `setupNotice`.
struct SetupNotice {
  Q_GADGET
  Q_PROPERTY(QString text MEMBER text)
  Q_PROPERTY(bool isProblem READ isProblem)

 public:
  enum class Kind { instruction, problem };
  QString text;
  Kind kind = Kind::instruction;

  bool isProblem() const { return kind == Kind::problem; }

  friend bool operator==(const SetupNotice&, const SetupNotice&) = default;
};

struct SetupState {
  enum class Kind { unreachable, needsGitHub, needsRunners, checking, ready };
  Kind kind = Kind::checking;
  QDateTime since{};  // unreachable
  QString reason{};   // needsGitHub, needsRunners

  static SetupState unreachable(QDateTime since) { return {Kind::unreachable, since, {}}; }
  static SetupState needsGitHub(QString reason) { return {Kind::needsGitHub, {}, reason}; }
  static SetupState needsRunners(QString reason) { return {Kind::needsRunners, {}, reason}; }
  static SetupState checking() { return {Kind::checking}; }
  static SetupState ready() { return {Kind::ready}; }

  // The fleet stays on screen while the daemon reconnects.
  bool showsApp() const;
  std::optional<SetupNotice> notice() const;

  friend bool operator==(const SetupState&, const SetupState&) = default;
};

namespace SetupGate {

inline const QString pickTargetReason = QStringLiteral("Pick what this computer runs jobs for.");
inline const QString handOffTokenReason =
    QStringLiteral("Start runners to give the service your GitHub sign-in.");
// The app shell's reason while the user redoes the setup; the gate never gives it.
inline const QString redoReason = QStringLiteral("Set up this computer again.");
const QSet<QString>& instructionReasons();

// An answer older than this is no longer recent.
inline constexpr std::chrono::seconds answerWindow{15};
// How long the daemon stays unreachable before a restart is offered.
inline constexpr std::chrono::seconds restartOfferDelay{60};

SetupState evaluate(const SetupFacts& facts);
bool offersRestart(const SetupState& state, const SetupFacts& facts);

// The targets of every pool of the daemon's configuration file, trimmed, empty ones dropped;
// an empty list for bytes that are not such a file.
QStringList configuredTargets(const QByteArray& configJSON);
std::optional<QString> configuredTarget(const QByteArray& configJSON);

// The first pool of the status for the target (letter case ignored), or none.
const PoolStatus* poolFor(const Status& status, const QString& target);
// The pool for the target reports an error by which GitHub refuses the token.
bool tokenRejected(const Status& status, const QString& target);
// The daemon knows the target, through a pool or its targets list.
bool serves(const Status& status, const QString& target);

}  // namespace SetupGate

}  // namespace skeldrin::app
