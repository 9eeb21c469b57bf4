#pragma once

// The outcome of the last service command, as the setup screens' result view shows it. It lives on
// the GUI thread and keeps nothing but what it shows.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <optional>

#include "Skeldrin/ui/followed.h"

namespace skeldrin::app {

class ServiceSetupModel;

// What the result view shows of a service command's outcome. QML reads one as
// ServiceResultKind.Error.
namespace serviceresults {
Q_NAMESPACE
QML_NAMED_ELEMENT(ServiceResultKind)

// Nothing, the error as an error message, or the output as quiet text.
enum class ServiceResultKind { None, Error, Output };
Q_ENUM_NS(ServiceResultKind)

}  // namespace serviceresults

using serviceresults::ServiceResultKind;

struct ServiceResult {
  using Kind = ServiceResultKind;
  Kind kind = Kind::None;
  QString text;

  // The error when there is one, even an empty one; else a non-empty output; else nothing.
  static ServiceResult of(const std::optional<QString>& error,
                          const std::optional<QString>& output);

  friend bool operator==(const ServiceResult&, const ServiceResult&) = default;
};

class ServiceResultModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      skeldrin::app::ServiceSetupModel* service READ service WRITE setService NOTIFY serviceChanged)
  Q_PROPERTY(skeldrin::app::serviceresults::ServiceResultKind kind READ kind NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)

 public:
  explicit ServiceResultModel(QObject* parent = nullptr);

  ServiceSetupModel* service() const { return service_.get(); }
  void setService(ServiceSetupModel* service) { service_.set(service); }
  const ServiceResult& result() const { return result_; }
  ServiceResult::Kind kind() const { return result_.kind; }
  QString text() const { return result_.text; }

 Q_SIGNALS:
  void serviceChanged();
  void changed();

 private:
  void update();

  Followed<ServiceSetupModel> service_;
  ServiceResult result_;
};

}  // namespace skeldrin::app
