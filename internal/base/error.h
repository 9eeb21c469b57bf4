#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace skeldrin::base {

// A failure value. An empty Error means "no error". Errors are immutable and cheap to copy;
// identity (for sentinels) is the identity of the shared node, so a copy of a sentinel is still
// that sentinel.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : node_(MakeNode(std::move(text))) {}

  // An error that carries a typed value, found again with As<T>.
  template <class T>
  static Error WithPayload(T value, std::string text) {
    auto n = MakeNode(std::move(text));
    n->payload = std::make_shared<const T>(std::move(value));
    n->payloadType = &typeid(T);
    Error e;
    e.node_ = std::move(n);
    return e;
  }

  // A new error with its own text whose causes stay reachable by Is and As.
  static Error WithCauses(std::string text, std::vector<Error> causes);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& Text() const;
  std::span<const Error> Causes() const;

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  std::shared_ptr<const Node> node_;

  static std::shared_ptr<Node> MakeNode(std::string text, std::vector<Error> causes = {}) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    n->causes = std::move(causes);
    return n;
  }

  const void* PayloadIf(const std::type_info& t) const {
    return node_ && node_->payloadType && *node_->payloadType == t ? node_->payload.get() : nullptr;
  }
  template <class T>
  friend const T* As(const Error& err);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// True when err, or anything it wraps or joins, is target.
bool Is(const Error& err, const Error& target);

// The first payload of type T found in err or anything it wraps or joins, depth first.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const void* p = err.PayloadIf(typeid(T))) return static_cast<const T*>(p);
  for (const Error& cause : err.Causes()) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

// The errors that are set, as one error whose text lists theirs one per line; empty when none is.
Error Join(std::vector<Error> errs);

// "context: cause", keeping cause reachable.
Error Wrap(const Error& cause, std::string_view context);

namespace detail {
template <class A>
void CollectCause(std::vector<Error>& out, const A& a) {
  if constexpr (std::is_same_v<std::remove_cvref_t<A>, Error>) {
    if (a) out.push_back(a);
  }
}
}  // namespace detail

// Formats a message with fmt; every Error argument is printed as its text and stays attached as a
// cause, like "%w".
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (causes.empty()) return Error(std::move(text));
  return Error::WithCauses(std::move(text), std::move(causes));
}

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? e.Text() : std::string("<nil>"));
}

}  // namespace skeldrin::base

template <>
struct fmt::formatter<skeldrin::base::Error> : fmt::formatter<std::string_view> {
  auto format(const skeldrin::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};
