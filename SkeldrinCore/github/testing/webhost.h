#pragma once

// A stand-in for GitHub's web host on loopback: the two device-flow endpoints answer from
// scripts the test queues, and a sleep that returns at once records what it was asked to wait.

#include <qcoro/qcorotask.h>
#include <QString>
#include <QUrl>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SkeldrinCore/github/deviceflow.h"
#include "tests/support/http/server.h"

namespace skeldrin::app::testing {

// A made-up client id of the right shape.
inline const QString kClientID = QStringLiteral("Iv1a2b3c4d5e6f7g8h9i");

class FakeWebHost {
 public:
  using Reply = testsupport::http::Reply;

  FakeWebHost() {
    server_.Handle([this](const testsupport::http::Request& r) {
      std::lock_guard lock(mu_);
      auto& queue = r.path == "/login/device/code" ? code_ : token_;
      if (r.method != "POST" ||
          (r.path != "/login/device/code" && r.path != "/login/oauth/access_token")) {
        return Reply{.status = 404, .body = "{}"};
      }
      if (queue.empty()) return Reply{.status = 500, .body = "nothing scripted"};
      Reply reply = queue.front();
      if (queue.size() > 1) queue.pop_front();  // the last answer repeats
      return reply;
    });
  }

  // The handler runs on the server's threads and reads the members: they stop first.
  ~FakeWebHost() { server_.Stop(); }

  bool Start() { return server_.Start(); }
  QUrl url() const { return QUrl(QString::fromStdString(server_.URL())); }
  testsupport::http::Server& server() { return server_; }

  // Forgets every scripted answer.
  void clear() {
    std::lock_guard lock(mu_);
    code_.clear();
    token_.clear();
  }
  void code(Reply reply) {
    std::lock_guard lock(mu_);
    code_.push_back(std::move(reply));
  }
  void token(Reply reply) {
    std::lock_guard lock(mu_);
    token_.push_back(std::move(reply));
  }
  // A code answer with these lifetimes.
  static Reply codeReply(int expiresIn = 900, int interval = 5,
                         std::string userCode = "WDJB-MJHT") {
    return Reply{.body = R"({"device_code":"dev-123","user_code":")" + userCode +
                         R"(","verification_uri":"https://github.com/login/device","expires_in":)" +
                         std::to_string(expiresIn) + R"(,"interval":)" + std::to_string(interval) +
                         "}"};
  }
  static Reply oauthError(std::string error, int status = 200) {
    return Reply{.status = status, .body = R"({"error":")" + error + R"("})"};
  }
  static Reply tokenReply(std::string token, std::string scope = "repo,read:org") {
    return Reply{.body = R"({"access_token":")" + token + R"(","token_type":"bearer","scope":")" +
                         scope + R"("})"};
  }

  int polls() const {
    int n = 0;
    for (const auto& r : server_.Requests())
      n += r.path == "/login/oauth/access_token";
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Reply> code_;
  std::deque<Reply> token_;
  mutable testsupport::http::Server server_;
};

// Returns at once (true unless cancelled) and keeps every duration asked for.
struct InstantSleep {
  std::shared_ptr<std::vector<std::chrono::seconds>> asked =
      std::make_shared<std::vector<std::chrono::seconds>>();

  GitHubDeviceFlow::Sleep operator()(std::shared_ptr<SignInCancel> cancel = nullptr) const {
    return [asked = asked, cancel](std::chrono::seconds d) -> QCoro::Task<bool> {
      asked->push_back(d);
      co_return !(cancel && cancel->isCancelled());
    };
  }
};

}  // namespace skeldrin::app::testing
