/*
 * Puts a handler on a real loopback socket for tests and lets them talk to it. Served listens,
 * notes the bound address and runs Serve on its own thread until its destructor shuts the server
 * down. Do sends through cpp-httplib, while Raw and SendUntilClosed write bytes unchanged over a
 * socket from Dial, and ParseRaw turns such a reply into the same Response. CapturedLog and
 * FakeSource are shared by test and server threads, so both guard their state with a mutex and let
 * a test wait on a condition variable.
 */
#include "internal/server/testutil.h"

namespace skeldrin::server::testutil {

Served::Served(Handler h, std::string addr, HTTPServer::Options opts)
    : srv_(std::move(h), std::move(opts)) {
  auto st = srv_.Listen(addr);
  EXPECT_TRUE(st.has_value()) << st.error();
  // Addr is read after Listen because with port 0 the real port isn't known before then.
  auto hp = base::SplitHostPort(srv_.Addr());
  host_ = hp->host;
  port_ = std::stoi(hp->port);
  // Serve ends with ErrServerClosed when the destructor shuts the server down.
  thread_ = std::jthread([this] { (void)srv_.Serve(); });
}

Served::~Served() {
  (void)srv_.Shutdown(base::Context::Background());
  // Waits until the serving thread has stopped using srv_, before the members are destroyed.
  thread_.join();
}

Response Served::Do(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers) const {
  // A fresh client for each call, with keep-alive off, so no connection state carries over from
  // one request to the next.
  httplib::Client cli(host_, port_);
  cli.set_url_encode(false);
  cli.set_keep_alive(false);
  cli.set_read_timeout(10, 0);
  httplib::Request req;
  req.method = method;
  req.path = target;
  for (const auto& [k, v] : headers)
    req.headers.emplace(k, v);
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  bool ok = cli.send(req, res, err);
  EXPECT_TRUE(ok) << method << " " << target << ": " << httplib::to_string(err);
  Response out;
  out.status = res.status;
  for (const auto& [k, v] : res.headers)
    out.headers.emplace(k, v);
  out.body = res.body;
  return out;
}

int Served::Dial() const {
  bool v6 = host_.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (!v6) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, host_.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET6, host_.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // len is the size of the address family in use, not of the whole storage. On failure the socket
  // is closed here, as the caller gets just -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Suits requests that the client library would refuse or rewrite. It returns after one response,
// so SendUntilClosed is the one to use when later answers or the close itself matter.
std::string Served::Raw(const std::string& bytes) const {
  int fd = Dial();
  if (fd < 0) {
    ADD_FAILURE() << "connect failed";
    return "";
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  while (!Complete(out)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool Served::Complete(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = raw.substr(0, end);
  // Lower-cases a copy of the headers, since field names may arrive in any case. The cast to
  // unsigned char is needed because tolower is undefined for negative values.
  for (char& c : head)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  // stoul skips the space after the colon and stops at the line break, so " 5\r\n" gives 5.
  size_t len = std::stoul(head.substr(at + 17));
  return raw.size() >= end + 4 + len;
}

// Counts status line openings, so two pipelined answers give 2. The same text inside a body would
// count as well.
size_t Exchange::Answers() const {
  size_t n = 0;
  for (size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos;
       at = bytes.find("HTTP/1.1 ", at + 1))
    ++n;
  return n;
}

Exchange SendUntilClosed(const Served& s, const std::string& bytes) {
  Exchange out;
  int fd = s.Dial();
  // The test for a failed Dial comes first, so send isn't called with -1. The bytes have to go out
  // in one send; a partial write counts as a failure.
  if (fd < 0 || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) {
    ADD_FAILURE() << "send failed";
    if (fd >= 0) ::close(fd);
    return out;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    out.bytes.append(buf, static_cast<size_t>(n));
  // recv returns 0 when the peer closes in order and -1 on a time-out or reset, so both of the
  // latter leave closed false.
  out.closed = n == 0;
  ::close(fd);
  return out;
}

Response ParseRaw(const std::string& raw) {
  Response out;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  std::string head = raw.substr(0, end);
  out.body = raw.substr(end + 4);
  // A reply without fields has no line break in head. eol is then npos, the status line is all of
  // head and the loop below is skipped.
  size_t eol = head.find("\r\n");
  std::string status = head.substr(0, eol);
  if (status.size() >= 12) out.status = std::stoi(status.substr(9, 3));
  while (eol != std::string::npos) {
    size_t next = head.find("\r\n", eol + 2);
    std::string line =
        head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Skips the spaces after the colon; a value of nothing but spaces becomes "".
      size_t v = line.find_first_not_of(' ', colon + 1);
      out.headers.emplace(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    eol = next;
  }
  if (std::string len = out.Header("Content-Length"); !len.empty()) {
    out.body = out.body.substr(0, std::stoul(len));
  }
  return out;
}

base::Logger CapturedLog::Logger(base::Level level, base::Logger::ReplaceAttr hook) {
  return base::Logger(
      [this](std::string_view lines) {
        {
          std::lock_guard lock(mu_);
          // One call may bring several records, each ended by a newline: two lines add two
          // records. Text after the last newline isn't stored.
          for (size_t end; (end = lines.find('\n')) != std::string_view::npos;) {
            records_.push_back(nlohmann::ordered_json::parse(lines.substr(0, end)));
            lines.remove_prefix(end + 1);
          }
        }
        // Done after the lock is released, so a woken WaitWithMsg can take the mutex at once.
        cv_.notify_all();
      },
      base::Logger::Options{level, std::move(hook)});
}

std::vector<nlohmann::ordered_json> CapturedLog::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<nlohmann::ordered_json> CapturedLog::WithMsg(std::string_view msg) const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& r : Records()) {
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

std::vector<nlohmann::ordered_json> CapturedLog::WaitWithMsg(std::string_view msg,
                                                             size_t count) const {
  // Reads records_ without locking, so it may run only with mu_ held, as wait_for ensures when it
  // calls it.
  auto have = [&] {
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [&](const auto& r) {
             return r.value("msg", "") == msg;
           })) >= count;
  };
  {
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so records that are already there cost no
    // delay.
    cv_.wait_for(lock, std::chrono::seconds(30), have);  // a backstop, not a timing
  }
  // The block above has to end first, because WithMsg locks mu_ again. After a time-out the list
  // may hold fewer than count records, so callers should check its size.
  return WithMsg(msg);
}

base::Result<fleet::Mode> FakeSource::Drain() {
  std::lock_guard lock(mu);
  ++drains;
  return drainResult;
}

base::Status FakeSource::Recycle(const std::string& slot, bool force) {
  std::lock_guard lock(mu);
  recycles.emplace_back(slot, force);
  if (force && forceResult) return *forceResult;
  return recycleResult;
}

base::Status FakeSource::Resume() {
  std::lock_guard lock(mu);
  ++resumes;
  return resumeResult;
}

fleet::Status FakeSource::Status() {
  // A unique_lock, because the wait below has to release and retake the mutex.
  std::unique_lock lock(mu);
  ++statuses;
  if (block) {
    blocked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !block; });
  }
  if (throwOnStatus) throw std::runtime_error("status exploded");
  return status;
}

// Affects Status calls that reach the check afterwards; one already past it runs on.
void FakeSource::Hold() {
  std::lock_guard lock(mu);
  block = true;
}

void FakeSource::WaitBlocked() {
  std::unique_lock lock(mu);
  // Returns at once when a call was held before this point, so a test can't miss the notification.
  cv.wait(lock, [&] { return blocked; });
}

void FakeSource::Release() {
  std::lock_guard lock(mu);
  block = false;
  // Held Status calls and WaitBlocked share one condition variable, so all waiters are woken and
  // each tests its own condition again.
  cv.notify_all();
}

}  // namespace skeldrin::server::testutil
