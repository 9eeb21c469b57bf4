#pragma once

// The fleet pages' tests: a daemon on loopback whose status is the JSON the test sets, whose
// drain, resume and recycle answer as the test says, and an AppServices watching it that polls
// only when told to.

#include <qcoro/qcorotask.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Skeldrin/shell/testing/fakefleet.h"
#include "tests/support/http/server.h"

namespace skeldrin::app::testing_pages {

namespace http = testsupport::http;

// A slot as the daemon writes it.
inline QJsonObject slotJSON(const QString& name, const QString& state, const QString& pool = {},
                            QJsonObject more = {}) {
  more.insert(QStringLiteral("name"), name);
  more.insert(QStringLiteral("state"), state);
  if (!pool.isEmpty()) more.insert(QStringLiteral("pool"), pool);
  return more;
}

struct PagesDaemon {
  PagesDaemon() {
    started = server.Start();
    server.Handle([this](const http::Request& r) -> http::Reply {
      std::lock_guard lock(mutex);
      if (r.path == "/api/status") return {200, status};
      if (r.method == "POST" && r.path == "/api/drain") {
        mode = "draining";
        return {200, R"({"ok":true,"mode":"draining"})"};
      }
      if (r.method == "POST" && r.path == "/api/resume") {
        mode = "active";
        return {200, R"({"ok":true,"mode":"active"})"};
      }
      const std::string prefix = "/api/slots/";
      if (r.method == "POST" && r.path.starts_with(prefix) && r.path.ends_with("/recycle")) {
        const std::string slot = r.path.substr(prefix.size(), r.path.size() - prefix.size() - 8);
        const bool forced = r.target.find("force=1") != std::string::npos;
        if (!forced && busy.contains(slot))
          return {409, R"({"error":"slot )" + slot + R"( is running a job"})"};
        if (const auto failure = failures.find(slot); failure != failures.end())
          return failure->second;
        return {202, R"({"ok":true})"};
      }
      return {404, R"({"error":"no such thing"})"};
    });
  }
  // The status from now on: the object, with the mode the daemon is in.
  void setStatus(QJsonObject object) {
    std::lock_guard lock(mutex);
    object.insert(QStringLiteral("mode"), QString::fromStdString(mode));
    status = QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
  }
  // The recycles of a slot, forced or not, in order.
  std::vector<bool> recycles(const std::string& slot) const {
    std::vector<bool> out;
    for (const auto& r : server.Requests()) {
      if (r.method == "POST" && r.path == "/api/slots/" + slot + "/recycle")
        out.push_back(r.target.find("force=1") != std::string::npos);
    }
    return out;
  }
  int count(const std::string& method, const std::string& path) const {
    int n = 0;
    for (const auto& r : server.Requests())
      n += r.method == method && r.path == path;
    return n;
  }

  // The handler runs on the server's threads and reads the members: they stop first.
  ~PagesDaemon() { server.Stop(); }

  http::Server server;
  bool started = false;
  mutable std::mutex mutex;
  std::string status = "{}";
  std::string mode = "active";
  std::set<std::string> busy;                   // refuse an unforced recycle
  std::map<std::string, http::Reply> failures;  // answer a recycle with this
};

}  // namespace skeldrin::app::testing_pages
