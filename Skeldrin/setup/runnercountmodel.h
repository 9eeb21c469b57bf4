#pragma once

// The two small views the setup screens share: the runner-count choice (its face and its menu's
// counts, the recommended one marked) and the outcome of the last service command. Both live on
// the GUI thread and keep nothing but what they show.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <optional>

#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/keyedlistmodel.h"
#include "SkeldrinCore/status/capacity.h"

namespace skeldrin::app {

class ServiceSetupModel;

// One count of the menu.
struct RunnerCountRow {
  qint64 count = 1;
  QString title;         // "3 runners (recommended)"
  bool current = false;  // the selection

  QString key() const { return QString::number(count); }
  friend bool operator==(const RunnerCountRow&, const RunnerCountRow&) = default;
};

class RunnerCountModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The counts offered, and the recommended one.
  Q_PROPERTY(skeldrin::app::RunnerCapacity capacity READ capacity WRITE setCapacity NOTIFY changed)
  // The chosen count; one above the capacity (a saved count) is shown as it is.
  Q_PROPERTY(int selection READ selection WRITE setSelection NOTIFY changed)
  // The face's text, also what assistive technology reads as the value.
  Q_PROPERTY(QString text READ text NOTIFY changed)
  // The menu's row of the selection; -1 when the menu does not offer it.
  Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* rows READ rows CONSTANT)
  Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)

 public:
  explicit RunnerCountModel(QObject* parent = nullptr);

  // "1 runner", "<n> runners", with " (recommended)" on the capacity's recommended count.
  static QString text(qint64 count, const RunnerCapacity& capacity);
  static QString accessibleName();

  const RunnerCapacity& capacity() const { return capacity_; }
  void setCapacity(const RunnerCapacity& capacity);
  int selection() const { return selection_; }
  void setSelection(int selection);
  QString text() const { return text(selection_, capacity_); }
  int selectedIndex() const;
  KeyedListModelBase* rows() const { return rows_; }
  const std::vector<RunnerCountRow>& rowList() const { return rows_->rows(); }

 Q_SIGNALS:
  void changed();

 private:
  void update();

  RunnerCapacity capacity_;
  int selection_ = 1;
  KeyedListModel<RunnerCountRow>* rows_;
};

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
