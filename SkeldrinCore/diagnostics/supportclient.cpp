/*
 * Encodes a bug report as JSON, posts it to the support server and gives back the address of the
 * filed issue. fileBug goes step by step, from the base URL through sending, the HTTP status and
 * the reply's JSON to the issue's URL, and the first step that fails ends it with a
 * SupportClientError. The error's kind names that step, and description turns it, with the detail
 * and status code, into a sentence to show.
 */
#include "SkeldrinCore/diagnostics/supportclient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <nlohmann/json.hpp>

#include "SkeldrinCore/process/json.h"
#include "SkeldrinCore/status/transport.h"

namespace skeldrin::app {

// The ordered type writes the members as they are added here; plain nlohmann::json would sort them
// by key. Absent diagnostics leave the member out instead of writing null.
QByteArray BugReport::encoded() const {
  nlohmann::ordered_json o;
  o["title"] = title.toStdString();
  o["body"] = body.toStdString();
  o["appVersion"] = appVersion.toStdString();
  o["osVersion"] = osVersion.toStdString();
  if (diagnostics) o["diagnostics"] = diagnostics->toStdString();
  // With the replace handler, bytes that are not valid UTF-8 become a replacement character; by
  // default dump would throw on them.
  return QByteArray::fromStdString(
      o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Version "1.2" with build "34" gives "1.2 (34)", and without a build "1.2". A bundle with neither
// gives "dev".
QString BugReport::appVersionOf(const MainBundle& bundle) {
  const QString version =
      bundle.value(QStringLiteral("CFBundleShortVersionString")).value_or(QStringLiteral("dev"));
  // Both values go into one arg call, which fills the places in a single pass, so a "%2" inside
  // the version would not be taken for a place.
  if (auto build = bundle.value(QStringLiteral("CFBundleVersion")))
    return QStringLiteral("%1 (%2)").arg(version, *build);
  return version;
}

QString SupportClientError::description() const {
  switch (kind) {
    case Kind::notConfigured:
      return QStringLiteral(
          "This build of Skeldrin has no support server. Export the diagnostics and attach them "
          "to your report instead.");
    case Kind::encoding:
      return detail;
    case Kind::network:
      return QStringLiteral("Couldn't reach the support server: ") + detail;
    case Kind::status: {
      QString text = QStringLiteral("The support server answered HTTP %1 (%2)")
                         .arg(statusCode)
                         .arg(httpReasonPhrase(statusCode));
      // An empty detail leaves the sentence without a trailing colon.
      if (!detail.isEmpty()) text += QStringLiteral(": ") + detail;
      return text;
    }
    case Kind::response:
      return QStringLiteral("Unexpected answer from the support server: ") + detail;
  }
  // Reached only by a kind outside the cases above. The switch has no default, so a compiler can
  // warn when a new Kind is not handled.
  return detail;
}

std::optional<QUrl> SupportClient::configuredBaseURL() {
  // The environment wins over the address built in. A value of blanks counts as unset, and when
  // both are blank there is no URL.
  QString text = qEnvironmentVariable("SKELDRIN_SUPPORT_URL");
  if (text.trimmed().isEmpty()) text = QStringLiteral(SKELDRIN_SUPPORT_URL);
  text = text.trimmed();
  if (text.isEmpty()) return std::nullopt;
  return QUrl(text);
}

namespace {

const QString kBugsPath = QStringLiteral("v1/bugs");

// The server's own one-line reason from an {"error": ...} body, if it gave one.
QString supportErrorText(const QByteArray& body) {
  // A body that cannot be read becomes an empty document, whose "error" reads as an empty string,
  // so the caller needs no error path of its own.
  const QJsonDocument doc =
      readJSONDocument(body, {.maxBytes = base::JSONBytes(HTTPRequest::defaultMaxBodyBytes)})
          .value_or(QJsonDocument());
  const QString text = doc.object().value(QStringLiteral("error")).toString();
  // Line breaks and runs of blanks shrink to single spaces, then the text is cut to 200
  // characters, so a long reply cannot flood the message.
  return text.simplified().left(200);
}

}  // namespace

// The report is taken by value: the coroutine keeps its own copy, whatever the caller does with
// the original while the request is under way.
QCoro::Task<std::expected<QUrl, SupportClientError>> SupportClient::fileBug(
    BugReport report) const {
  using Kind = SupportClientError::Kind;
  if (!baseURL_) co_return std::unexpected(SupportClientError{Kind::notConfigured, {}, 0});
  QUrl url = *baseURL_;
  QString path = url.path();
  // A base path of "/api" or "/api/" gives "/api/v1/bugs", and an empty one "/v1/bugs".
  if (!path.endsWith(u'/')) path += u'/';
  url.setPath(path + kBugsPath);

  HTTPRequest request;
  request.url = url;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.deadline = timeout_;
  request.body = report.encoded();
  const auto answer = co_await perform(session_, std::move(request));
  if (!answer) {
    co_return std::unexpected(
        SupportClientError{Kind::network, answer.error().localizedDescription, 0});
  }
  // Any status outside 200 to 299 is a failure, a redirect that reaches this point included.
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(
        SupportClientError{Kind::status, supportErrorText(answer->body), answer->status});
  }
  const auto read = readJSONDocument(
      answer->body, {.maxBytes = base::JSONBytes(HTTPRequest::defaultMaxBodyBytes)});
  const QJsonDocument doc = read.value_or(QJsonDocument());
  QString problem;
  // The read error is asked for first: a failed read also leaves an empty document, which would
  // otherwise be reported as not being an object.
  if (!read) {
    problem = read.error();
  } else if (!doc.isObject()) {
    problem = QStringLiteral("the reply is not a JSON object");
  } else if (!doc.object().value(QStringLiteral("issueUrl")).isString()) {
    problem = QStringLiteral("the reply has no issueUrl text");
  }
  if (!problem.isEmpty()) {
    co_return std::unexpected(
        SupportClientError{Kind::response, kBugsPath + QStringLiteral(": ") + problem, 0});
  }
  const QUrl issue(doc.object().value(QStringLiteral("issueUrl")).toString(), QUrl::StrictMode);
  const QString scheme = issue.scheme().toLower();
  if (!issue.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
      issue.host().isEmpty()) {
    co_return std::unexpected(
        SupportClientError{Kind::response, QStringLiteral("invalid URL in response"), 0});
  }
  co_return issue;
}

}  // namespace skeldrin::app
