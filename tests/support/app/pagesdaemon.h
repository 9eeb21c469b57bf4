#pragma once

// The fleet pages' tests: the stand-in daemon with the status the test sets as JSON, and an
// AppServices watching it that polls only when told to.

#include <QJsonDocument>
#include <QJsonObject>
#include <string>
#include <vector>

#include "tests/support/app/fakefleet.h"
#include "tests/support/server/standin.h"

namespace skeldrin::app::testing_pages {

// A slot as the daemon writes it.
inline QJsonObject slotJSON(const QString& name, const QString& state, const QString& pool = {},
                            QJsonObject more = {}) {
  more.insert(QStringLiteral("name"), name);
  more.insert(QStringLiteral("state"), state);
  if (!pool.isEmpty()) more.insert(QStringLiteral("pool"), pool);
  return more;
}

// The stand-in daemon with the status a test writes as JSON, read by the daemon's own reader.
struct PagesDaemon {
  // The status from now on, in the mode the daemon is in.
  void setStatus(const QJsonObject& object) {
    const fleet::Mode mode = server.Status().Mode;
    server.SetStatusJSON(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString());
    server.SetMode(mode);
  }
  // The recycles of a slot, forced or not, in order.
  std::vector<bool> recycles(const std::string& slot) const { return server.Recycles(slot); }
  int count(const std::string& method, const std::string& path) const {
    return server.Count(method, path);
  }

  testsupport::StandInDaemon server;
  bool started = server.Started();
};

}  // namespace skeldrin::app::testing_pages
