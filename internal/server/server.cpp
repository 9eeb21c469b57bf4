/*
 * Serves the dashboard page, its static files and a JSON API over a fleet::StatusSource. New
 * applies the options, creates one apiHandlers shared by all routes, registers its methods in a
 * Router and wraps that in the common checks. A request passes logging, exception recovery,
 * security headers, the header check and the host check before it is routed; calls that change the
 * fleet pass requireAdmin as well. Status reads share a briefly reused rendered document, which
 * each changing call discards before it answers, so that its caller next reads the new state.
 */
#include "internal/server/server.h"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/fleet/status_json.h"
#include "internal/redact/redact.h"
#include "internal/server/embedded.h"
#include "internal/server/respond.h"
#include "internal/server/router.h"
#include "internal/server/snapshot.h"
#include "internal/server/static.h"

namespace skeldrin::server {
namespace {

// How long a rendered status document is served again before it is built anew. Readers poll
// every few seconds, so the reuse goes unseen, while a burst of them costs one rendering (a copy
// of the fleet, the redaction of every text, the JSON) per window instead of one each.
constexpr base::Duration statusReuse = std::chrono::milliseconds(100);

// The last rendered status document and when it was built.
struct statusCache {
  // Body and time are published together as one immutable object. A reply shares ownership of the
  // body, so it can still be sent after a newer document has replaced it.
  struct rendered {
    std::shared_ptr<const std::string> body;
    base::SteadyTime at;
  };
  // Read without mu on the fast path, but stored only under it, so that checking gen and storing
  // are one step.
  snapshot<rendered> last;
  std::mutex mu;
  bool building = false;  // a request renders the next document
  // Guarded by mu, as building is. Compared only for equality, to tell whether a change came
  // during a rendering.
  uint64_t gen = 0;       // counts changes made through the API
};

// The API's handlers and what they share across requests; read-only after New, except for the
// status cache.
struct apiHandlers {
  std::optional<Settings> cfg;
  std::shared_ptr<fleet::StatusSource> src;
  base::Logger log;
  FS web;
  std::function<base::SteadyTime()> now;
  std::shared_ptr<const redact::Redactor> redactor;
  mutable statusCache cache;

  std::string adminToken() const { return cfg ? cfg->adminToken : ""; }

  // A text that may carry a message from GitHub, a runner or the network, without secrets.
  std::string clean(std::string_view text) const {
    // The redactor goes first; the admin token is then looked for in its output, and only if it
    // has at least 8 characters.
    std::string out = redactor->String(text);
    if (cfg && cfg->adminToken.size() >= 8) out = redact::Secret(out, cfg->adminToken);
    return out;
  }

  // A copy of the status in which every text from GitHub, the runners, the network or the
  // configuration is cleaned; the source's own lists stay untouched.
  fleet::Status publicStatus(fleet::Status st) const {
    // Takes pointers because the elements of an initializer_list are const and could not be
    // changed in place. The fields are listed by hand: a text added to fleet::Status goes out
    // uncleaned until it is named below.
    auto cleanEach = [this](std::initializer_list<std::string*> texts) {
      for (std::string* t : texts)
        *t = clean(*t);
    };
    auto cleanList = [this](std::vector<std::string>& texts) {
      for (std::string& t : texts)
        t = clean(t);
    };
    for (auto& s : st.Slots)
      cleanEach({&s.Name, &s.Pool, &s.RunnerName, &s.CurrentJob, &s.LastError});
    for (auto& p : st.Pools) {
      cleanEach({&p.Target, &p.PollError});
      for (auto& r : p.Runners) {
        cleanEach({&r.Name, &r.OS, &r.Status});
        cleanList(r.Labels);
      }
    }
    for (auto& t : st.Targets)
      cleanEach({&t.Target, &t.LastError, &t.PublicCheck});
    for (auto& r : st.Runs)
      cleanEach({&r.Repo, &r.Name, &r.Title, &r.Branch, &r.Event, &r.Status, &r.HTMLURL});
    for (auto& e : st.Events)
      cleanEach({&e.Slot, &e.Message});
    cleanEach({&st.Host, &st.Capacity.Host.Model, &st.Capacity.LimitedBy, &st.DashboardURL,
               &st.LANError});
    cleanList(st.Capacity.Warnings);
    cleanList(st.LANURLs);
    return st;
  }

  // With no-cache a browser may keep the page but must ask again before using it, so a new build's
  // page is picked up.
  void handleIndex(ResponseWriter& w, Request&) const {
    auto page = web.ReadFile("index.html");
    if (!page) {
      log.Error("read embedded index.html", {{"err", page.error()}});
      Error(w, "dashboard unavailable", 500);
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Cache-Control", "no-cache");
    if (!w.Write(*page))
      log.Debug("write index response", {{"err", base::Error("client went away")}});
  }

  // Never asks the status source, so "ok" means that the server answers and says nothing about the
  // fleet.
  void handleHealthz(ResponseWriter& w, Request&) const {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    if (!w.Write("ok"))
      log.Debug("write healthz response", {{"err", base::Error("client went away")}});
  }

  // The status document as sent (compact JSON and a line feed), or the encoder's complaint.
  // Built at most once per statusReuse. The source may be slow (it looks up the LAN addresses
  // now and then), so no lock is held while one request renders; the others meanwhile get the
  // last document, or render their own when there is none.
  base::Result<std::shared_ptr<const std::string>> statusDocument() const {
    // A document built at 1000 ms is reused at 1099 but not at 1100. The second test matters when
    // t was read before another request stored its document: t = 1000 against at = 1050 gives -50,
    // which the first test alone would accept.
    auto fresh = [](const statusCache::rendered& r, base::SteadyTime t) {
      return t - r.at < statusReuse && t >= r.at;
    };
    base::SteadyTime t = now();
    if (const auto& last = cache.last.Load(); last && fresh(*last, t)) return last->body;
    uint64_t gen;
    bool mine = false;
    {
      std::lock_guard lock(cache.mu);
      // The wait for mu may have been long and another request may have stored a document
      // meanwhile, so both the clock and the cache are read again.
      t = now();
      const auto& last = cache.last.Load();
      // While another request renders, an outdated document is good enough. One from before a
      // change made here is not served this way, since statusChanged has removed it.
      if (last && (fresh(*last, t) || cache.building)) return last->body;
      // With no document to fall back on, a request that finds building set renders as well, but
      // mine stays false so that it does not clear the other's flag.
      if (!cache.building) cache.building = mine = true;
      gen = cache.gen;
    }
    // Clears building even if render throws; otherwise the flag would stay set and the last
    // document would be served without end. It must be declared before the lock below: locals are
    // destroyed in reverse order, so that lock is released before this destructor takes the same
    // mutex.
    struct done {
      statusCache& c;
      bool mine;
      ~done() {
        if (!mine) return;
        std::lock_guard lock(c.mu);
        c.building = false;
      }
    } guard{cache, mine};  // however the rendering ends
    auto body = render();
    std::lock_guard lock(cache.mu);
    // A document begun before a change made here would hide the change.
    if (body && gen == cache.gen) {
      // Stamped with the time from before the rendering, since the data may be that old: a
      // rendering of 60 ms leaves 40 ms of reuse.
      cache.last.Store(std::make_shared<const statusCache::rendered>(*body, t));
    }
    return body;
  }

  // Encoder exceptions become an error result, which is not cached, so the next request tries
  // again. An exception from the source itself is not caught here and passes through
  // statusDocument.
  base::Result<std::shared_ptr<const std::string>> render() const {
    fleet::Status st = publicStatus(src->Status());
    std::string body;
    try {
      body = fleet::EncodeStatus(st);
    } catch (const std::exception& e) {
      return base::Fail(base::Error(e.what()));
    }
    body += '\n';
    return std::make_shared<const std::string>(std::move(body));
  }

  // After a change made through this API its caller sees the change on its next read.
  void statusChanged() const {
    // Both steps are needed: the null store drops a finished document, and the new gen keeps out
    // one still being rendered. A rendering begun at gen 4 finds 5 after a drain and is not
    // stored, though its own request still gets it.
    std::lock_guard lock(cache.mu);
    cache.last.Store(nullptr);
    ++cache.gen;
  }

  void handleStatus(ResponseWriter& w, Request&) const {
    auto body = statusDocument();
    if (!body) {
      log.Error("encode JSON response", {{"err", body.error()}});
      writeError(w, 500, "encode response: " + body.error().Text());
      return;
    }
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    if (!w.WriteShared(std::move(*body))) {
      log.Debug("write JSON response", {{"err", base::Error("client went away")}});
    }
  }

  // ordered_json keeps insertion order, so "ok" comes before "mode" in the reply.
  static nlohmann::ordered_json modeResponse(fleet::Mode mode) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ok"] = true;
    out["mode"] = std::string(fleet::ToString(mode));
    return out;
  }

  void handleDrain(ResponseWriter& w, Request& r) const {
    auto mode = src->Drain();
    // Called before the result is checked, so a call that fails after changing something does not
    // leave an outdated document behind. The other changing handlers do the same.
    statusChanged();
    if (!mode) {
      log.Error("drain failed", {{"err", mode.error()}});
      writeError(w, 500, "drain failed: " + mode.error().Text());
      return;
    }
    log.Info("drain requested", {{"mode", fleet::ToString(*mode)}, {"remote", r.remoteAddr}});
    writeJSON(w, log, 202, modeResponse(*mode));
  }

  // Resume is not asked for a mode as Drain is: a success is reported as Active.
  void handleResume(ResponseWriter& w, Request& r) const {
    auto st = src->Resume();
    statusChanged();
    if (!st) {
      log.Error("resume failed", {{"err", st.error()}});
      writeError(w, 500, "resume failed: " + st.error().Text());
      return;
    }
    log.Info("resume requested", {{"remote", r.remoteAddr}});
    writeJSON(w, log, 202, modeResponse(fleet::Mode::Active));
  }

  // The holder's process id, from the query; 0 when it is not one.
  static int64_t holderOf(Request& r) {
    const std::string v = r.QueryValue("holder");
    int64_t pid = 0;
    // The whole text must be a number: "12x" stops early, an empty value fails to parse and "0" is
    // below 1. Parsing into 64 bits lets 2147483648 be read and then refused as above INT_MAX, not
    // cut to another process id.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
    if (ec != std::errc() || p != v.data() + v.size() || pid < 1 || pid > INT_MAX) return 0;
    return pid;
  }

  // Shared by taking and releasing, which differ only in the source call and the error texts. A
  // bad holder is refused before the source or the cache is touched.
  void handleHold(ResponseWriter& w, Request& r, bool take) const {
    const int64_t holder = holderOf(r);
    if (holder == 0) {
      writeError(w, 400, "holder must be the holding process's id");
      return;
    }
    auto mode = take ? src->Hold(holder) : src->Release(holder);
    statusChanged();
    if (!mode) {
      log.Error(take ? "hold failed" : "release failed", {{"err", mode.error()}});
      writeError(w, 500, (take ? "hold failed: " : "release failed: ") + mode.error().Text());
      return;
    }
    writeJSON(w, log, 202, modeResponse(*mode));
  }
  void handleTakeHold(ResponseWriter& w, Request& r) const { handleHold(w, r, true); }
  void handleReleaseHold(ResponseWriter& w, Request& r) const { handleHold(w, r, false); }

  void handleRecycle(ResponseWriter& w, Request& r) const {
    std::string name = r.PathValue("name");
    std::string f = r.QueryValue("force");
    bool force;
    // A missing force means false, and any other spelling is refused, so a typing error cannot
    // pass for a choice.
    if (f.empty() || f == "0" || f == "false") {
      force = false;
    } else if (f == "1" || f == "true") {
      force = true;
    } else {
      writeError(w, 400, "force must be 0/1 or true/false");
      return;
    }
    auto st = src->Recycle(name, force);
    statusChanged();
    if (!st) {
      const base::Error& err = st.error();
      // Errors the caller can act on become 404 or 409 and are not logged as failures; only an
      // unexpected one is logged and answered with 500.
      if (base::Is(err, fleet::ErrUnknownSlot)) {
        writeError(w, 404, err.Text() + ": " + name);
      } else if (base::Is(err, fleet::ErrSlotBusy)) {
        writeError(w, 409, err.Text() + "; retry with force=1 to kill it anyway");
      } else if (base::Is(err, fleet::ErrSlotProvisioning)) {
        writeError(w, 409, err.Text() + "; there is no runner to recycle yet, try again shortly");
      } else {
        log.Error("recycle failed", {{"slot", name}, {"force", force}, {"err", err}});
        writeError(w, 500, "recycle failed: " + err.Text());
      }
      return;
    }
    log.Info("slot recycle requested",
             {{"slot", name}, {"force", force}, {"remote", r.remoteAddr}});
    nlohmann::ordered_json ok = nlohmann::ordered_json::object();
    ok["ok"] = true;
    writeJSON(w, log, 202, ok);
  }
};

// Registered without a method beside each POST route. Without it GET /api/drain would fall to the
// "/api/" pattern and get 404; this answers 405 with Allow, as JSON like the rest of the API.
Handler postOnly(std::string action) {
  return [action = std::move(action)](ResponseWriter& w, Request&) {
    w.Header().Set("Allow", "POST");
    writeError(w, 405, "use POST to " + action);
  };
}

// Having no method, its pattern also takes a wrong method on a GET-only endpoint: POST /api/status
// ends here with 404, not in the router's 405.
void apiFallback(ResponseWriter& w, Request& r) {
  writeError(w, 404, "no such API endpoint: " + r.method + " " + r.path);
}

}  // namespace

// Like the other options, copies its captured value when applied, so one Option can serve several
// New calls. Where two options set the same field, the later one in the list wins.
Option WithDynamicHosts(std::function<std::vector<std::string>()> hosts) {
  return [hosts = std::move(hosts)](options& o) { o.dynamicHosts = hosts; };
}

Option WithHostSources(HostSources sources) {
  return [sources = std::move(sources)](options& o) { o.hostSources = sources; };
}

Option WithRedactor(std::shared_ptr<const redact::Redactor> r) {
  return [r = std::move(r)](options& o) { o.redactor = r; };
}

Option WithClock(std::function<base::SteadyTime()> now) {
  return [now = std::move(now)](options& o) { o.now = now; };
}

// Without a logger, clock or redactor a default one is used. The returned handler owns everything
// built here through shared pointers, so nothing else has to be kept for it.
Handler New(std::optional<Settings> cfg, std::shared_ptr<fleet::StatusSource> src,
            std::optional<base::Logger> log, const std::vector<Option>& opts) {
  options o;
  for (const Option& opt : opts)
    opt(o);
  auto s = std::make_shared<apiHandlers>();
  s->cfg = std::move(cfg);
  s->src = std::move(src);
  s->log = log ? *log : base::Logger();
  s->now = o.now ? o.now : [] { return std::chrono::steady_clock::now(); };
  s->redactor = o.redactor ? o.redactor : std::make_shared<const redact::Redactor>();
  auto web = FS(EmbeddedFiles()).Sub("web");
  if (!web) {
    // Only a broken build gets here.
    fmt::print(stderr, "server: embedded web assets missing: {}\n", web.error().Text());
    std::abort();
  }
  s->web = *web;

  auto router = std::make_shared<Router>();
  // Each route holds its own share of s, which keeps the state and its cache alive as long as the
  // router.
  auto bind = [s](void (apiHandlers::*fn)(ResponseWriter&, Request&) const) -> Handler {
    return [s, fn](ResponseWriter& w, Request& r) { ((*s).*fn)(w, r); };
  };
  // Copied into the routes once; a later change of the settings needs a new handler.
  std::string token = s->adminToken();
  router->Handle("GET /{$}", bind(&apiHandlers::handleIndex));
  router->Handle("GET /static/", staticFiles(s->web, "/static/"));
  router->Handle("GET /healthz", bind(&apiHandlers::handleHealthz));
  router->Handle("GET /api/status", bind(&apiHandlers::handleStatus));
  router->Handle("POST /api/slots/{name}/recycle",
                 requireAdmin(token, bind(&apiHandlers::handleRecycle)));
  router->Handle("POST /api/drain", requireAdmin(token, bind(&apiHandlers::handleDrain)));
  router->Handle("POST /api/resume", requireAdmin(token, bind(&apiHandlers::handleResume)));
  router->Handle("POST /api/hold", requireAdmin(token, bind(&apiHandlers::handleTakeHold)));
  router->Handle("POST /api/hold/release",
                 requireAdmin(token, bind(&apiHandlers::handleReleaseHold)));
  router->Handle("/api/slots/{name}/recycle", postOnly("recycle a slot"));
  router->Handle("/api/drain", postOnly("drain the fleet"));
  router->Handle("/api/resume", postOnly("resume the fleet"));
  router->Handle("/api/hold", postOnly("hold the fleet"));
  router->Handle("/api/hold/release", postOnly("release a hold of the fleet"));
  router->Handle("/api/", apiFallback);

  std::vector<std::string> configured = s->cfg ? s->cfg->allowedHosts : std::vector<std::string>{};
  // Captures by value because it runs after New has returned. Each call starts from a fresh copy
  // of the configured hosts, so dynamic names do not pile up from one call to the next.
  auto compute = [configured, dynamic = o.dynamicHosts, sources = o.hostSources, lg = s->log] {
    std::vector<std::string> extra = configured;
    if (dynamic) {
      for (auto& n : dynamic())
        extra.push_back(std::move(n));
    }
    return allowedHosts(extra, sources, lg);
  };

  Handler h = [router](ResponseWriter& w, Request& r) { router->ServeHTTP(w, r); };
  // Each wrap goes around the ones before, so the last one added sees a request first. Host and
  // header refusals thus still pass through the security headers, recovery and logging.
  h = hostAllowlist(std::make_shared<hostSet>(compute), std::move(h));
  h = singleHeaders(std::move(h));
  h = securityHeaders(std::move(h));
  h = recoverPanics(s->log, std::move(h));
  // Must directly enclose recoverPanics, which casts its writer to the statusRecorder made here to
  // learn whether a header was already sent. Being outermost, it also records the 500 written
  // after an exception.
  h = logRequests(s->log, std::move(h));
  return h;
}

}  // namespace skeldrin::server
