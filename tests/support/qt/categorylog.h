#pragma once

// Collects what one logging category writes while it lives, each line as "<level> <text>"
// (debug, info, warning, critical). It takes over Qt's message handler: one at a time.

#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <utility>

namespace skeldrin::testsupport::qt {

class CategoryLog {
 public:
  explicit CategoryLog(QString category) {
    state().category = std::move(category);
    state().lines.clear();
    previous_ = qInstallMessageHandler(&CategoryLog::handle);
  }
  ~CategoryLog() { qInstallMessageHandler(previous_); }
  CategoryLog(const CategoryLog&) = delete;
  CategoryLog& operator=(const CategoryLog&) = delete;

  QStringList take() { return std::exchange(state().lines, {}); }

 private:
  struct State {
    QString category;
    QStringList lines;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (QString::fromUtf8(context.category) != state().category) return;
    const char* level = type == QtDebugMsg     ? "debug"
                        : type == QtInfoMsg    ? "info"
                        : type == QtWarningMsg ? "warning"
                                               : "critical";
    state().lines.push_back(QStringLiteral("%1 %2").arg(level, text));
  }
  QtMessageHandler previous_;
};

}  // namespace skeldrin::testsupport::qt
