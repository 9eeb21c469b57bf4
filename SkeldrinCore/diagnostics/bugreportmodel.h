#pragma once

// What the bug report window shows and does: the title and description, the diagnostics switch
// with the text it adds, a preview of exactly what would be sent, and one submission at a time
// whose outcome is the issue's address or the failure.

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "SkeldrinCore/diagnostics/heldsecrets.h"
#include "SkeldrinCore/diagnostics/supportclient.h"

namespace skeldrin::app {

class BugReportModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY changed)
  Q_PROPERTY(QString details READ details WRITE setDetails NOTIFY changed)
  Q_PROPERTY(
      bool includeDiagnostics READ includeDiagnostics WRITE setIncludeDiagnostics NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(QUrl issueURL READ issueURLValue NOTIFY changed)
  Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY changed)
  Q_PROPERTY(QString previewText READ previewText NOTIFY changed)
  Q_PROPERTY(bool hasSupportServer READ hasSupportServer CONSTANT)

 public:
  // The daemon's status text, or none when there is nothing to show.
  using Provider = std::function<QCoro::Task<std::optional<QString>>()>;
  struct Parts {
    SupportClient client;
    QString appVersion;
    QString osVersion;
    QString architecture;
    Provider diagnosticsProvider;  // none: the diagnostics have no daemon status
    HeldSecrets heldSecrets{};     // none: the app holds no secret to remove
  };

  explicit BugReportModel(Parts parts, QObject* parent = nullptr);

  const QString& title() const { return title_; }
  void setTitle(const QString& title);
  const QString& details() const { return details_; }
  void setDetails(const QString& details);
  bool includeDiagnostics() const { return includeDiagnostics_; }
  // On: collects the diagnostics (a later switch wins over an earlier collection); off: drops
  // them.
  void setIncludeDiagnostics(bool on);
  // The form is shown: the held secrets are read again and, with the switch on, the diagnostics
  // collected afresh, so nothing older than the form is previewed or sent.
  Q_INVOKABLE void refresh();
  const std::optional<QString>& diagnostics() const { return diagnostics_; }
  bool submitting() const { return submitting_; }
  const std::optional<QString>& error() const { return error_; }
  QString errorText() const { return error_.value_or(QString()); }
  const std::optional<QUrl>& issueURL() const { return issueURL_; }
  QUrl issueURLValue() const { return issueURL_.value_or(QUrl()); }
  bool hasSupportServer() const { return parts_.client.isConfigured(); }

  bool canSubmit() const;
  QString previewText() const;
  // The report as sent, without the held secrets last read, wherever they stand.
  BugReport bugReport(const QString& title, const QString& body,
                      const std::optional<QString>& diagnostics) const;
  // The versions, the architecture and the sanitized daemon status, one line each; the status is
  // sanitized off the calling thread.
  QCoro::Task<QString> collectDiagnostics() const;

  // Starts a submission when canSubmit holds.
  Q_INVOKABLE void submit();
  // The same, awaited: finished when the outcome is shown.
  QCoro::Task<> submitAndWait();

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> collectInto(QPointer<BugReportModel> self, int generation);
  static QCoro::Task<> readSecrets(QPointer<BugReportModel> self);
  void collectAfresh();
  static QCoro::Task<> runSubmission(QPointer<BugReportModel> self);
  void setOutcome(bool submitting, std::optional<QString> error, std::optional<QUrl> issue);

  Parts parts_;
  QString title_;
  QString details_;
  bool includeDiagnostics_ = false;
  std::optional<QString> diagnostics_;
  bool submitting_ = false;
  std::optional<QString> error_;
  std::optional<QUrl> issueURL_;
  int generation_ = 0;  // of the collections: only the latest counts
  QList<QString> secrets_;
};

}  // namespace skeldrin::app
