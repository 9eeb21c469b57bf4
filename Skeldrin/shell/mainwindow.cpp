/*
 * Turns the app's setup state, selected page and fleet status into what the main window shows. One
 * constant table names the sidebar's pages, and both the list model and the page heading build
 * their rows from it through sidebarRow. MainWindowModel listens to the services through
 * services_, whose callback refills the badges before it emits, so views that read again find them
 * current. The status is pushed into sidebar_, while the other answers are worked out from the
 * services on each call and are false or empty without any.
 */
#include "Skeldrin/shell/mainwindow.h"

#include <algorithm>

#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

namespace {

// Each item's raw value, title (translated when shown) and symbol.
struct SidebarItemName {
  SidebarItem item;
  QStringView raw;
  const char* title;
  QStringView symbol;
};

// The titles stay untranslated here and go through tr in sidebarRow, under the same "QObject"
// context they are marked with.
constexpr std::array<SidebarItemName, 4> sidebarItemNames{{
    {SidebarItem::overview, u"overview", QT_TRANSLATE_NOOP("QObject", "Overview"),
     u"gauge.with.dots.needle.33percent"},
    {SidebarItem::runners, u"runners", QT_TRANSLATE_NOOP("QObject", "Runners"), u"square.grid.2x2"},
    {SidebarItem::runs, u"runs", QT_TRANSLATE_NOOP("QObject", "Runs"), u"play.rectangle"},
    {SidebarItem::history, u"history", QT_TRANSLATE_NOOP("QObject", "History"),
     u"clock.arrow.circlepath"},
}};

// Needs an entry in sidebarItemNames for item, since the search result is dereferenced as it is. A
// new SidebarItem gets its entry there first.
const SidebarItemName& sidebarItemNameOf(SidebarItem item) {
  return *std::ranges::find(sidebarItemNames, item, &SidebarItemName::item);
}

}  // namespace

QString rawValue(SidebarItem item) {
  return sidebarItemNameOf(item).raw.toString();
}

// The match is exact: "runs" is found, while "Runs" and " runs" give none.
std::optional<SidebarItem> sidebarItemFrom(const QString& text) {
  const auto found = std::ranges::find(sidebarItemNames, text, &SidebarItemName::raw);
  if (found == sidebarItemNames.end()) return std::nullopt;
  return found->item;
}

SidebarRow sidebarRow(SidebarItem item, const std::optional<Status>& status) {
  const SidebarItemName& names = sidebarItemNameOf(item);
  SidebarRow row{item, QObject::tr(names.title), names.symbol.toString(), 0, {}, {}};
  if (status && item == SidebarItem::runners) row.badge = static_cast<qint64>(status->slots.size());
  if (status && item == SidebarItem::runs) row.badge = static_cast<qint64>(status->runs.size());
  // The digit is the row's place in the sidebar.
  const auto place = std::ranges::find(allSidebarItems, item) - allSidebarItems.begin() + 1;
  // Runners is second in allSidebarItems, so its offset 1 plus 1 gives "Ctrl+2". Reordering that
  // array renumbers the shortcuts shown here.
  row.shortcut = QStringLiteral("Ctrl+%1").arg(place);
  row.tooltip = row.title + QStringLiteral(" (") + row.shortcut + QStringLiteral(")");
  return row;
}

bool showsReconnectBanner(const SetupState& state) {
  return state.kind == SetupState::Kind::unreachable;
}

// ---- SidebarModel

void SidebarModel::setStatus(const std::optional<Status>& status) {
  // Badges are derived from status_ and not stored, so the old ones must be worked out before it
  // is replaced.
  std::array<qint64, allSidebarItems.size()> before{};
  for (size_t i = 0; i < allSidebarItems.size(); ++i)
    before[i] = sidebarRow(allSidebarItems[i], status_).badge;
  status_ = status;
  for (size_t i = 0; i < allSidebarItems.size(); ++i) {
    if (sidebarRow(allSidebarItems[i], status_).badge == before[i]) continue;
    const QModelIndex at = index(static_cast<int>(i));
    // Sent after status_ is replaced, so a view that reads at once gets the new count. The other
    // roles do not depend on the status.
    Q_EMIT dataChanged(at, at, {BadgeRole});
  }
}

int SidebarModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a row has no children.
  return parent.isValid() ? 0 : static_cast<int>(allSidebarItems.size());
}

QVariant SidebarModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const SidebarRow row = sidebarRow(allSidebarItems[static_cast<size_t>(index.row())], status_);
  switch (role) {
    case TitleRole:
    case Qt::DisplayRole:
      return row.title;
    case SymbolRole:
      return row.symbol;
    case BadgeRole:
      return static_cast<int>(row.badge);
    case ShortcutRole:
      return row.shortcut;
    case TooltipRole:
      return row.tooltip;
    default:
      return {};
  }
}

QHash<int, QByteArray> SidebarModel::roleNames() const {
  return {{TitleRole, "title"},
          {SymbolRole, "symbol"},
          {BadgeRole, "badge"},
          {ShortcutRole, "shortcut"},
          {TooltipRole, "tooltip"}};
}

// ---- MainWindowModel

MainWindowModel::MainWindowModel(QObject* parent)
    : QObject(parent),
      services_(this,
                [this] {
                  // New services can change every property, so all three signals follow, after the
                  // badges are refilled.
                  followStatus();
                  Q_EMIT servicesChanged();
                  Q_EMIT changed();
                  Q_EMIT selectionChanged();
                },
                {[this](AppServices& s, QObject*, const auto&) {
                   return connect(s.firstRun(), &FirstRunNavigation::changed, this,
                                  &MainWindowModel::changed);
                 },
                 [this](AppServices& s, QObject*, const auto&) {
                   return connect(s.sidebar(), &SidebarNavigation::selectionChanged, this,
                                  &MainWindowModel::selectionChanged);
                 },
                 [this](AppServices& s, QObject*, const auto&) {
                   // Services without a fleet have no status to follow, and a default Connection
                   // stands for none.
                   if (s.fleet() == nullptr) return QMetaObject::Connection();
                   return connect(s.fleet(), &FleetModel::statusChanged, this,
                                  &MainWindowModel::followStatus);
                 }}) {}

// Without services or a fleet the sidebar gets no status, which clears its badges.
void MainWindowModel::followStatus() {
  const FleetModel* fleet = services_ ? services_->fleet() : nullptr;
  sidebar_.setStatus(fleet ? fleet->status() : std::nullopt);
}

bool MainWindowModel::showsFleet() const {
  return services_ && services_->firstRun()->screen() == FirstRunScreen::main;
}

QString MainWindowModel::firstRunProblem() const {
  return services_ ? services_->setup()->serviceProblemText() : QString();
}

bool MainWindowModel::showsReconnectBanner() const {
  if (!services_) return false;
  // The free function judges the state alone. It is called with app:: because this member's name
  // hides it.
  const SetupMonitor* setup = services_->setup();
  // The bar also says when the fleet on screen is another daemon's.
  return app::showsReconnectBanner(setup->setupState()) ||
         (setup->setupState().showsApp() && setup->showsOtherDaemon());
}

QString MainWindowModel::pageTitle() const {
  if (!services_) return {};
  // Title and symbol do not depend on the status, so none is passed.
  return sidebarRow(services_->sidebar()->selection(), std::nullopt).title;
}

QString MainWindowModel::pageSymbol() const {
  if (!services_) return {};
  return sidebarRow(services_->sidebar()->selection(), std::nullopt).symbol;
}

// From Runs, index 2, a delta of 5 gives 7, which is clamped to 3, History.
void MainWindowModel::moveSelection(int delta) {
  if (!services_) return;
  const int last = static_cast<int>(allSidebarItems.size()) - 1;
  services_->sidebar()->setSelectionIndex(
      std::clamp(services_->sidebar()->selectionIndex() + delta, 0, last));
}

}  // namespace skeldrin::app
