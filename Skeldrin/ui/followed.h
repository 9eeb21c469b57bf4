#pragma once

// A view model's source object: held weakly, with the signals its owner follows connected while
// it is the source. The owner's change callback runs on every swap, also when the source goes
// away, so a view never reads a stale or dangling source.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <functional>
#include <utility>
#include <vector>

namespace skeldrin::app {

template <class Source>
class Followed {
 public:
  using Changed = std::function<void()>;
  // Connects one thing the owner follows on a source, in the owner's context.
  using Link = std::function<QMetaObject::Connection(Source& source, QObject* owner,
                                                     const Changed& changed)>;

  // A signal of the source that runs the change callback.
  template <class Signal>
  static Link signal(Signal signal) {
    return [signal](Source& source, QObject* owner, const Changed& changed) {
      return QObject::connect(&source, signal, owner, changed);
    };
  }

  Followed(QObject* owner, Changed changed, std::vector<Link> links = {})
      : owner_(owner), changed_(std::move(changed)), links_(std::move(links)) {}
  Followed(const Followed&) = delete;
  Followed& operator=(const Followed&) = delete;
  ~Followed() { disconnect(); }

  Source* get() const { return source_.data(); }
  Source* operator->() const { return source_.data(); }
  explicit operator bool() const { return !source_.isNull(); }

  // Follows source instead; false, and nothing told, when it already was the source.
  bool set(Source* source) {
    if (source == source_.data()) return false;
    disconnect();
    source_ = source;
    if (source != nullptr) {
      for (const Link& link : links_)
        connections_.push_back(link(*source, owner_, changed_));
      connections_.push_back(QObject::connect(source, &QObject::destroyed, owner_, changed_));
    }
    changed_();
    return true;
  }

 private:
  void disconnect() {
    for (const QMetaObject::Connection& c : connections_)
      QObject::disconnect(c);
    connections_.clear();
  }

  QObject* owner_;
  Changed changed_;
  std::vector<Link> links_;
  QPointer<Source> source_;
  std::vector<QMetaObject::Connection> connections_;
};

}  // namespace skeldrin::app
