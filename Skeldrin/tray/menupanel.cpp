/*
 * Turns the fleet's status, the state of the setup and this computer's usage into what the tray's
 * panel and its menus show, and carries out the entry that is picked there. Facts come from bound
 * sources or are given ready-made, a plain function turns them into one look of texts, fractions
 * and colours, and a change is announced when that look differs from the stored one. The menu
 * entries are built on request from the stored look and the caller's callbacks. Sampling runs
 * while the panel is shown, so the sources must be bound before it is first shown.
 */
#include "Skeldrin/tray/menupanel.h"

#include <QVariantMap>

#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/shell/setupmonitor.h"
#include "Skeldrin/ui/fmt.h"
#include "SkeldrinCore/host/sampler.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/status/loopback.h"

namespace skeldrin::app {

namespace {

const QString dash = QStringLiteral("\u2013");

QString hostOf(const PanelFacts& facts) {
  if (!facts.statusHost.isEmpty()) return facts.statusHost;
  return facts.baseURL.host(QUrl::FullyEncoded);
}

}  // namespace

std::vector<PanelMeter> PanelLook::metersOf(const std::optional<SystemUsage>& usage) {
  // The warning starts above nine tenths, not at it: 0.9 stays plain, 0.91 warns.
  auto meter = [](QString title, double value, QString label) {
    return PanelMeter{std::move(title), value, std::move(label), value > 0.9};
  };
  // Without a sample the same three meters come back, empty and labelled with a dash, so the panel
  // keeps its rows while it waits.
  if (!usage) {
    return {meter(QStringLiteral("CPU"), 0, dash), meter(QStringLiteral("Memory"), 0, dash),
            meter(QStringLiteral("Disk"), 0, dash)};
  }
  return {meter(QStringLiteral("CPU"), usage->cpu.value_or(0), usage->cpuLabel()),
          meter(QStringLiteral("Memory"), usage->memoryFraction(), usage->memoryLabel()),
          meter(QStringLiteral("Disk"), usage->diskUsedFraction().value_or(0), usage->diskLabel())};
}

// Works from the facts alone and asks no source, so equal facts give an equal look; refresh()
// relies on that to tell whether anything changed.
PanelLook PanelLook::of(const PanelFacts& facts) {
  PanelLook look;
  look.host = hostOf(facts);
  look.fleetMode = facts.fleetMode;
  look.showsHealth = facts.fleetMode;
  look.healthTone = themeColor(tone(facts.health));
  look.healthTooltip = facts.health == FleetHealth::ok ? MenuPanelModel::tr("Healthy")
                                                       : MenuPanelModel::tr("Needs attention");
  // Without counts, capacityText and runningFraction keep their defaults. The singular is for
  // exactly one job: 0 gives "0 jobs done", 1 gives "1 job done".
  if (facts.counts) {
    const FleetCounts& counts = *facts.counts;
    look.runningText = QString::number(counts.running);
    look.capacityText = MenuPanelModel::tr("of %1").arg(counts.capacity);
    look.runningFraction = counts.runningFraction();
    look.caption = counts.jobsDone == 1
                       ? MenuPanelModel::tr("%1 queued · 1 job done").arg(counts.queued)
                       : MenuPanelModel::tr("%1 queued · %2 jobs done")
                             .arg(QString::number(counts.queued), QString::number(counts.jobsDone));
  } else {
    look.runningText = dash;
    look.caption = facts.errorMessage ? MenuPanelModel::tr("Not connected")
                                      : MenuPanelModel::tr("Connecting…");
  }
  // One item fits, so the order of the list decides what the user sees. An item without a detail
  // repeats its title as the tooltip.
  if (facts.fleetMode && !facts.attention.empty()) {
    const AttentionItem& first = facts.attention.front();
    look.hasAttention = true;
    look.attentionTitle = first.title;
    look.attentionTooltip = first.detail.value_or(first.title);
  }
  look.setupCaption =
      facts.setupProblem.value_or(MenuPanelModel::tr("Connect GitHub, then start the runners."));
  look.primaryTitle =
      facts.fleetMode ? MenuPanelModel::tr("Open Skeldrin") : MenuPanelModel::tr("Finish setup…");
  look.meters = metersOf(facts.usage);
  look.metersTooltip = facts.usageError.value_or(
      MenuPanelModel::tr("Measured on this computer every 2 seconds while this window is open"));
  look.dashboardProblem = facts.dashboardProblem;
  return look;
}

// The daemon's disk figures describe this computer only when the daemon runs on it, hence the
// loopback check. A total of 0 bytes counts as no reading, since no used share can be worked out
// from it.
std::optional<DiskSpace> panelDiskReading(const QUrl& baseURL,
                                          const std::optional<Status>& status) {
  if (!isLoopbackURL(baseURL)) return std::nullopt;
  if (!status || !status->capacity || !status->capacity->host) return std::nullopt;
  const CapacityHost& host = *status->capacity->host;
  if (host.diskTotalBytes == 0) return std::nullopt;
  return DiskSpace{host.diskFreeBytes, host.diskTotalBytes};
}

MenuPanelModel::MenuPanelModel(PanelActions actions, QObject* parent)
    : QObject(parent),
      actions_(std::move(actions)),
      services_(this, [this] { refresh(); },
                {[](AppServices& s, QObject* owner, const auto& changed) {
                   // These signals belong to objects reached through the services, not to the
                   // services object itself, so each gets a connect of its own.
                   return connect(s.firstRun(), &FirstRunNavigation::changed, owner, changed);
                 },
                 [](AppServices& s, QObject* owner, const auto& changed) {
                   return connect(s.setup(), &SetupMonitor::setupChanged, owner, changed);
                 }}),
      fleet_(this, [this] { refresh(); },
             {Followed<FleetModel>::signal(&FleetModel::statusChanged),
              Followed<FleetModel>::signal(&FleetModel::healthChanged),
              Followed<FleetModel>::signal(&FleetModel::errorMessageChanged),
              Followed<FleetModel>::signal(&FleetModel::baseURLChanged),
              Followed<FleetModel>::signal(&FleetModel::isStaleChanged)}),
      usage_(this, [this] { refresh(); },
             {Followed<SystemUsageSampler>::signal(&SystemUsageSampler::usageChanged),
              Followed<SystemUsageSampler>::signal(&SystemUsageSampler::errorChanged)}) {
  // Gives the getters a complete look, that of empty facts, before bind() or setFacts() is called.
  look_ = PanelLook::of(PanelFacts{});
}

void MenuPanelModel::bind(AppServices* services, FleetModel* fleet, SystemUsageSampler* usage,
                          Attention attention) {
  attention_ = std::move(attention);
  // Facts from setFacts() would otherwise keep hiding the sources, as read() returns them first.
  fixed_.reset();
  services_.set(services);
  fleet_.set(fleet);
  usage_.set(usage);
  refresh();
}

// The facts hold until bind() is called: a signal from a source still leads to refresh(), but
// read() then returns these same facts.
void MenuPanelModel::setFacts(const PanelFacts& facts) {
  fixed_ = facts;
  refresh();
}

PanelFacts MenuPanelModel::read() const {
  if (fixed_) return *fixed_;
  PanelFacts facts;
  if (fleet_) {
    if (const std::optional<Status>& status = fleet_->status()) facts.takeStatus(*status);
    facts.health = fleet_->health();
    facts.errorMessage = fleet_->errorMessage();
    facts.baseURL = fleet_->baseURL();
    if (auto none = fleet_->dashboardUnreachable()) facts.dashboardProblem = none->message;
  }
  // With no services bound there is no setup to finish, so the fleet view is assumed.
  facts.fleetMode = !services_ || services_->firstRun()->screen() == FirstRunScreen::main;
  if (services_) facts.setupProblem = services_->setup()->serviceProblem();
  // Only the fleet view shows attention; the items look at the disk for the daemon's file.
  if (facts.fleetMode) {
    if (attention_)
      facts.attention = attention_();
    else if (fleet_)
      facts.attention = fleet_->attention();
    // What is wrong with the service comes first: the counts above may be another daemon's, or
    // a failing service's last.
    if (services_) {
      if (std::optional<ServiceTrouble> trouble = services_->setup()->serviceTrouble()) {
        std::optional<QString> detail;
        // An empty detail is left unset, so that the tooltip falls back to the title instead of
        // being blank.
        if (!trouble->detail.isEmpty()) detail = trouble->detail;
        facts.attention.insert(
            facts.attention.begin(),
            AttentionItem{QStringLiteral("service-trouble"), trouble->title, std::move(detail),
                          AttentionItem::Action::openFleetSettings});
      }
    }
  }
  if (usage_) {
    facts.usage = usage_->usage();
    facts.usageError = usage_->error();
  }
  return facts;
}

// Several signals can follow from one new status; those that leave the look as it was end here
// without a repaint.
void MenuPanelModel::refresh() {
  PanelLook look = PanelLook::of(read());
  if (look == look_) return;
  look_ = std::move(look);
  Q_EMIT changed();
}

namespace {

bool isWindowEntry(const QString& id) {
  return id == QLatin1String("phone-qr") || id == QLatin1String("settings");
}

// The entries that open the daemon's dashboard, in the browser or on a phone.
bool isDashboardEntry(const QString& id) {
  return id == QLatin1String("dashboard") || id == QLatin1String("phone-qr");
}

}  // namespace

std::vector<PanelEntry> MenuPanelModel::more() const {
  std::vector<PanelEntry> entries{
      {QStringLiteral("dashboard"), tr("Open Dashboard"), {}},
      {QStringLiteral("phone-qr"), tr("Show QR Code…"), {}},
      {QStringLiteral("settings"), tr("Settings…"), QStringLiteral("Ctrl+,")},
      {},
      {QStringLiteral("quit"), tr("Quit Skeldrin"), QStringLiteral("Ctrl+Q")},
  };
  // canOpen is asked anew on each call. The dashboard check comes second so that its problem wins:
  // "phone-qr" is in both groups and stays disabled even when canOpen allows it. The entry without
  // an id is in neither group.
  for (PanelEntry& entry : entries) {
    if (isWindowEntry(entry.id) && actions_.canOpen) entry.enabled = actions_.canOpen(entry.id);
    if (isDashboardEntry(entry.id) && look_.dashboardProblem) {
      entry.enabled = false;
      entry.detail = *look_.dashboardProblem;
    }
  }
  return entries;
}

// Puts the panel's main button, under the same title, and an entry without an id ahead of the five
// from more(), seven in all.
std::vector<PanelEntry> MenuPanelModel::contextEntries() const {
  std::vector<PanelEntry> entries{{QStringLiteral("main"), look_.primaryTitle, {}}, {}};
  const std::vector<PanelEntry> rest = more();
  entries.insert(entries.end(), rest.begin(), rest.end());
  return entries;
}

QVariantList MenuPanelModel::meters() const {
  QVariantList list;
  for (const PanelMeter& m : look_.meters) {
    list.append(QVariantMap{{QStringLiteral("title"), m.title},
                            {QStringLiteral("value"), m.value},
                            {QStringLiteral("label"), m.label},
                            {QStringLiteral("warning"), m.warning}});
  }
  return list;
}

QVariantList MenuPanelModel::moreEntries() const {
  QVariantList list;
  for (const PanelEntry& e : more()) {
    list.append(QVariantMap{{QStringLiteral("id"), e.id},
                            {QStringLiteral("text"), e.text},
                            {QStringLiteral("shortcut"), e.shortcut},
                            {QStringLiteral("enabled"), e.enabled},
                            {QStringLiteral("detail"), e.detail}});
  }
  return list;
}

QString MenuPanelModel::setupTitle() {
  return tr("Skeldrin isn't set up yet");
}

void MenuPanelModel::setShown(bool shown) {
  // A repeated call must not start or stop the sampler a second time.
  if (shown == shown_) return;
  shown_ = shown;
  if (!usage_) return;
  if (!shown) {
    usage_->stop();
    return;
  }
  // The sampler keeps the function below, which may outlive the fleet model; the QPointer turns
  // null when the model is destroyed. Address and status are read at each call, so a later status
  // is used.
  QPointer<FleetModel> fleet = fleet_.get();
  usage_->start([fleet]() -> std::optional<DiskSpace> {
    if (fleet == nullptr) return std::nullopt;
    return panelDiskReading(fleet->baseURL(), fleet->status());
  });
}

void MenuPanelModel::openMain() {
  if (actions_.openWindow) actions_.openWindow(QStringLiteral("main"));
  Q_EMIT done();
}

void MenuPanelModel::openAttention() {
  // Selected before the window is opened, so that it comes up on the overview.
  if (services_) services_->sidebar()->setSelection(SidebarItem::overview);
  openMain();
}

// Checks again what more() checked, because the state may have changed since the entries were
// built. An entry that is refused or unknown returns without done(); one that is carried out ends
// with it.
void MenuPanelModel::trigger(const QString& id) {
  if (id == QLatin1String("main")) {
    openMain();
    return;
  }
  if (isDashboardEntry(id) && look_.dashboardProblem) return;
  if (id == QLatin1String("dashboard")) {
    // The address is read from the facts at this moment, as the stored look doesn't carry it.
    if (actions_.openUrl) actions_.openUrl(read().baseURL);
  } else if (isWindowEntry(id)) {
    if (actions_.canOpen && !actions_.canOpen(id)) return;
    if (actions_.openWindow) actions_.openWindow(id);
  } else if (id == QLatin1String("quit")) {
    if (actions_.quit) actions_.quit();
  } else {
    return;
  }
  Q_EMIT done();
}

}  // namespace skeldrin::app
