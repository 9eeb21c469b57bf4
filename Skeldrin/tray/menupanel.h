#pragma once

// What the tray's panel and its context menu show: the watched daemon and its health, the
// runners busy out of how many, this computer's meters, the first attention item and the ways
// into the rest of the app. Every text and rule is here; the QML only lays it out.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <functional>
#include <optional>
#include <vector>

#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/host/probe.h"
#include "SkeldrinCore/status/attention.h"
#include "SkeldrinCore/status/display.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

class AppServices;
class FleetModel;
class SystemUsageSampler;

// Everything the panel is drawn from, read from the models at one moment.
struct PanelFacts {
  // What the panel shows of the status, when there is one: its counts and the host it names.
  std::optional<FleetCounts> counts{};
  QString statusHost{};
  // Takes both from a status.
  void takeStatus(const Status& status) {
    counts = FleetCounts::from(status);
    statusHost = status.host;
  }
  FleetHealth health = FleetHealth::down;
  std::optional<QString> errorMessage{};
  QUrl baseURL{};
  // The first-run flow has handed over to the fleet window.
  bool fleetMode = true;
  // What keeps the setup from going on, when something is missing.
  std::optional<QString> setupProblem{};
  std::vector<AttentionItem> attention{};
  std::optional<SystemUsage> usage{};
  std::optional<QString> usageError{};
  // Why the dashboard (in the browser, or on a phone) cannot open now; none while it can.
  std::optional<QString> dashboardProblem{};
};

struct PanelMeter {
  QString title;
  double value = 0;
  QString label;
  bool warning = false;  // above 90 %

  friend bool operator==(const PanelMeter&, const PanelMeter&) = default;
};

struct PanelLook {
  QString host;
  bool fleetMode = true;
  bool showsHealth = false;
  ThemeColor healthTone = ThemeColor::Error;
  QString healthTooltip;
  QString runningText;
  QString capacityText;
  double runningFraction = 0;
  QString caption;
  QString setupCaption;
  bool hasAttention = false;
  QString attentionTitle;
  QString attentionTooltip;
  QString primaryTitle;
  std::vector<PanelMeter> meters;
  QString metersTooltip;
  std::optional<QString> dashboardProblem;

  static PanelLook of(const PanelFacts& facts);
  static std::vector<PanelMeter> metersOf(const std::optional<SystemUsage>& usage);

  friend bool operator==(const PanelLook&, const PanelLook&) = default;
};

// The daemon's own disk figures when it runs on this computer and reports them; else nothing, and
// the sampler measures the startup disk itself.
std::optional<DiskSpace> panelDiskReading(const QUrl& baseURL, const std::optional<Status>& status);

// One entry of the panel's "More" menu and of the tray's context menu; an empty id is a
// separator.
struct PanelEntry {
  QString id;
  QString text;
  QString shortcut;  // a QKeySequence text
  // False for a window this build does not have yet, or the dashboard while no daemon answers.
  bool enabled = true;
  // Why it is off, when it says.
  QString detail{};

  friend bool operator==(const PanelEntry&, const PanelEntry&) = default;
};

// Where the panel's actions go: windows by id ("main", "phone-qr", "settings"), the dashboard in
// the browser, and quitting.
struct PanelActions {
  std::function<void(const QString& id)> openWindow{};
  std::function<void(const QUrl&)> openUrl{};
  std::function<void()> quit{};
  // Whether a window by that id exists; every one does when not given.
  std::function<bool(const QString& id)> canOpen{};
};

class MenuPanelModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The tray makes its panel's model.")
  Q_PROPERTY(QString host READ host NOTIFY changed)
  Q_PROPERTY(bool fleetMode READ fleetMode NOTIFY changed)
  Q_PROPERTY(bool showsHealth READ showsHealth NOTIFY changed)
  Q_PROPERTY(skeldrin::app::palette::ThemeColor healthTone READ healthTone NOTIFY changed)
  Q_PROPERTY(QString healthTooltip READ healthTooltip NOTIFY changed)
  Q_PROPERTY(QString runningText READ runningText NOTIFY changed)
  Q_PROPERTY(QString capacityText READ capacityText NOTIFY changed)
  Q_PROPERTY(double runningFraction READ runningFraction NOTIFY changed)
  Q_PROPERTY(QString caption READ caption NOTIFY changed)
  Q_PROPERTY(QString setupTitle READ setupTitle CONSTANT)
  Q_PROPERTY(QString setupCaption READ setupCaption NOTIFY changed)
  Q_PROPERTY(bool hasAttention READ hasAttention NOTIFY changed)
  Q_PROPERTY(QString attentionTitle READ attentionTitle NOTIFY changed)
  Q_PROPERTY(QString attentionTooltip READ attentionTooltip NOTIFY changed)
  Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY changed)
  // [{title, value, label, warning}] for CPU, memory and disk.
  Q_PROPERTY(QVariantList meters READ meters NOTIFY changed)
  Q_PROPERTY(QString metersTooltip READ metersTooltip NOTIFY changed)
  // [{id, text, shortcut, enabled, detail}] of the "More" menu; an empty id is a separator.
  Q_PROPERTY(QVariantList moreEntries READ moreEntries NOTIFY changed)

 public:
  using Attention = std::function<std::vector<AttentionItem>()>;

  explicit MenuPanelModel(PanelActions actions, QObject* parent = nullptr);

  // Follows the models: every change of the fleet, the setup or the sampler redraws. attention
  // gives the fleet's attention items (the fleet model's own when not given).
  void bind(AppServices* services, FleetModel* fleet, SystemUsageSampler* usage,
            Attention attention);
  // Shows fixed facts instead (previews).
  void setFacts(const PanelFacts& facts);
  const PanelLook& look() const { return look_; }

  // The "More" entries, a window's disabled when it cannot open.
  std::vector<PanelEntry> more() const;
  // The context menu: the primary action, then the "More" entries.
  std::vector<PanelEntry> contextEntries() const;

  QString host() const { return look_.host; }
  bool fleetMode() const { return look_.fleetMode; }
  bool showsHealth() const { return look_.showsHealth; }
  ThemeColor healthTone() const { return look_.healthTone; }
  QString healthTooltip() const { return look_.healthTooltip; }
  QString runningText() const { return look_.runningText; }
  QString capacityText() const { return look_.capacityText; }
  double runningFraction() const { return look_.runningFraction; }
  QString caption() const { return look_.caption; }
  static QString setupTitle();
  QString setupCaption() const { return look_.setupCaption; }
  bool hasAttention() const { return look_.hasAttention; }
  QString attentionTitle() const { return look_.attentionTitle; }
  QString attentionTooltip() const { return look_.attentionTooltip; }
  QString primaryTitle() const { return look_.primaryTitle; }
  QVariantList meters() const;
  QString metersTooltip() const { return look_.metersTooltip; }
  QVariantList moreEntries() const;

  // The panel came on screen or left it: the sampler runs only in between.
  Q_INVOKABLE void setShown(bool shown);
  bool isShown() const { return shown_; }

  // The primary button: the main window.
  Q_INVOKABLE void openMain();
  // The attention row: the overview page of the main window.
  Q_INVOKABLE void openAttention();
  // An entry of the "More" menu or of the context menu by id.
  Q_INVOKABLE void trigger(const QString& id);

 Q_SIGNALS:
  void changed();
  // An action took the user elsewhere: the panel steps aside.
  void done();

 private:
  void refresh();
  PanelFacts read() const;

  PanelActions actions_;
  Followed<AppServices> services_;
  Followed<FleetModel> fleet_;
  Followed<SystemUsageSampler> usage_;
  Attention attention_;
  std::optional<PanelFacts> fixed_;
  PanelLook look_;
  bool shown_ = false;
};

}  // namespace skeldrin::app
