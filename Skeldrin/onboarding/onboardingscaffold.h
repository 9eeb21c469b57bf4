#pragma once

// The frame every first-run screen draws itself in: what its header shows for a screen (brand,
// step dots and counter), whether it has a footer, and the primary button a step hands it
// (StepAction): its text, whether it reacts, and the hint beside it.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "Skeldrin/shell/firstrunnavigation.h"
#include "Skeldrin/ui/followed.h"
#include "SkeldrinCore/service/firstrun.h"

namespace skeldrin::app {

// The primary button of a screen. A step keeps one and sets its fields whenever its facts change;
// a view made in QML sets them as properties and handles triggered.
class StepAction : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY changed)
  // Empty: the title stays while working.
  Q_PROPERTY(QString workingTitle READ workingTitle WRITE setWorkingTitle NOTIFY changed)
  Q_PROPERTY(bool isWorking READ isWorking WRITE setWorking NOTIFY changed)
  Q_PROPERTY(bool isEnabled READ isEnabled WRITE setEnabled NOTIFY changed)
  // Why the action cannot start now; empty when there is no reason to give.
  Q_PROPERTY(QString hint READ hint WRITE setHint NOTIFY changed)
  // What the button shows and does, from the fields.
  Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
  Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
  Q_PROPERTY(bool showsHint READ showsHint NOTIFY changed)

 public:
  struct Fields {
    QString title;
    std::optional<QString> workingTitle{};
    bool isWorking = false;
    bool isEnabled = true;
    std::optional<QString> hint{};
    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit StepAction(QObject* parent = nullptr) : QObject(parent) {}

  const Fields& fields() const { return fields_; }
  // Tells changed only when a field differs.
  void setFields(Fields fields);
  // What run does besides telling triggered.
  void setAction(std::function<void()> action) { action_ = std::move(action); }

  QString title() const { return fields_.title; }
  void setTitle(const QString& v);
  QString workingTitle() const { return fields_.workingTitle.value_or(QString()); }
  void setWorkingTitle(const QString& v);
  bool isWorking() const { return fields_.isWorking; }
  void setWorking(bool v);
  bool isEnabled() const { return fields_.isEnabled; }
  void setEnabled(bool v);
  QString hint() const { return fields_.hint.value_or(QString()); }
  void setHint(const QString& v);

  static QString buttonText(const Fields& f);
  static bool buttonEnabled(const Fields& f) { return f.isEnabled && !f.isWorking; }
  static bool showsHint(const Fields& f) { return f.hint && !f.isEnabled && !f.isWorking; }
  QString buttonText() const { return buttonText(fields_); }
  bool buttonEnabled() const { return buttonEnabled(fields_); }
  bool showsHint() const { return showsHint(fields_); }

  // The button, Return, or a field's submit: runs the action only while the button is enabled.
  Q_INVOKABLE void run();

 Q_SIGNALS:
  void changed();
  void triggered();

 private:
  Fields fields_{};
  std::function<void()> action_;
};

// The rules of the frame around one screen.
class OnboardingScaffoldModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The framed screen (FirstRunScreen's order).
  Q_PROPERTY(int screen READ screenIndex WRITE setScreenIndex NOTIFY changed)
  Q_PROPERTY(
      skeldrin::app::FirstRunNavigation* firstRun READ firstRun WRITE setFirstRun NOTIFY changed)
  // Whether the screen hands the frame a primary action.
  Q_PROPERTY(bool hasPrimary READ hasPrimary WRITE setHasPrimary NOTIFY changed)
  Q_PROPERTY(bool showsBrand READ showsBrand NOTIFY changed)
  Q_PROPERTY(bool showsIndicator READ showsIndicator NOTIFY changed)
  // 1 to stepCount; 0 without an indicator.
  Q_PROPERTY(int step READ step NOTIFY changed)
  Q_PROPERTY(int stepCount READ stepCount CONSTANT)
  Q_PROPERTY(QString counterText READ counterText NOTIFY changed)
  Q_PROPERTY(QString indicatorLabel READ indicatorLabel NOTIFY changed)
  Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY changed)
  Q_PROPERTY(bool showsFooter READ showsFooter NOTIFY changed)
  Q_PROPERTY(QString backTitle READ backTitle CONSTANT)
  Q_PROPERTY(QString backTooltip READ backTooltip CONSTANT)

 public:
  explicit OnboardingScaffoldModel(QObject* parent = nullptr);

  // The header and footer of one screen, as facts.
  struct Frame {
    bool showsBrand = false;
    std::optional<int> step{};
    QString counterText{};     // "03 / 04"
    QString indicatorLabel{};  // "Step 3 of 4"
    bool showsFooter = false;
    friend bool operator==(const Frame&, const Frame&) = default;
  };
  static Frame frame(FirstRunScreen screen, bool hasPrimary, bool canGoBack);
  static QString counterText(int current, int total);
  static QString indicatorLabel(int current, int total);

  FirstRunScreen screen() const { return screen_; }
  void setScreen(FirstRunScreen screen);
  int screenIndex() const { return static_cast<int>(screen_); }
  void setScreenIndex(int index);
  FirstRunNavigation* firstRun() const { return firstRun_.get(); }
  void setFirstRun(FirstRunNavigation* firstRun) { firstRun_.set(firstRun); }
  bool hasPrimary() const { return hasPrimary_; }
  void setHasPrimary(bool v);

  Frame frame() const { return frame(screen_, hasPrimary_, canGoBack()); }
  bool showsBrand() const { return frame().showsBrand; }
  bool showsIndicator() const { return frame().step.has_value(); }
  int step() const { return frame().step.value_or(0); }
  int stepCount() const { return FirstRunScreens::stepCount; }
  QString counterText() const { return frame().counterText; }
  QString indicatorLabel() const { return frame().indicatorLabel; }
  bool canGoBack() const;
  bool showsFooter() const { return frame().showsFooter; }
  QString backTitle() const { return tr("Back"); }
  QString backTooltip() const { return tr("Back (Esc)"); }

  // Back, or Escape without a handler of the step's own.
  Q_INVOKABLE void goBack();

 Q_SIGNALS:
  void changed();

 private:
  FirstRunScreen screen_ = FirstRunScreen::welcome;
  bool hasPrimary_ = false;
  Followed<FirstRunNavigation> firstRun_;
};

}  // namespace skeldrin::app
