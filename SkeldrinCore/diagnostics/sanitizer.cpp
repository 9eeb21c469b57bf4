#include "SkeldrinCore/diagnostics/sanitizer.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "SkeldrinCore/diagnostics/secretredactor.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

namespace {

// A host name's labels, then its last label (a letter first, and no file extension), taken
// whole: never where a label or a dot and a label go on before or after it.
QString hostNamePattern() {
  const QString label = QStringLiteral(R"([\p{L}\p{M}\p{N}_-])");
  const QString fileExtension = QStringLiteral(
      "(?i:json|jsonl|log|ya?ml|plist|service|socket|timer|desktop|conf|cfg|ini|toml|txt|csv|xml|"
      "html|pid|lock|sock|db|sqlite|tmp|bak|err|out|gz|tgz|tar|pem|crt)");
  return QStringLiteral(R"((?<![\p{L}\p{M}\p{N}_.-])(?:(?:%1+|<redacted>)\.)+)"
                        R"((?!%2(?!%1))(?:\p{L}%1*|<redacted>)(?!%1|\.%1))")
      .arg(label, fileExtension);
}

// What identifies a place: links, slash-separated names and paths, host names, IPv4 and IPv6
// addresses. A host name is any dotted name whose last label starts with a letter, whatever its
// ending (a company's own names end anywhere), also where a known name in it is already gone; a
// version such as 2.319.1 or a time such as 1.5s is none. Its labels may hold underscores (service
// records, Windows names) and letters of any script, and it goes whole. A name whose last label
// is a common file extension is a file's (config.json, skeldrin.err.log), which a report needs.
// An IPv6 address is eight groups, or fewer around "::" (with an optional zone), and never part of
// a longer word, so times such as 10:15:30 stay.
const std::array<QRegularExpression, 5>& sanitizerPatterns() {
  static const std::array<QRegularExpression, 5> patterns{
      QRegularExpression(QStringLiteral(R"([a-zA-Z][a-zA-Z0-9+.-]*://[^\s"'<>]+)")),
      QRegularExpression(
          QStringLiteral(R"(\b[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+(?:/[A-Za-z0-9_.-]+)*)")),
      QRegularExpression(hostNamePattern()),
      QRegularExpression(QStringLiteral(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)")),
      QRegularExpression(QStringLiteral(
          R"((?<![0-9A-Za-z:.])(?:(?:[0-9A-Fa-f]{1,4}:){7}[0-9A-Fa-f]{1,4})"
          R"(|(?:[0-9A-Fa-f]{1,4}:){0,6}[0-9A-Fa-f]{0,4}::(?:[0-9A-Fa-f]{1,4}:){0,6}[0-9A-Fa-f]{0,4}))"
          R"((?:%[0-9A-Za-z]+)?(?![0-9A-Za-z:]))")),
  };
  return patterns;
}

// The first n characters (code points) of text.
QString leadingCharacters(const QString& text, qsizetype n) {
  qsizetype units = 0;
  for (qsizetype count = 0; count < n && units < text.size(); ++count) {
    units += (text[units].isHighSurrogate() && units + 1 < text.size() &&
              text[units + 1].isLowSurrogate())
                 ? 2
                 : 1;
  }
  return text.left(units);
}

std::string utf8(const QString& s) {
  return s.toStdString();
}

}  // namespace

QString DiagnosticsSanitizer::scrub(const QString& text, const QList<QString>& known,
                                    const QList<QString>& secrets) {
  QString out = SecretRedactor::redact(text, secrets, QDir::homePath());
  // GitHub's names ignore case, and messages quote them as typed.
  for (const QString& identifier : known)
    out.replace(identifier, redacted, Qt::CaseInsensitive);
  for (const QRegularExpression& pattern : sanitizerPatterns())
    out.replace(pattern, redacted);
  return out;
}

QList<QString> DiagnosticsSanitizer::identifiers(const Status& status) {
  QList<QString> found;
  auto addParts = [&found](const QString& name) {
    for (const QString& part : name.split(u'/', Qt::SkipEmptyParts))
      found.append(part);
  };
  found.append(status.host);
  for (const PoolStatus& pool : status.pools) {
    found.append(pool.target);
    addParts(pool.target);
    // An organisation's login names the user as much as a repository's owner does.
    if (pool.target.startsWith(QLatin1String("org:"))) found.append(pool.target.mid(4));
  }
  for (const PoolStatus& pool : status.pools) {
    for (const RemoteRunner& runner : pool.runners)
      found.append(runner.name);
  }
  for (const Slot& slot : status.slots) {
    found.append({slot.name, slot.pool, slot.runnerName, slot.currentJob.value_or(QString())});
  }
  for (const WorkflowRun& run : status.runs) {
    found.append({run.repo, run.name, run.title, run.branch, run.htmlUrl});
    addParts(run.repo);
  }
  // A slot that is gone still carries its pool's name in its own.
  for (const Event& event : status.events) {
    if (event.slot) found.append(*event.slot);
  }

  QList<QString> unique;
  QSet<QString> seen;
  for (QString& s : found) {
    if (s.size() < 2 || seen.contains(s)) continue;
    seen.insert(s);
    unique.append(std::move(s));
  }
  // A whole owner/repo goes before its owner and its name alone.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const QString& a, const QString& b) { return a.size() > b.size(); });
  return unique;
}

QString DiagnosticsSanitizer::sanitize(const QString& statusText, const QList<QString>& secrets) {
  const auto decoded = Status::decode(statusText.toUtf8());
  if (!decoded) {
    return QStringLiteral("daemon status not parseable (DecodeError): ") +
           scrub(leadingCharacters(statusText, 500), {}, secrets);
  }
  const Status& status = *decoded;
  const QList<QString> known = identifiers(status);

  std::map<QString, QString> aliases;
  for (size_t i = 0; i < status.slots.size(); ++i)
    aliases[status.slots[i].name] = QStringLiteral("slot-%1").arg(i + 1);
  auto aliasOf = [&aliases](const QString& name) {
    auto it = aliases.find(name);
    return it != aliases.end() ? it->second : redacted;
  };

  using nlohmann::json;
  json report = json::object();
  report["version"] = utf8(status.version);
  if (status.mode) report["mode"] = utf8(rawValue(*status.mode));
  if (status.startedAt && status.now)
    report["uptimeSeconds"] = status.startedAt->msecsTo(*status.now) / 1000;
  const Summary& sum = status.summary;
  report["summary"] = {{"slots", sum.slots},
                       {"idle", sum.idle},
                       {"busy", sum.busy},
                       {"unhealthy", sum.unhealthy},
                       {"queuedRuns", sum.queuedRuns},
                       {"runningRuns", sum.runningRuns},
                       {"jobsCompleted", sum.jobsCompleted},
                       {"failures", sum.failures}};
  qint64 capacity = 0;
  json poolErrors = json::array();
  for (const PoolStatus& pool : status.pools) {
    capacity += pool.size;
    if (pool.pollError) poolErrors.push_back(utf8(scrub(*pool.pollError, known, secrets)));
  }
  report["capacity"] = capacity;
  report["pools"] = status.pools.size();
  json slots = json::array();
  for (const Slot& slot : status.slots) {
    json info = {{"slot", utf8(aliasOf(slot.name))},    {"state", utf8(rawValue(slot.state))},
                 {"busy", slot.currentJob.has_value()}, {"jobsCompleted", slot.jobsCompleted},
                 {"incarnations", slot.incarnations},   {"failures", slot.failures},
                 {"lastExitCode", slot.lastExitCode}};
    if (slot.lastError) info["lastError"] = utf8(scrub(*slot.lastError, known, secrets));
    slots.push_back(std::move(info));
  }
  report["slots"] = std::move(slots);
  report["poolErrors"] = std::move(poolErrors);
  json runStatuses = json::object();
  for (const WorkflowRun& run : status.runs) {
    json& count = runStatuses[utf8(run.status)];
    count = count.is_null() ? 1 : count.get<qint64>() + 1;
  }
  report["runStatuses"] = std::move(runStatuses);
  json events = json::array();
  const size_t kept = std::min(status.events.size(), size_t{maxEvents});
  for (size_t i = 0; i < kept; ++i) {
    const Event& event = status.events[i];
    json info = {{"kind", utf8(event.kind)},
                 {"message", utf8(scrub(event.message, known, secrets))}};
    if (event.slot) info["slot"] = utf8(aliasOf(*event.slot));
    events.push_back(std::move(info));
  }
  report["recentEvents"] = std::move(events);

  try {
    return QString::fromStdString(report.dump(2, ' ', false, json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return QStringLiteral("diagnostics could not be encoded: ") + QString::fromUtf8(e.what());
  }
}

}  // namespace skeldrin::app
