#pragma once

// A notification sink that keeps the titles it was given and always delivers.

#include <QString>
#include <QStringList>

#include "Skeldrin/shell/notifier.h"

namespace skeldrin::app::testing_shell {

struct RecordingSink : NotificationSink {
  bool usable() const override { return true; }
  void deliver(const QString& title, const QString&,
               std::function<void(std::optional<QString>)> done) override {
    titles << title;
    done(std::nullopt);
  }
  [[nodiscard]] QCoro::Task<std::expected<bool, QString>> permission() override { co_return true; }
  QStringList titles;
};

}  // namespace skeldrin::app::testing_shell
