/*
 * Turns the JSON body of a status snapshot into a Status, and maps the enumerations to and from
 * their texts through the header's tables. Status::decode parses the body and hands the nested
 * lists to one read function per record type. A single Reader goes through all of them and carries
 * the error, which is looked at once, at the end, so a snapshot comes back whole or not at all.
 */
#include "SkeldrinCore/status/records.h"

#include "SkeldrinCore/status/json_reader.h"

namespace skeldrin::app {

// The path "host" gives "expected a string but found the number 5 at host". An error about the
// document as a whole has an empty path and shows the message alone.
QString DecodeError::description() const {
  return path.isEmpty() ? message : message + QStringLiteral(" at ") + path;
}

QString rawValue(SlotState state) {
  return rawValueIn(slotStates, state);
}

std::optional<SlotState> slotStateFrom(const QString& text) {
  return fromRawValue(allSlotStates, text);
}

QString title(SlotState state) {
  return rowIn(slotStates, state).title.toString();
}

Tone tone(SlotState state) {
  return rowIn(slotStates, state).tone;
}

QString rawValue(DaemonMode mode) {
  return rawValueIn(daemonModes, mode);
}

std::optional<DaemonMode> daemonModeFrom(const QString& text) {
  return fromRawValue(allDaemonModes, text);
}

// These are the keys Status::decode reads under "summary", so the encoded object reads back as an
// equal Summary. A key changed here must change there too.
QJsonObject Summary::encode() const {
  return {{QStringLiteral("slots"), slots},
          {QStringLiteral("idle"), idle},
          {QStringLiteral("busy"), busy},
          {QStringLiteral("unhealthy"), unhealthy},
          {QStringLiteral("queuedRuns"), queuedRuns},
          {QStringLiteral("runningRuns"), runningRuns},
          {QStringLiteral("jobsCompleted"), jobsCompleted},
          {QStringLiteral("failures"), failures}};
}

std::optional<QUrl> webURL(const QString& text) {
  // Without a colon, section returns the whole text, so the bare word "https" would pass for a
  // scheme; the separate check for a colon rules it out.
  const QString scheme = text.section(QLatin1Char(':'), 0, 0);
  if (!text.contains(QLatin1Char(':')) ||
      (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
    return std::nullopt;
  }
  // StrictMode makes QUrl reject malformed text, where its default mode would try to repair it.
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

namespace {

using statusjson::json;
using statusjson::Reader;

// Like the read functions after it, this fills a default-built record key by key. The order of the
// calls matters when several keys are wrong: the first one read is the one reported, so a slot
// with a bad pid and a bad name fails at name.
RemoteRunner readRemoteRunner(Reader& r, const json& o) {
  RemoteRunner x;
  r.integer(o, "id", x.id);
  r.text(o, "name", x.name);
  r.text(o, "os", x.os);
  r.text(o, "status", x.status);
  r.boolean(o, "busy", x.busy);
  r.texts(o, "labels", x.labels);
  r.boolean(o, "ours", x.ours);
  return x;
}

Slot readSlot(Reader& r, const json& o) {
  Slot x;
  r.text(o, "name", x.name);
  r.text(o, "pool", x.pool);
  r.text(o, "runnerName", x.runnerName);
  r.integer(o, "runnerId", x.runnerId);
  // Leniency covers the text only: "parked" becomes unknown, but a number here still fails the
  // snapshot.
  r.lenient(o, "state", x.state,
            [](const QString& s) { return slotStateFrom(s).value_or(SlotState::unknown); });
  r.date(o, "stateSince", x.stateSince);
  r.integer(o, "pid", x.pid);
  r.optionalText(o, "currentJob", x.currentJob);
  r.integer(o, "jobsCompleted", x.jobsCompleted);
  r.integer(o, "incarnations", x.incarnations);
  r.integer(o, "failures", x.failures);
  r.integer(o, "lastExitCode", x.lastExitCode);
  r.optionalText(o, "lastError", x.lastError);
  r.date(o, "nextRetryAt", x.nextRetryAt);
  return x;
}

PoolStatus readPool(Reader& r, const json& o) {
  PoolStatus x;
  r.text(o, "target", x.target);
  r.integer(o, "size", x.size);
  r.records(o, "runners", x.runners, readRemoteRunner);
  r.date(o, "lastPolled", x.lastPolled);
  r.optionalText(o, "pollError", x.pollError);
  return x;
}

WorkflowRun readRun(Reader& r, const json& o) {
  WorkflowRun x;
  r.integer(o, "id", x.id);
  r.text(o, "repo", x.repo);
  r.text(o, "name", x.name);
  r.text(o, "title", x.title);
  r.text(o, "branch", x.branch);
  r.text(o, "event", x.event);
  r.text(o, "status", x.status);
  r.text(o, "htmlUrl", x.htmlUrl);
  r.date(o, "createdAt", x.createdAt);
  r.date(o, "runStartedAt", x.runStartedAt);
  return x;
}

Event readEvent(Reader& r, const json& o) {
  Event x;
  r.integer(o, "seq", x.seq);
  r.date(o, "time", x.time);
  r.optionalText(o, "slot", x.slot);
  r.text(o, "kind", x.kind);
  r.text(o, "message", x.message);
  return x;
}

TargetStatus readTarget(Reader& r, const json& o) {
  TargetStatus x;
  r.text(o, "target", x.target);
  r.integer(o, "idle", x.idle);
  r.integer(o, "busy", x.busy);
  r.integer(o, "queued", x.queued);
  r.optionalText(o, "lastError", x.lastError);
  return x;
}

// Every text but the two others is the active mode, so a newer daemon's mode never fails.
DaemonMode lenientMode(const QString& s) {
  return daemonModeFrom(s).value_or(DaemonMode::active);
}

}  // namespace

std::expected<Status, DecodeError> Status::decode(const QByteArray& body) {
  auto doc = statusjson::parseObject(body);
  if (!doc) return std::unexpected(doc.error());
  Reader r;
  Status s;
  r.text(*doc, "host", s.host);
  r.text(*doc, "version", s.version);
  r.date(*doc, "startedAt", s.startedAt);
  r.date(*doc, "now", s.now);
  r.object(*doc, "summary", [&](const json& o) {
    r.integer(o, "slots", s.summary.slots);
    r.integer(o, "idle", s.summary.idle);
    r.integer(o, "busy", s.summary.busy);
    r.integer(o, "unhealthy", s.summary.unhealthy);
    r.integer(o, "queuedRuns", s.summary.queuedRuns);
    r.integer(o, "runningRuns", s.summary.runningRuns);
    r.integer(o, "jobsCompleted", s.summary.jobsCompleted);
    r.integer(o, "failures", s.summary.failures);
  });
  r.records(*doc, "slots", s.slots, readSlot);
  r.records(*doc, "pools", s.pools, readPool);
  r.records(*doc, "runs", s.runs, readRun);
  r.records(*doc, "events", s.events, readEvent);
  // The text is kept beside the mode because lenientMode folds it: "paused" is stored as active
  // with modeText "paused". A null key sets neither.
  r.lenient(*doc, "mode", s.mode, [&s](const QString& text) {
    s.modeText = text;
    return lenientMode(text);
  });
  // The plan is read in full before it is judged, so a wrong type inside a plan with maxSlots 0 is
  // still an error.
  r.object(*doc, "capacity", [&](const json& o) {
    Capacity c = statusjson::readCapacity(r, o);
    // A plan without a single slot is no plan.
    if (c.maxSlots >= 1) s.capacity = std::move(c);
  });
  r.optionalText(*doc, "dashboardURL", s.dashboardURL);
  r.texts(*doc, "lanURLs", s.lanURLs);
  r.optionalText(*doc, "lanError", s.lanError);
  r.optionalRecords(*doc, "targets", s.targets, readTarget);
  // After an error s may be filled in part, so it is dropped in favour of the error.
  if (r.error) return std::unexpected(*r.error);
  return s;
}

qint64 busyRunners(const Status& status) {
  return status.summary.busy;
}

}  // namespace skeldrin::app
