// skeldrin-dnssd: registers a DNS-SD service for another host name (proxy registration) through
// the Avahi daemon, with the command line and reply lines of the system DNS-SD tool's -P mode.
// It keeps the registration until it is terminated, and ends with its parent.

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tools/skeldrin-dnssd/dnssd.h"

namespace skeldrin::dnssd {
namespace {

// Handed to each Avahi callback as its data pointer. It lives on the stack of run, which frees the
// client and the poll loop before returning, so the pointer stays valid for the callbacks. The two
// groups stay null until first needed and are then reused.
struct State {
  Request req;
  std::string serviceName;  // the instance name, renamed after a collision
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* record = nullptr;
  AvahiEntryGroup* service = nullptr;
  AvahiAddress address{};
  int exitCode = 0;
};

void reply(bool record, const std::string& name, std::string_view result) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&secs, &local);
  // std::tm stops at seconds, so the milliseconds come from the same clock reading: its count
  // since the epoch modulo 1000.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  auto tod = std::chrono::hours(local.tm_hour) + std::chrono::minutes(local.tm_min) +
             std::chrono::seconds(local.tm_sec) + ms;
  std::printf("%s\n", FormatReply(tod, record, name, result).c_str());
  std::fflush(stdout);
}

// Only asks the loop to stop and then returns, so a caller that must not go on has to return
// itself. run hands exitCode back as the process's result.
void fatal(State& s, const std::string& what, int err) {
  std::fprintf(stderr, "skeldrin-dnssd: %s: %s\n", what.c_str(), avahi_strerror(err));
  s.exitCode = 1;
  avahi_simple_poll_quit(s.poll);
}

// Declared early because onService and addService refer to each other.
void addService(State& s);

void onRecord(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
  auto& s = *static_cast<State*>(data);
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      reply(true, s.req.host, registered);
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Another host owns the name; choosing a new one is the caller's business.
      reply(true, s.req.host, nameInUse);
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      // The callback receives only a state; the error code has to be fetched from the client that
      // owns the group.
      reply(true, s.req.host, avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
      break;
    default:
      break;
  }
}

void onService(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
  auto& s = *static_cast<State*>(data);
  // Built before any renaming, so a collision reply carries the name that collided and not its
  // replacement.
  std::string full = serviceFullName(s.req, s.serviceName);
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      reply(false, full, registered);
      break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      reply(false, full, nameInUse);
      // Avahi allocates the new name, for example "S #2" for "S", so it is copied into the State
      // and then released with avahi_free.
      char* alt = avahi_alternative_service_name(s.serviceName.c_str());
      s.serviceName = alt;
      avahi_free(alt);
      addService(s);
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      reply(false, full, avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
      break;
    default:
      break;
  }
}

void addRecord(State& s) {
  if (s.record == nullptr) {
    s.record = avahi_entry_group_new(s.client, onRecord, &s);
    if (s.record == nullptr) return fatal(s, "create entry group", avahi_client_errno(s.client));
  }
  // No reverse entry: the address's own host already owns it.
  int r = avahi_entry_group_add_address(s.record, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                        AVAHI_PUBLISH_NO_REVERSE, s.req.host.c_str(), &s.address);
  // A clash found while adding is returned here and nothing is committed, so the line onRecord
  // prints for a collision is printed here too.
  if (r == AVAHI_ERR_COLLISION) {
    reply(true, s.req.host, nameInUse);
    return;
  }
  if (r < 0) return fatal(s, "add address record for " + s.req.host, r);
  if ((r = avahi_entry_group_commit(s.record)) < 0) return fatal(s, "register " + s.req.host, r);
}

void addService(State& s) {
  if (s.service == nullptr) {
    s.service = avahi_entry_group_new(s.client, onService, &s);
    if (s.service == nullptr) return fatal(s, "create entry group", avahi_client_errno(s.client));
  } else {
    // After a collision the group may still hold the entry under the old name; it is emptied
    // before the new name is added.
    avahi_entry_group_reset(s.service);
  }
  // Holds pointers into the strings of s.req.txt. The length is passed along, so no closing null
  // is needed.
  std::vector<const char*> txt;
  for (const auto& t : s.req.txt)
    txt.push_back(t.c_str());
  AvahiStringList* list =
      avahi_string_list_new_from_array(txt.data(), static_cast<int>(txt.size()));
  std::string domain = avahiDomain(s.req);
  // Each pass tries the current name. Only a local collision repeats the loop; success and other
  // errors both leave it.
  while (true) {
    int r = avahi_entry_group_add_service_strlst(
        s.service, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        s.serviceName.c_str(), s.req.type.c_str(), domain.empty() ? nullptr : domain.c_str(),
        s.req.host.c_str(), s.req.port, list);
    if (r == AVAHI_ERR_COLLISION) {
      // Taken on this machine already: rename as after a collision on the network.
      reply(false, serviceFullName(s.req, s.serviceName), nameInUse);
      char* alt = avahi_alternative_service_name(s.serviceName.c_str());
      s.serviceName = alt;
      avahi_free(alt);
      continue;
    }
    // The entry is published only by the commit. Its result replaces r, so one check covers both
    // calls.
    if (r >= 0) r = avahi_entry_group_commit(s.service);
    if (r < 0) fatal(s, "register service " + s.serviceName, r);
    break;
  }
  // The loop is left by break, even after fatal, so that the list is released here.
  avahi_string_list_free(list);
}

void onClient(AvahiClient* c, AvahiClientState state, void* data) {
  auto& s = *static_cast<State*>(data);
  s.client = c;  // also called from inside avahi_client_new
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      // The running state can come again after a reset, which leaves the groups in place but
      // empty. Testing for that registers them again without adding entries twice.
      if (s.record == nullptr || avahi_entry_group_is_empty(s.record)) addRecord(s);
      if (s.service == nullptr || avahi_entry_group_is_empty(s.service)) addService(s);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon is renaming itself; register again once it runs.
      if (s.record != nullptr) avahi_entry_group_reset(s.record);
      if (s.service != nullptr) avahi_entry_group_reset(s.service);
      break;
    // The client is created without the no-fail flag, so losing the daemon ends here, with exit
    // code 1, instead of waiting for it to return.
    case AVAHI_CLIENT_FAILURE:
      fatal(s, "avahi", avahi_client_errno(c));
      break;
    case AVAHI_CLIENT_CONNECTING:
      break;
  }
}

void onSignal(AvahiWatch*, int fd, AvahiWatchEvent, void* data) {
  signalfd_siginfo info{};
  // Takes the signal off the descriptor. Which one it was does not matter, and exitCode is left
  // alone, so an ordinary stop yields 0.
  [[maybe_unused]] ssize_t n = ::read(fd, &info, sizeof info);
  avahi_simple_poll_quit(static_cast<State*>(data)->poll);
}

// Returns 2 for unusable arguments, 1 when Avahi fails and 0 after a stop by signal.
int run(int argc, char** argv) {
  auto req = ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!req) {
    std::fprintf(stderr, "skeldrin-dnssd: %s\n%s\n", req.error().c_str(), usage.data());
    return 2;
  }
  // Output to a pipe would otherwise be fully buffered, and the banner, which is not flushed
  // explicitly, would be held back.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Signals arrive through the poll loop so the registration is withdrawn before exiting. The
  // daemon that started this process may die without stopping it: end with it.
  sigset_t set;
  // A signalfd reports only signals that are blocked; unblocked, they would end the process by
  // their default action.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sigFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  State s;
  s.req = *req;
  s.serviceName = req->name;
  // Avahi takes the address in binary form, so it is parsed once here and kept for addRecord.
  if (avahi_address_parse(req->ip.c_str(), AVAHI_PROTO_UNSPEC, &s.address) == nullptr) {
    std::fprintf(stderr, "skeldrin-dnssd: invalid IP address \"%s\"\n", req->ip.c_str());
    return 2;
  }
  std::printf("%s\n", FormatBanner(*req).c_str());

  s.poll = avahi_simple_poll_new();
  if (s.poll == nullptr) {
    std::fprintf(stderr, "skeldrin-dnssd: cannot create the Avahi poll loop\n");
    return 1;
  }
  const AvahiPoll* api = avahi_simple_poll_get(s.poll);
  if (sigFd >= 0) api->watch_new(api, sigFd, AVAHI_WATCH_IN, onSignal, &s);

  int err = 0;
  // onClient can run, and register both entries, before this returns, so the request, address and
  // poll loop must already be set in s.
  AvahiClient* client = avahi_client_new(api, static_cast<AvahiClientFlags>(0), onClient, &s, &err);
  if (client == nullptr) {
    std::fprintf(stderr, "skeldrin-dnssd: cannot reach the Avahi daemon: %s\n",
                 avahi_strerror(err));
    avahi_simple_poll_free(s.poll);
    return 1;
  }
  s.client = client;
  // fatal may have been called during client creation, in which case the loop is not entered.
  if (s.exitCode == 0) avahi_simple_poll_loop(s.poll);

  // Freeing the client withdraws its entry groups.
  avahi_client_free(client);
  // The client uses the loop's watches and so has to be freed first; the signal descriptor is
  // closed once its watch is gone with the loop.
  avahi_simple_poll_free(s.poll);
  if (sigFd >= 0) ::close(sigFd);
  return s.exitCode;
}

}  // namespace
}  // namespace skeldrin::dnssd

int main(int argc, char** argv) {
  return skeldrin::dnssd::run(argc, argv);
}
