/*
 * Turns the update coordinator's state into the texts and flags of the Updates tab and passes the
 * user's choices back. Every recalculation builds a whole new Look and swaps it in only when it
 * differs, so one signal serves all the displayed values. Setters write to the coordinator alone;
 * the new value shows once its change leads back to update(). Notes take a detour: update() queues
 * their rendering, which runs on the model's pool, and a generation number admits the result only
 * while those notes are still the current ones.
 */
#include "Skeldrin/updates/updatespagemodel.h"

#include <QCoreApplication>
#include <QLocale>
#include <cmath>
#include <utility>

#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/updates/policy.h"

namespace skeldrin::app {
namespace {

// Marks the literal for translation but leaves it unchanged, so the table below stays plain data.
// The lookup happens at each use in text(), whose context must match this one.
#define UPDATES_TEXT(text) QT_TRANSLATE_NOOP("UpdatesPageModel", text)

// One unit of the relative phrase and of durations: its length in seconds and its English
// words (%1 is the count). A unit English names at a distance of one ("yesterday") has no
// counted phrases for one.
struct RelativeUnit {
  // Both the least distance at which the unit applies and the divisor for its count.
  qint64 seconds;
  const char* one;  // for durations
  const char* many;
  const char* agoOne;
  const char* agoMany;
  const char* inOne;
  const char* inMany;
};

constexpr qint64 kDay = 86400;

// Largest first; the first whose length fits the distance is taken.
const RelativeUnit relativeUnits[] = {
    {365 * kDay, UPDATES_TEXT("1 year"), UPDATES_TEXT("%1 years"), UPDATES_TEXT("last year"),
     UPDATES_TEXT("%1 years ago"), UPDATES_TEXT("next year"), UPDATES_TEXT("in %1 years")},
    {30 * kDay, UPDATES_TEXT("1 month"), UPDATES_TEXT("%1 months"), UPDATES_TEXT("last month"),
     UPDATES_TEXT("%1 months ago"), UPDATES_TEXT("next month"), UPDATES_TEXT("in %1 months")},
    {7 * kDay, UPDATES_TEXT("1 week"), UPDATES_TEXT("%1 weeks"), UPDATES_TEXT("last week"),
     UPDATES_TEXT("%1 weeks ago"), UPDATES_TEXT("next week"), UPDATES_TEXT("in %1 weeks")},
    {kDay, UPDATES_TEXT("1 day"), UPDATES_TEXT("%1 days"), UPDATES_TEXT("yesterday"),
     UPDATES_TEXT("%1 days ago"), UPDATES_TEXT("tomorrow"), UPDATES_TEXT("in %1 days")},
    {3600, UPDATES_TEXT("1 hour"), UPDATES_TEXT("%1 hours"), UPDATES_TEXT("1 hour ago"),
     UPDATES_TEXT("%1 hours ago"), UPDATES_TEXT("in 1 hour"), UPDATES_TEXT("in %1 hours")},
    {60, UPDATES_TEXT("1 minute"), UPDATES_TEXT("%1 minutes"), UPDATES_TEXT("1 minute ago"),
     UPDATES_TEXT("%1 minutes ago"), UPDATES_TEXT("in 1 minute"), UPDATES_TEXT("in %1 minutes")},
    {1, UPDATES_TEXT("1 second"), UPDATES_TEXT("%1 seconds"), UPDATES_TEXT("1 second ago"),
     UPDATES_TEXT("%1 seconds ago"), UPDATES_TEXT("in 1 second"), UPDATES_TEXT("in %1 seconds")},
};

// These indexes rely on the table's order: a row added above the hours would shift both.
const RelativeUnit& hourUnit = relativeUnits[4];
const RelativeUnit& minuteUnit = relativeUnits[5];

QString text(const char* source) {
  return QCoreApplication::translate("UpdatesPageModel", source);
}

// Only exactly one takes the fixed wording; zero goes through the counted form, as in "0 minutes".
QString counted(const char* one, const char* many, qint64 n) {
  return n == 1 ? text(one) : text(many).arg(n);
}

}  // namespace

// For 15 days the year and month rows are too long, the week row fits, and 15 / 7 gives 2: "2
// weeks ago". Counts are cut, not rounded, so 47 hours is still "yesterday".
QString relativePhrase(const QDateTime& date, const QDateTime& now) {
  const qint64 distance = date.secsTo(now);  // above 0: in the past
  const qint64 length = distance < 0 ? -distance : distance;
  for (const RelativeUnit& unit : relativeUnits) {
    if (length < unit.seconds) continue;
    const qint64 n = length / unit.seconds;
    return distance > 0 ? counted(unit.agoOne, unit.agoMany, n)
                        : counted(unit.inOne, unit.inMany, n);
  }
  // Reached only at distance zero, since the last row fits any distance of a second or more.
  return text(UPDATES_TEXT("now"));
}

QString durationWords(double seconds) {
  // NaN, infinities and negative values count as zero; converting the first two to an integer
  // would be undefined.
  const qint64 whole = std::isfinite(seconds) && seconds > 0 ? static_cast<qint64>(seconds) : 0;
  const qint64 hours = whole / 3600;
  // For 5400 seconds the remainder is 1800, so 30 minutes beside 1 hour.
  const qint64 minutes = whole % 3600 / 60;
  const QString h = counted(hourUnit.one, hourUnit.many, hours);
  const QString m = counted(minuteUnit.one, minuteUnit.many, minutes);
  if (hours > 0 && minutes > 0) return text(UPDATES_TEXT("%1, %2")).arg(h, m);
  return hours > 0 ? h : m;
}

QString hourLabel(int hour, const QDateTime& now, const QTimeZone& zone) {
  // The install window's own rule finds the hour's first existing instant of the day.
  const QDateTime midnight(now.toTimeZone(zone).date(), QTime(0, 0), zone);
  // The search begins a second before midnight, so that today's midnight still lies ahead for hour
  // 0. In Berlin on 29 March 2026, hour 2 does not exist and comes out as 03:00.
  const QDateTime at =
      midnight.isValid() ? InstallWindow{hour, hour}.nextOpening(midnight.addSecs(-1), zone) : now;
  return QLocale().toString(at.toTimeZone(zone).time(), QLocale::ShortFormat);
}

UpdatesPageModel::UpdatesPageModel(QObject* parent)
    : QObject(parent),
      updates_(this,
               [this] {
                 Q_EMIT updatesChanged();
                 update();
               },
               {Followed<UpdateCoordinator>::signal(&UpdateCoordinator::changed)}) {
  // Gives a model without a coordinator its first look: "Never", the hour labels and the footer
  // for the default preferences.
  update();
}

// pool_ is the last member and so is destroyed first. QThreadPool's destructor waits for running
// work, so this can block until a rendering ends.
UpdatesPageModel::~UpdatesPageModel() = default;

void UpdatesPageModel::setOptions(Options options) {
  options_ = std::move(options);
  update();
}

UpdateCoordinator* UpdatesPageModel::updates() const {
  return updates_.get();
}

void UpdatesPageModel::setUpdates(UpdateCoordinator* updates) {
  updates_.set(updates);
}

// Time passes without any signal from the coordinator, so "5 minutes ago" ages only when something
// asks for a new look.
void UpdatesPageModel::refresh() {
  update();
}

void UpdatesPageModel::update() {
  Look next;
  // Clock and zone are read once, so all phrases and labels of one look agree.
  const QDateTime now = options_.now();
  const QTimeZone zone = options_.zone();
  UpdatePreferences preferences;
  if (const UpdateCoordinator* c = updates_.get()) {
    next.versionText = c->currentVersion() + QStringLiteral(" (") + c->currentBuild() + u')';
    if (c->lastCheck()) {
      next.lastCheckedText = relativePhrase(*c->lastCheck(), now);
      next.lastCheckedMuted = false;
    }
    next.checkAnswerText = c->checkAnswer().value_or(QString());
    next.errorText = c->lastError().value_or(QString());
    // The flag alone offers nothing: the button belongs beside a problem.
    next.offersResume = c->lastError().has_value() && c->resumeFlagSet();
    if (!c->updatesAvailable()) {
      next.unavailableText =
          tr("This build of Skeldrin does not update itself: new versions "
             "come from where you installed it.");
    }
    next.canCheck = c->updatesAvailable() && c->canCheckForUpdates();
    next.statusText = c->gateStatus().value_or(QString());
    if (c->pendingVersion()) {
      next.middleTitle = tr("Update available: %1").arg(*c->pendingVersion());
      if (const auto& notes = c->pendingNotes()) {
        next.hasNotes = true;
        // Compared by value, so the same notes reported again are not rendered again.
        // renderedFrom_ also outlives the waiting update, so notes that come back find their
        // finished rendering.
        if (renderedFrom_ != notes) {
          renderedFrom_ = notes;
          // Emptied at once, or the old notes would show under the new version while the new ones
          // are rendered.
          rendered_ = {};
          rendering_ = true;
          // Started from the event loop: a rendering done at once then never lands inside
          // this update.
          QMetaObject::invokeMethod(
              this, [this, n = *notes, g = ++renderGeneration_] { renderNotes(this, n, g); },
              Qt::QueuedConnection);
        }
        next.notes = rendered_;
        next.notesLoading = rendering_;
      }
    } else if (c->gateStatus()) {
      next.middleTitle = tr("Status");
    }
    // A build that never checks shows its switches off, whatever was stored.
    next.checksAutomatically = c->updatesAvailable() && c->automaticallyChecksForUpdates();
    next.downloadsAutomatically = c->updatesAvailable() && c->automaticallyDownloadsUpdates();
    preferences = c->preferences();
  }
  if (next.lastCheckedText.isEmpty()) next.lastCheckedText = tr("Never");
  next.quietHours = preferences.quietHoursEnabled;
  next.quietStart = preferences.quietHoursStart;
  next.quietEnd = preferences.quietHoursEnd;
  for (int hour = 0; hour < 24; ++hour)
    next.hourLabels << hourLabel(hour, now, zone);
  // A build that never updates itself has no installs to tell about.
  if (next.unavailableText.isEmpty()) {
    next.footer = tr("Updates never interrupt jobs: Skeldrin drains the fleet, waits up to %1 for "
                     "jobs to finish, installs, then resumes.")
                      .arg(durationWords(preferences.maxWait));
  }
  // An unchanged look ends here without a signal, so bindings are not evaluated again for nothing.
  // Otherwise look_ is replaced before the signal, because the getters read it.
  if (next == look_) return;
  look_ = std::move(next);
  Q_EMIT changed();
}

// Static and holding a QPointer, because the model can be destroyed while the coroutine waits; a
// plain this would then dangle.
QCoro::Task<> UpdatesPageModel::renderNotes(QPointer<UpdatesPageModel> self, ReleaseNotes notes,
                                            quint64 generation) {
  if (!self) co_return;
  auto rendering = RenderedNotes::render(self->pool_, std::move(notes));
  RenderedNotes rendered = co_await std::move(rendering);
  // If notes 2 arrive while notes 1 are being rendered, the generation is already 2 and the result
  // for 1 is dropped. rendering_ then stays true until the result for 2 lands.
  if (!self || self->renderGeneration_ != generation) co_return;
  self->rendered_ = std::move(rendered);
  self->rendering_ = false;
  self->update();
}

void UpdatesPageModel::setChecksAutomatically(bool on) {
  // Compared with the coordinator's value rather than the displayed one, which is off in a build
  // without updates whatever is stored.
  if (UpdateCoordinator* c = updates_.get(); c && c->automaticallyChecksForUpdates() != on)
    c->setAutomaticallyChecksForUpdates(on);
}

void UpdatesPageModel::setDownloadsAutomatically(bool on) {
  if (UpdateCoordinator* c = updates_.get(); c && c->automaticallyDownloadsUpdates() != on)
    c->setAutomaticallyDownloadsUpdates(on);
}

// Changes a copy and writes it back whole, and only if it differs, so choosing the present value
// again causes no write.
template <typename Change>
void UpdatesPageModel::changePreferences(Change change) {
  UpdateCoordinator* c = updates_.get();
  if (c == nullptr) return;
  UpdatePreferences preferences = c->preferences();
  change(preferences);
  if (preferences != c->preferences()) c->setPreferences(preferences);
}

void UpdatesPageModel::setQuietHours(bool on) {
  changePreferences([on](UpdatePreferences& p) { p.quietHoursEnabled = on; });
}

void UpdatesPageModel::setQuietStart(int hour) {
  changePreferences([hour](UpdatePreferences& p) { p.quietHoursStart = hour; });
}

void UpdatesPageModel::setQuietEnd(int hour) {
  changePreferences([hour](UpdatePreferences& p) { p.quietHoursEnd = hour; });
}

void UpdatesPageModel::checkNow() {
  if (UpdateCoordinator* c = updates_.get()) c->checkForUpdates();
}

void UpdatesPageModel::resumeFleet() {
  if (UpdateCoordinator* c = updates_.get()) c->resumeFleetNow();
}

}  // namespace skeldrin::app
