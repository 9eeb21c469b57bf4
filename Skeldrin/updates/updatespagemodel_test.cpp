// The Updates tab's model over a real update coordinator whose updater, daemon and clock are
// scripted.
#include "Skeldrin/updates/updatespagemodel.h"

#include <gtest/gtest.h>

#include <QPromise>
#include <QSignalSpy>
#include <QTest>

#include "SkeldrinCore/updates/testing/coordinatorscene.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using testing::kUpdatesNow;
using testing::updateItem;

// The default longest wait is 7200 seconds, which durationWords turns into "2 hours".
const QString kFooter2h =
    u"Updates never interrupt jobs: Skeldrin drains the fleet, waits up to 2 hours for jobs to "
    u"finish, installs, then resumes."_qs;

// The model is declared after the scene and so destroyed first, while the coordinator it follows
// still exists.
struct UpdatesPageModelTest : ::testing::Test {
  testing::CoordinatorScene scene;
  UpdatesPageModel model;

  // The clock and zone are fixed before the coordinator is set, so no phrase depends on the
  // machine. A second call makes a new coordinator over the same scene, which is how tests show
  // what survives in the stored preferences.
  UpdateCoordinator& make(UpdateCoordinator::Bundle bundle = {u"1.3.0"_qs, u"130"_qs,
                                                              u"https://x.test/feed"_qs}) {
    model.setOptions({[] { return kUpdatesNow; }, [] { return QTimeZone::utc(); }});
    UpdateCoordinator& c = scene.make(std::move(bundle));
    model.setUpdates(&c);
    return c;
  }
};

// The rows sit on both sides of the unit limits: 59 and 60 seconds, 3599 and 3600. Others show
// that counts are cut down, such as 100 days, where 100 / 30 gives 3 months.
TEST(UpdatesWordsTest, RelativePhrases) {
  const struct {
    qint64 secondsAgo;
    const char* phrase;
  } cases[] = {
      {0, "now"},
      {1, "1 second ago"},
      {59, "59 seconds ago"},
      {60, "1 minute ago"},
      {300, "5 minutes ago"},
      {3599, "59 minutes ago"},
      {3600, "1 hour ago"},
      {5400, "1 hour ago"},
      {23 * 3600, "23 hours ago"},
      {86400, "yesterday"},
      {47 * 3600, "yesterday"},
      {2 * 86400, "2 days ago"},
      {7 * 86400, "last week"},
      {15 * 86400, "2 weeks ago"},
      {30 * 86400, "last month"},
      {100 * 86400, "3 months ago"},
      {365 * 86400, "last year"},
      {3 * 365 * 86400, "3 years ago"},
      {-120, "in 2 minutes"},
      {-3600, "in 1 hour"},
      {-86400, "tomorrow"},
      {-14 * 86400, "in 2 weeks"},
  };
  // A positive value moves the date into the past; a negative one, such as -120, into the future.
  for (const auto& c : cases)
    EXPECT_EQ(relativePhrase(kUpdatesNow.addSecs(-c.secondsAgo), kUpdatesNow), c.phrase)
        << c.secondsAgo;
}

// Seconds that do not fill a minute are dropped: 59.9 gives "0 minutes", and 7230.5 leaves 30
// seconds over, so only "2 hours" remains. A whole day stays in hours, as there is no larger unit
// here.
TEST(UpdatesWordsTest, DurationsInHoursAndMinutes) {
  const struct {
    double seconds;
    const char* words;
  } cases[] = {
      {7200, "2 hours"},   {5400, "1 hour, 30 minutes"}, {3600, "1 hour"},
      {60, "1 minute"},    {600, "10 minutes"},          {3660, "1 hour, 1 minute"},
      {59.9, "0 minutes"}, {86400, "24 hours"},          {7230.5, "2 hours"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(durationWords(c.seconds), c.words) << c.seconds;
}

TEST(UpdatesWordsTest, HourLabelsFollowTheLocalesClock) {
  const QTimeZone utc = QTimeZone::utc();
  // The default locale is shared by the whole process, so the test puts the C locale back at its
  // end.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(hourLabel(1, kUpdatesNow, utc), "1:00 AM");
  EXPECT_EQ(hourLabel(13, kUpdatesNow, utc), "1:00 PM");
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(hourLabel(6, kUpdatesNow, utc), "06:00");
  // A day that skips 02:00 (Berlin's spring change) shows the first time after the gap.
  const QTimeZone berlin("Europe/Berlin");
  // Only the date of this noon matters: the label is worked out from that day's midnight.
  const QDateTime springDay(QDate(2026, 3, 29), QTime(12, 0), berlin);
  EXPECT_EQ(hourLabel(2, springDay, berlin), "03:00");
  // Hours after the gap keep their own names; the skipped hour does not shift them.
  EXPECT_EQ(hourLabel(5, springDay, berlin), "05:00");
  QLocale::setDefault(QLocale::c());
}

// make() is not called, so the model has no coordinator and shows what its constructor worked out.
TEST_F(UpdatesPageModelTest, WithoutACoordinatorItShowsNeverAndTheDefaults) {
  EXPECT_EQ(model.versionText(), "");
  EXPECT_EQ(model.lastCheckedText(), "Never");
  EXPECT_FALSE(model.canCheck());
  EXPECT_EQ(model.middleTitle(), "");
  EXPECT_EQ(model.footer(), kFooter2h);
  EXPECT_EQ(model.hourLabels().size(), 24);
  model.checkNow();  // nothing to ask: nothing happens
  model.setQuietHours(true);
  // A setter does not touch the displayed value itself. With no coordinator to take the change,
  // the switch stays off.
  EXPECT_FALSE(model.quietHours());
}

// The rows are one story on one coordinator, each starting where the last ended, so their order
// matters. The check time set in the second row, for example, is what every later row shows.
TEST_F(UpdatesPageModelTest, EachStateOfTheCoordinator) {
  UpdateCoordinator& c = make();
  const struct {
    const char* what;
    std::function<void()> play;
    const char* lastChecked;
    bool lastCheckedMuted;
    const char* error;
    bool offersResume;
    const char* middle;
    const char* status;
    bool hasNotes;
  } cases[] = {
      {"never checked", [] {}, "Never", true, "", false, "", "", false},
      {"checked five minutes ago", [&] { scene.updater->setLastCheck(kUpdatesNow.addSecs(-300)); },
       "5 minutes ago", false, "", false, "", "", false},
      {"an update found with notes",
       [&] { c.didFindUpdate(updateItem(u"1.4.0"_qs, u"**Faster** start"_qs)); }, "5 minutes ago",
       false, "", false, "Update available: 1.4.0", "", true},
      {"the gate installs it",
       [&] { ASSERT_TRUE(scene.offer(updateItem(u"1.4.0"_qs, u"**Faster** start"_qs))); },
       "5 minutes ago", false, "", false, "Update available: 1.4.0", "Installing 1.4.0\u2026",
       true},
      // The install the gate let go fails; giving the fleet back at once fails too.
      {"the fleet is left drained",
       [&] {
         // Two answers for two resumes: the refusal meets the attempt made right after the failed
         // install, and the success meets the one made by hand in the next row.
         scene.daemon->resumes = {testing::failure("refused"), {}};
         c.didAbort({UpdaterError::domain, 7, u"disk full"_qs});
       },
       "5 minutes ago", false, "Could not resume the fleet after the update: refused", true,
       "Update available: 1.4.0", "", true},
      {"resumed by hand", [&] { model.resumeFleet(); }, "5 minutes ago", false, "", false,
       "Update available: 1.4.0", "", true},
      {"a later check finds nothing", [&] { c.didNotFindUpdate(); }, "5 minutes ago", false, "",
       false, "", "", false},
      {"a failure with the fleet not drained",
       [&] {
         // The earlier resume cleared the flag, so this failure shows its text without offering to
         // resume. The pending update was already dropped by the check that found nothing.
         c.didAbort({UpdaterError::domain, 7, u"offline"_qs});
       },
       "5 minutes ago", false, "Update failed: offline", false, "", "", false},
  };
  for (const auto& row : cases) {
    row.play();
    // Lets queued work run, such as the daemon's answers, before the model is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(model.versionText(), "1.3.0 (130)") << row.what;
    EXPECT_EQ(model.lastCheckedText(), row.lastChecked) << row.what;
    EXPECT_EQ(model.lastCheckedMuted(), row.lastCheckedMuted) << row.what;
    EXPECT_EQ(model.errorText(), row.error) << row.what;
    EXPECT_EQ(model.offersResume(), row.offersResume) << row.what;
    EXPECT_EQ(model.middleTitle(), row.middle) << row.what;
    EXPECT_EQ(model.statusText(), row.status) << row.what;
    EXPECT_EQ(model.hasNotes(), row.hasNotes) << row.what;
  }
  // The rows above see only what the page shows; this looks at the daemon's own record of calls.
  EXPECT_TRUE(scene.daemon->calls.contains(u"resume"_qs)) << "Resume Fleet reached the daemon";
}

TEST_F(UpdatesPageModelTest, AStatusWithoutAnUpdateAndTheFallbackVersion) {
  // The update of the last run is being finished and holds at the launch's own preparation.
  QPromise<void> moving;
  // A started but unfinished promise holds the launch's preparation open, so the status can be
  // read while the coordinator is still waiting.
  moving.start();
  scene.preparation = moving.future();
  // Stored before the coordinator is made, as the flag has to be there when it starts: this is how
  // it learns that an update was under way.
  scene.defaults.setBool(pref::resumeAfterUpdate.key, true);
  make({std::nullopt, std::nullopt, u"https://x.test/feed"_qs});
  // Without a version and build of its own, the bundle shows as "dev" and "0".
  EXPECT_EQ(model.versionText(), "dev (0)");
  // There is no pending version, so the gate's status alone gives the section its title.
  EXPECT_EQ(model.middleTitle(), "Status");
  EXPECT_EQ(model.statusText(), "Finishing the update: restarting the daemon\u2026");
  EXPECT_FALSE(model.hasNotes());
  moving.finish();
  // The end of the preparation travels through queued steps, so the event loop gets up to five
  // turns and stops early once the status is empty.
  for (int i = 0; i < 5 && !model.statusText().isEmpty(); ++i)
    QCoreApplication::processEvents();
  EXPECT_EQ(model.middleTitle(), "");
}

TEST_F(UpdatesPageModelTest, CheckNowClearsTheProblemAtOnceAndFollowsCanCheck) {
  UpdateCoordinator& c = make();
  c.didAbort({UpdaterError::domain, 7, u"offline"_qs});
  // Read without running the event loop: the coordinator's signal updates the model within the
  // call.
  ASSERT_EQ(model.errorText(), "Update failed: offline");
  EXPECT_TRUE(model.canCheck());
  model.checkNow();
  // The scripted updater has not answered yet, so it is the start of the check that clears the
  // problem.
  EXPECT_EQ(model.errorText(), "");
  EXPECT_EQ(scene.updater->checks, 1);
  scene.updater->setCanCheck(false);
  // The button follows the updater's own word, not just whether the build has a feed.
  EXPECT_FALSE(model.canCheck());
}

// The updater answers a check the user started that finds nothing in its own words; the page
// shows them until the next check starts, an update is found or a check fails.
TEST_F(UpdatesPageModelTest, AUserStartedCheckThatFindsNothingSaysSo) {
  UpdateCoordinator& c = make();
  // What the updater tells its delegate when a check finds nothing; the user's check is answered.
  const auto findsNothing = [&](bool userStarted) {
    // A check that finds nothing is reported in one call, or in two when the user asked. The
    // second is an abort whose code says that there is no update, and the coordinator takes it as
    // an answer rather than a problem.
    c.didNotFindUpdate();
    if (userStarted)
      c.didAbort({UpdaterError::domain, UpdaterError::noUpdateCode, u"You're up to date."_qs});
  };
  // The rows build on each other. The third shows that an automatic check leaves an earlier answer
  // standing; the fourth, that starting a new check removes it before any result.
  const struct {
    const char* what;
    std::function<void()> play;
    const char* answer;
  } cases[] = {
      {"an automatic check finds nothing", [&] { findsNothing(false); }, ""},
      {"the user's check finds nothing",
       [&] {
         model.checkNow();
         findsNothing(true);
       },
       "You're up to date."},
      {"an automatic check finds nothing after it", [&] { findsNothing(false); },
       "You're up to date."},
      {"the user checks again", [&] { model.checkNow(); }, ""},
      {"and finds nothing", [&] { findsNothing(true); }, "You're up to date."},
      {"a later check finds an update",
       [&] { c.didFindUpdate(updateItem(u"1.4.0"_qs, u"Faster start"_qs)); }, ""},
      {"the next finds nothing",
       [&] {
         model.checkNow();
         findsNothing(true);
       },
       "You're up to date."},
      {"a check fails",
       [&] {
         // Code 7 is not the code for no update, so this abort counts as a failure and takes the
         // answer away.
         c.didAbort({UpdaterError::domain, 7, u"offline"_qs});
       },
       ""},
  };
  for (const auto& row : cases) {
    row.play();
    EXPECT_EQ(model.checkAnswerText(), row.answer) << row.what;
  }
  // The failure of the last row went to the problem text instead of the answer.
  EXPECT_EQ(model.errorText(), "Update failed: offline");
}

// A build without a feed says so in a user's words, with its update switches off and disabled
// whatever was stored, and nothing to check.
TEST_F(UpdatesPageModelTest, ABuildWithoutAFeedSaysWhereUpdatesComeFrom) {
  UpdateCoordinator& c = make({u"1.3.0"_qs, u"130"_qs, std::nullopt});
  // Both switches are turned on in the coordinator first, so the checks below show that the model
  // hides the stored values rather than finding them off.
  c.setAutomaticallyChecksForUpdates(true);
  c.setAutomaticallyDownloadsUpdates(true);
  EXPECT_EQ(model.unavailableText(),
            "This build of Skeldrin does not update itself: new versions come from where you "
            "installed it.");
  EXPECT_EQ(model.errorText(), "");
  EXPECT_FALSE(model.offersResume());
  // Follows from unavailableText alone, which the model fills only when the coordinator has no
  // updates to offer.
  EXPECT_FALSE(model.controlsEnabled());
  EXPECT_FALSE(model.canCheck());
  EXPECT_FALSE(model.checksAutomatically());
  EXPECT_FALSE(model.downloadsAutomatically());
  EXPECT_FALSE(model.downloadsEnabled());
  EXPECT_EQ(model.footer(), "") << "no installs to tell about under switches that are off";

  // The same scene with a feed again: the explanation goes, and the footer and the controls
  // return.
  make();
  EXPECT_EQ(model.unavailableText(), "");
  EXPECT_EQ(model.footer(), kFooter2h);
  EXPECT_TRUE(model.controlsEnabled());
  EXPECT_TRUE(model.canCheck());
}

// Notes are rendered on the model's pool, never in the call that brings them: the page shows
// them once they are ready.
TEST_F(UpdatesPageModelTest, NotesAreRenderedOffTheCallOnceAndFailuresShowTheRawText) {
  UpdateCoordinator& c = make();
  // Expects the loading state in the very call that brings the notes, since rendering starts only
  // from the event loop. Each use must bring notes that differ from the previous ones; equal notes
  // would start no rendering and loading would be false.
  const auto found = [&](const UpdateItem& item) {
    c.didFindUpdate(item);
    EXPECT_TRUE(model.notesLoading());
    EXPECT_EQ(model.notesHtml(), "") << "rendered in the call";
    EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return !model.notesLoading(); }));
  };
  found(updateItem(u"1.4.0"_qs, u"**Faster** start"_qs));
  EXPECT_EQ(model.notesHtml(), "<b>Faster</b> start");
  EXPECT_EQ(model.notesError(), "");
  EXPECT_FALSE(model.notesShortened());

  UpdateItem linked = updateItem(u"1.5.0"_qs, u"   \n"_qs);
  linked.releaseNotesLink = QUrl(u"https://x.test/notes"_qs);
  linked.fullReleaseNotesLink = QUrl(u"https://x.test/full"_qs);
  found(linked);
  // Blank text gives no html, but the notes still count as present, so the page can offer the link
  // to the full ones.
  EXPECT_TRUE(model.hasNotes());
  EXPECT_EQ(model.notesHtml(), "");
  EXPECT_EQ(model.notesUrl(), "https://x.test/full");

  // A link that is not a web address is not offered.
  linked.fullReleaseNotesLink = QUrl(u"file:///etc/passwd"_qs);
  // Only the link differs from the previous notes. That is enough to make them a new value and
  // have them rendered again.
  found(linked);
  EXPECT_EQ(model.notesUrl(), "");

  // HTML that is not UTF-8 cannot be read: the problem and the notes as written.
  const QString broken = u"<p>caf"_qs + QChar(0xD800) + u"</p>"_qs;
  // A lone half of a surrogate pair has no valid UTF-8 form, which makes the styling fail.
  found(updateItem(u"1.6.0"_qs, broken, u"html"_qs));
  EXPECT_EQ(model.notesError(), "Release notes are not UTF-8");
  // The raw text is kept as it came, with the unpaired surrogate and without an ellipsis, as the
  // notes are short.
  EXPECT_EQ(model.notesRaw(), broken);
  EXPECT_EQ(model.notesHtml(), "");

  // A change elsewhere leaves the rendering as it was, and tells nothing when nothing shows
  // differently.
  QSignalSpy changed(&model, &UpdatesPageModel::changed);
  // Writes the value that is already there, so nothing on the page can look different.
  c.setAutomaticallyDownloadsUpdates(c.automaticallyDownloadsUpdates());
  // The item is a new object, but its notes equal the ones last rendered: no rendering starts, the
  // new look equals the old one, and no signal is sent.
  c.didFindUpdate(updateItem(u"1.6.0"_qs, broken, u"html"_qs));
  EXPECT_EQ(changed.count(), 0);
}

// A feed may send 4 MiB of notes: only their beginning is rendered and shown, a few pages at
// most whatever they hold, ending with an ellipsis and followed by the way to the rest.
TEST_F(UpdatesPageModelTest, LongNotesShowOnlyTheirBeginning) {
  UpdateCoordinator& c = make();
  const auto filled = [](const QString& piece) {
    QString text;
    // One piece more than the target, because the last piece added may run past it.
    text.reserve(4 * 1024 * 1024 + piece.size());
    while (text.size() < 4 * 1024 * 1024)
      text += piece;
    return text;
  };
  // The pieces reach the cut in different ways. "word " has a blank to cut at: the last one before
  // 16384 ends the text at 16380, after 3276 whole words. "*[" has none in the final quarter, so
  // it is cut at exactly 16384.
  const struct {
    const char* what;
    QString piece;
    QString format;
  } cases[] = {
      {"dense emphasis", u"*a* "_qs, u"markdown"_qs},
      {"dense strong and code", u"**b**`c`"_qs, u"markdown"_qs},
      {"dense links", u"[a](https://example.test/notes/2.0#section) "_qs, u"markdown"_qs},
      {"marks that never close", u"*["_qs, u"markdown"_qs},
      {"plain words", u"word "_qs, u"plain-text"_qs},
      {"html", u"<p>Faster <b>drains</b></p>"_qs, u"html"_qs},
  };
  int version = 0;
  for (const auto& row : cases) {
    // Each row has its own version and text, so each one is rendered afresh.
    UpdateItem item =
        updateItem(QStringLiteral("2.0.%1").arg(++version), filled(row.piece), row.format);
    item.fullReleaseNotesLink = QUrl(u"https://x.test/full"_qs);
    c.didFindUpdate(item);
    // Loading is already true when didFindUpdate returns, so this wait cannot end on the previous
    // row's result.
    ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return !model.notesLoading(); }))
        << row.what;
    EXPECT_TRUE(model.notesShortened()) << row.what;
    EXPECT_EQ(model.notesError(), "") << row.what;
    // The lower bound catches a cut that leaves almost nothing; the upper one leaves room for tags
    // beyond the 16384 characters of source.
    EXPECT_GT(model.notesHtml().size(), 1000) << row.what;
    EXPECT_LE(model.notesHtml().size(), 64 * 1024) << row.what;
    EXPECT_TRUE(model.notesHtml().endsWith(u'\u2026')) << row.what;
    EXPECT_EQ(model.notesUrl(), "https://x.test/full") << row.what;
  }

  // Notes that cannot be styled show only the beginning of their raw text too.
  c.didFindUpdate(updateItem(u"3.0.0"_qs, filled(u"<p>caf"_qs + QChar(0xD800)), u"html"_qs));
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return !model.notesLoading(); }));
  EXPECT_EQ(model.notesError(), "Release notes are not UTF-8");
  EXPECT_TRUE(model.notesShortened());
  EXPECT_LE(model.notesRaw().size(), 64 * 1024);
  EXPECT_TRUE(model.notesRaw().endsWith(u'\u2026'));

  // Short notes are whole.
  c.didFindUpdate(updateItem(u"3.0.1"_qs, u"*Short*"_qs));
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return !model.notesLoading(); }));
  // Shortening is decided anew for each rendering and does not carry over from the long notes
  // before.
  EXPECT_FALSE(model.notesShortened());
  EXPECT_EQ(model.notesHtml(), "<i>Short</i>");
}

TEST_F(UpdatesPageModelTest, SwitchesAndQuietHoursWriteTheCoordinator) {
  UpdateCoordinator& c = make();
  // The starting values of the scripted updater: checking on, downloading off.
  EXPECT_TRUE(model.checksAutomatically());
  EXPECT_FALSE(model.downloadsAutomatically());
  EXPECT_TRUE(model.downloadsEnabled());

  model.setDownloadsAutomatically(true);
  EXPECT_TRUE(scene.updater->downloadsAutomatically);
  model.setChecksAutomatically(false);
  EXPECT_FALSE(scene.updater->checksAutomatically);
  // The downloads switch needs checking to be on, but the model still reports its stored value, as
  // the next line shows.
  EXPECT_FALSE(model.downloadsEnabled());
  EXPECT_TRUE(model.downloadsAutomatically()) << "a disabled switch keeps its value";

  EXPECT_FALSE(model.quietHours());
  EXPECT_EQ(model.quietStart(), 1);
  EXPECT_EQ(model.quietEnd(), 6);
  model.setQuietHours(true);
  // From 22 to 5 crosses midnight; the two hours are stored as given, with no need for the start
  // to be the smaller one.
  model.setQuietStart(22);
  model.setQuietEnd(5);
  EXPECT_TRUE(model.quietHours());
  // Read back from the store on its own, to show that the change was saved and not just held by
  // the coordinator. The last value, 7200, was not touched by the page.
  EXPECT_EQ(UpdatePreferences::load(scene.defaults), (UpdatePreferences{true, 22, 5, 7200}));
  EXPECT_EQ(c.preferences(), (UpdatePreferences{true, 22, 5, 7200}));

  const QStringList hours = model.hourLabels();
  ASSERT_EQ(hours.size(), 24);
  EXPECT_EQ(hours.first(), "12:00 AM");
  // An entry's index is its hour, which is what lets a picker use the stored hour directly.
  EXPECT_EQ(hours[13], "1:00 PM");
  EXPECT_EQ(hours.last(), "11:00 PM");

  // The maximum wait is read from the stored preference; the page has no control for it.
  scene.defaults.setDouble(pref::updateMaxWaitSeconds.key, 5400);
  make();
  EXPECT_EQ(model.footer(),
            "Updates never interrupt jobs: Skeldrin drains the fleet, waits up to 1 hour, 30 "
            "minutes for jobs to finish, installs, then resumes.");
  EXPECT_TRUE(model.quietHours()) << "the preferences came back from the store";
}

}  // namespace
}  // namespace skeldrin::app
