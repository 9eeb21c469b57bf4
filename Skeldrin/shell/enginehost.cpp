#include "Skeldrin/shell/enginehost.h"

#include <QQmlEngine>
#include <utility>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace skeldrin::app {

EngineHost::EngineHost(Maker make, Options options, QObject* parent)
    : QObject(parent), make_(std::move(make)), options_(options) {
  graceTimer_.setSingleShot(true);
  connect(&graceTimer_, &QTimer::timeout, this, &EngineHost::release);
  settleTimer_.setSingleShot(true);
  connect(&settleTimer_, &QTimer::timeout, this, [this] {
    if (owned_ == nullptr) giveMemoryBack();
  });
}

EngineHost::EngineHost(QQmlEngine* engine, QObject* parent) : QObject(parent), engine_(engine) {}

EngineHost::~EngineHost() {
  // Users still alive are the owner's to delete; they are nothing to this host any more.
  for (const QMetaObject::Connection& destroyed : std::as_const(users_))
    disconnect(destroyed);
}

QQmlEngine* EngineHost::engine() {
  if (engine_ == nullptr && make_) {
    owned_ = make_();
    engine_ = owned_.get();
    // Made for a user that is about to hold it; until it does, it goes like any unused engine.
    if (users_.isEmpty()) graceTimer_.start(options_.grace);
  }
  return engine_;
}

void EngineHost::hold(QObject* user) {
  if (user == nullptr || users_.contains(user)) return;
  graceTimer_.stop();
  users_.insert(user, connect(user, &QObject::destroyed, this, [this, user] { letGo(user); }));
}

void EngineHost::letGo(QObject* user) {
  const auto found = users_.constFind(user);
  if (found == users_.constEnd()) return;
  disconnect(*found);
  users_.erase(found);
  if (users_.isEmpty() && owned_ != nullptr) graceTimer_.start(options_.grace);
}

void EngineHost::release() {
  if (!users_.isEmpty() || owned_ == nullptr) return;
  Q_EMIT releasing();
  // What the users deleted on releasing may have held it again; it then stays.
  if (!users_.isEmpty()) return;
  // The types' caches Qt keeps beside the engine go with the components that used them.
  owned_->collectGarbage();
  owned_->trimComponentCache();
  owned_.reset();
  giveMemoryBack();
  settleTimer_.start(options_.settle);
  Q_EMIT released();
}

void EngineHost::giveMemoryBack() {
#if defined(__GLIBC__)
  // glibc keeps freed pages for the next allocation otherwise.
  ::malloc_trim(0);
#endif
}

}  // namespace skeldrin::app
