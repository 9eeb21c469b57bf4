#pragma once

// The Updates tab of the settings window: the app's version, the last check, the last update
// problem (with "Resume Fleet" while an update left the fleet drained), the update waiting to
// install with its notes or the gate's status, and the automatic-update switches with the quiet
// hours. Everything is read from the update coordinator and every control writes to it.

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QThreadPool>
#include <QTimeZone>
#include <functional>
#include <optional>

#include "Skeldrin/ui/followed.h"
#include "Skeldrin/updates/renderednotes.h"
#include "SkeldrinCore/updates/releasenotes.h"

namespace skeldrin::app {

class UpdateCoordinator;

// An instant as a phrase relative to now, in English with full unit words: "now", "5 minutes
// ago", "yesterday", "last week", "in 2 hours". The largest whole unit of the distance counts (a
// month is 30 days, a year 365).
QString relativePhrase(const QDateTime& date, const QDateTime& now);
// Seconds as hours and minutes in full words, zero units left out: "2 hours", "1 hour, 30
// minutes"; less than a minute is "0 minutes".
QString durationWords(double seconds);
// An hour of today in zone, in the locale's short time format ("1:00 AM", "01:00"). An hour that
// today skips is shown as the first time after the gap; one that happens twice as its first.
QString hourLabel(int hour, const QDateTime& now, const QTimeZone& zone);

class UpdatesPageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("SkeldrinCore/updates/coordinator.h")
  Q_PROPERTY(
      skeldrin::app::UpdateCoordinator* updates READ updates WRITE setUpdates NOTIFY updatesChanged)
  // "1.4.0 (212)"
  Q_PROPERTY(QString versionText READ versionText NOTIFY changed)
  // A relative phrase, or "Never" (muted) before the first check.
  Q_PROPERTY(QString lastCheckedText READ lastCheckedText NOTIFY changed)
  Q_PROPERTY(bool lastCheckedMuted READ lastCheckedMuted NOTIFY changed)
  // The answer to the user's check when it found nothing; empty otherwise.
  Q_PROPERTY(QString checkAnswerText READ checkAnswerText NOTIFY changed)
  // The last update problem; empty for none.
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  // Why this build never updates itself; empty when it does. Its update controls are then off.
  Q_PROPERTY(QString unavailableText READ unavailableText NOTIFY changed)
  Q_PROPERTY(bool controlsEnabled READ controlsEnabled NOTIFY changed)
  // "Resume Fleet" beside the problem: an update drained the fleet and did not give it back.
  Q_PROPERTY(bool offersResume READ offersResume NOTIFY changed)
  Q_PROPERTY(bool canCheck READ canCheck NOTIFY changed)
  // The middle section's title: the waiting update, or "Status"; empty when there is none.
  Q_PROPERTY(QString middleTitle READ middleTitle NOTIFY changed)
  // The gate's status in the middle section; empty for none.
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  // The waiting update's notes (only while an update waits).
  Q_PROPERTY(bool hasNotes READ hasNotes NOTIFY changed)
  Q_PROPERTY(QString notesHtml READ notesHtml NOTIFY changed)
  Q_PROPERTY(QString notesError READ notesError NOTIFY changed)
  Q_PROPERTY(QString notesRaw READ notesRaw NOTIFY changed)
  Q_PROPERTY(QString notesUrl READ notesUrl NOTIFY changed)
  // Only the notes' beginning shows; the rest is behind the full notes' link, if any.
  Q_PROPERTY(bool notesShortened READ notesShortened NOTIFY changed)
  // The waiting update's notes are being rendered (off the GUI thread); they show when ready.
  Q_PROPERTY(bool notesLoading READ notesLoading NOTIFY changed)
  Q_PROPERTY(
      bool checksAutomatically READ checksAutomatically WRITE setChecksAutomatically NOTIFY changed)
  Q_PROPERTY(bool downloadsAutomatically READ downloadsAutomatically WRITE setDownloadsAutomatically
                 NOTIFY changed)
  // Downloading on its own needs checking on its own; the switch keeps its value meanwhile.
  Q_PROPERTY(bool downloadsEnabled READ downloadsEnabled NOTIFY changed)
  Q_PROPERTY(bool quietHours READ quietHours WRITE setQuietHours NOTIFY changed)
  // Stored hours, kept as stored: one outside 0...23 matches no entry of the pickers.
  Q_PROPERTY(int quietStart READ quietStart WRITE setQuietStart NOTIFY changed)
  Q_PROPERTY(int quietEnd READ quietEnd WRITE setQuietEnd NOTIFY changed)
  // The 24 entries of an hour picker, hour 0 first.
  Q_PROPERTY(QStringList hourLabels READ hourLabels NOTIFY changed)
  Q_PROPERTY(QString footer READ footer NOTIFY changed)

 public:
  struct Options {
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    std::function<QTimeZone()> zone = [] { return QTimeZone::systemTimeZone(); };
  };

  explicit UpdatesPageModel(QObject* parent = nullptr);
  ~UpdatesPageModel() override;

  // The clock and zone of the phrases and hours; the current ones unless a test sets them.
  void setOptions(Options options);

  UpdateCoordinator* updates() const;
  void setUpdates(UpdateCoordinator* updates);

  QString versionText() const { return look_.versionText; }
  QString lastCheckedText() const { return look_.lastCheckedText; }
  bool lastCheckedMuted() const { return look_.lastCheckedMuted; }
  QString checkAnswerText() const { return look_.checkAnswerText; }
  QString errorText() const { return look_.errorText; }
  QString unavailableText() const { return look_.unavailableText; }
  bool controlsEnabled() const { return look_.unavailableText.isEmpty(); }
  bool offersResume() const { return look_.offersResume; }
  bool canCheck() const { return look_.canCheck; }
  QString middleTitle() const { return look_.middleTitle; }
  QString statusText() const { return look_.statusText; }
  bool hasNotes() const { return look_.hasNotes; }
  QString notesHtml() const { return look_.notes.html; }
  QString notesError() const { return look_.notes.error; }
  QString notesRaw() const { return look_.notes.raw; }
  QString notesUrl() const { return look_.notes.url; }
  bool notesShortened() const { return look_.notes.shortened; }
  bool notesLoading() const { return look_.notesLoading; }
  bool checksAutomatically() const { return look_.checksAutomatically; }
  void setChecksAutomatically(bool on);
  bool downloadsAutomatically() const { return look_.downloadsAutomatically; }
  void setDownloadsAutomatically(bool on);
  bool downloadsEnabled() const { return controlsEnabled() && look_.checksAutomatically; }
  bool quietHours() const { return look_.quietHours; }
  void setQuietHours(bool on);
  int quietStart() const { return look_.quietStart; }
  void setQuietStart(int hour);
  int quietEnd() const { return look_.quietEnd; }
  void setQuietEnd(int hour);
  QStringList hourLabels() const { return look_.hourLabels; }
  QString footer() const { return look_.footer; }

  // "Check Now": the problem row goes at once; the updater's answer comes later.
  Q_INVOKABLE void checkNow();
  // "Resume Fleet".
  Q_INVOKABLE void resumeFleet();
  // Works out the relative phrase and the hours afresh (the page calls it when it shows).
  Q_INVOKABLE void refresh();

 Q_SIGNALS:
  void updatesChanged();
  void changed();

 private:
  struct Look {
    QString versionText;
    QString lastCheckedText;
    bool lastCheckedMuted = true;
    QString checkAnswerText;
    QString errorText;
    QString unavailableText;
    bool offersResume = false;
    bool canCheck = false;
    QString middleTitle;
    QString statusText;
    bool hasNotes = false;
    RenderedNotes notes;
    bool notesLoading = false;
    bool checksAutomatically = false;
    bool downloadsAutomatically = false;
    bool quietHours = false;
    int quietStart = 0;
    int quietEnd = 0;
    QStringList hourLabels;
    QString footer;

    friend bool operator==(const Look&, const Look&) = default;
  };

  void update();
  // Renders the notes on the pool; the page shows them once they are ready, unless other notes
  // came meanwhile.
  static QCoro::Task<> renderNotes(QPointer<UpdatesPageModel> self, ReleaseNotes notes,
                                   quint64 generation);
  template <typename Change>
  void changePreferences(Change change);

  Options options_;
  Followed<UpdateCoordinator> updates_;
  Look look_;
  // The notes last asked for, so a change elsewhere does not render them again, and which of the
  // renderings asked for is the current one.
  std::optional<ReleaseNotes> renderedFrom_;
  quint64 renderGeneration_ = 0;
  bool rendering_ = false;
  RenderedNotes rendered_;
  QThreadPool pool_;
};

}  // namespace skeldrin::app
