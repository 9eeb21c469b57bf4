/*
 * Keeps one secret in the Secret Service through libsecret, without unlocking anything or letting
 * a prompt appear. Load, Store and Delete each start with OpenItems, which opens a private bus
 * connection, builds a service proxy on it and searches by the two attributes. Whether the matches
 * are locked then decides between going on and a denied error. GLib errors pass through Failure,
 * which separates denials from other failures. Connection, proxy and items are held together in
 * Opened and released when the operation returns. SecretServiceAnswers needs only the connection.
 */
#include "internal/vault/keychain.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "internal/vault/errors.h"
#include "internal/vault/location.h"

namespace skeldrin::vault {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kPromptRefused = "the Secret Service asked to show a prompt";
// Ten seconds, in milliseconds; it bounds the single call made by SecretServiceAnswers.
constexpr int kAnswerTimeoutMs = 10000;

// --- a SecretService that refuses every prompt ----------------------------------------------

struct NoPromptService {
  // The parent instance has to be the first member, since GObject casts between the two types by
  // address. The class struct below follows the same rule.
  SecretService parent;
};
struct NoPromptServiceClass {
  SecretServiceClass parent_class;
};

// Stands in for libsecret's own prompt handling. The operation that wanted a prompt fails with
// PERMISSION_DENIED, which IsDenial accepts, so the caller ends up with a denied error.
GVariant* RefusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, kPromptRefused);
  return nullptr;
}

// The asynchronous form cannot return an error directly, so it hands a failed task to the
// callback. RefusePromptFinish later takes the error out of that task.
void RefusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                       GAsyncReadyCallback callback, gpointer userData) {
  g_task_report_new_error(self, callback, userData, reinterpret_cast<gpointer>(&RefusePromptAsync),
                          G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s", kPromptRefused);
}

// The task holds an error and no value, so this returns null and passes the error on to the
// caller.
GVariant* RefusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Filled in by NoPromptClassInit, which GObject runs before the first instance is constructed.
GObject* (*gParentConstructor)(GType, guint, GObjectConstructParam*) = nullptr;

// The parent's constructor has to run first, as it creates the object and sets the bus type that
// is then overridden. Both happen before g_initable_new starts the initialisation that uses the
// connection.
GObject* NoPromptConstructor(GType type, guint n, GObjectConstructParam* params) {
  GObject* obj = gParentConstructor(type, n, params);
  // The parent points every proxy at the process-wide session bus; keep the connection given.
  g_object_set(obj, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
  return obj;
}

// GObject fills klass with a copy of the parent's class before this runs, so only the entries
// assigned here differ. The parent's constructor is saved first because the replacement calls it.
void NoPromptClassInit(gpointer klass, gpointer) {
  gParentConstructor = G_OBJECT_CLASS(g_type_class_peek_parent(klass))->constructor;
  G_OBJECT_CLASS(klass)->constructor = NoPromptConstructor;
  auto* c = static_cast<SecretServiceClass*>(klass);
  c->prompt_sync = RefusePromptSync;
  c->prompt_async = RefusePromptAsync;
  c->prompt_finish = RefusePromptFinish;
}

GType NoPromptServiceType() {
  // GLib type names are unique in a process and may be registered once; the static local makes the
  // registration happen once even with several threads.
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "SkeldrinNoPromptService", sizeof(NoPromptServiceClass),
      NoPromptClassInit, sizeof(NoPromptService), nullptr, GTypeFlags(0));
  return type;
}

const SecretSchema* VaultSchema() {
  static const SecretSchema schema = [] {
    // Zero filling leaves the name of attributes[2] null, which ends the attribute list after the
    // two entries set below.
    SecretSchema s{};
    s.name = "com.skeldrin.Vault";
    // Match by service and account alone, whoever made the item.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// --- ownership of GLib values ----------------------------------------------------------------

struct ObjectUnref {
  // unique_ptr calls its deleter only for a non-null pointer, so the deleters here need no null
  // check.
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

// Drops the reference on each item as well as the list nodes. GLib's empty list is a null pointer,
// so a null owner means that nothing matched.
struct ItemsFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// A failure that means "not here now": the caller falls back to the file.
bool IsDenial(const GError* e) {
  // A code has meaning only within its domain, because the same number can stand for something
  // else in another one. The domain is therefore compared before the code.
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_PERMISSION_DENIED:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_BROKEN_PIPE:
        return true;
      default:
        return false;
    }
  }
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return true;
      default:
        return false;
    }
  }
  // Outside the two domains above, only libsecret's report of a locked object is a denial; other
  // errors stay plain failures.
  return e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED;
}

// Takes ownership of e, which may be null when a call failed without saying why.
base::Error Failure(std::string_view op, GError* e) {
  // Has to come before IsDenial, which reads through e. With no reason known, the failure is not
  // counted as a denial.
  if (e == nullptr) return MakeStatusError({std::string(op), false, "unknown error"});
  OwnedError owned(e);
  return MakeStatusError({std::string(op), IsDenial(e), e->message ? e->message : "unknown error"});
}

// For denials that the code here finds by itself, such as a locked item, where there is no GError
// to sort.
base::Error Denied(std::string_view op, std::string detail) {
  return MakeStatusError({std::string(op), true, std::move(detail)});
}

// One private connection per operation: no process-wide bus or service singletons, so a bus that
// went away or came back is seen at the next call, and the socket is closed when done.
class Session {
 public:
  static base::Result<std::unique_ptr<Session>> Open(std::string_view op, const std::string& bus) {
    std::string address;
    // An address given by the caller is used even in an isolated process; isolation closes only
    // the way to the process's own session bus.
    if (!bus.empty()) {
      address = bus;
    } else if (Isolated()) {
      return base::Fail(Denied(op, "this process is isolated (SKELDRIN_ISOLATED_STORE=1)"));
    } else if (auto a = SessionBusAddress()) {
      address = *a;
    } else {
      return base::Fail(Denied(op, "no session bus"));
    }

    GError* raw = nullptr;
    // The constructor is private, so make_unique could not call it.
    auto s = std::unique_ptr<Session>(new Session);
    s->conn_.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    // Failing to connect is denied whatever the error code, without asking IsDenial: a bus that
    // cannot be reached means the service is not available.
    if (!s->conn_) {
      OwnedError err(raw);
      return base::Fail(Denied(op, std::string("connect to the bus: ") +
                                       (err && err->message ? err->message : "unknown error")));
    }
    // With exit-on-close set, GLib would end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(s->conn_.get(), FALSE);
    return s;
  }

  ~Session() {
    // The proxy works over the connection, so it is released first. The explicit close then ends
    // the socket even if a reference to the connection is still held somewhere. conn_ is null when
    // Open failed to connect.
    service_.reset();
    if (conn_) g_dbus_connection_close_sync(conn_.get(), nullptr, nullptr);
  }

  GDBusConnection* Connection() const { return conn_.get(); }

  // The Secret Service proxy with an open session for moving secrets.
  base::Result<SecretService*> Service(std::string_view op) {
    // The proxy is built at the first call and kept. The session owns it, so the returned pointer
    // is valid only while the session lives.
    if (service_) return service_.get();
    GError* raw = nullptr;
    // The parent class sets the bus name, object path and interface itself; passing them here
    // as well would leak the first copies.
    auto* obj = g_initable_new(NoPromptServiceType(), nullptr, &raw, "g-connection", conn_.get(),
                               "flags", SECRET_SERVICE_OPEN_SESSION, nullptr);
    if (!obj) return base::Fail(Failure(op, raw));
    service_.reset(static_cast<SecretService*>(obj));
    return service_.get();
  }

 private:
  Session() = default;
  Owned<GDBusConnection> conn_;
  Owned<SecretService> service_;
};

std::unique_ptr<GHashTable, TableUnref> Attributes(const std::string& service,
                                                   const std::string& account) {
  // The table has no free functions and copies nothing: it points at the literals and at the
  // characters of service and account. Both strings must outlive it, which holds for the Keychain
  // members passed in.
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return std::unique_ptr<GHashTable, TableUnref>(t);
}

// The unlocked pointer borrows from the list in items. Moving a Found hands over the list without
// moving its nodes, so the pointer stays good.
struct Found {
  std::unique_ptr<GList, ItemsFree> items;
  SecretItem* unlocked = nullptr;  // the first matching item that is not locked
};

base::Result<Found> FindItems(std::string_view op, SecretService* service, GHashTable* attrs) {
  GError* raw = nullptr;
  // No SECRET_SEARCH_UNLOCK: a locked item stays locked, and is reported as such.
  GList* list =
      secret_service_search_sync(service, VaultSchema(), attrs, SECRET_SEARCH_ALL, nullptr, &raw);
  // The error decides here and not the list, because a null list is also the normal answer when
  // nothing matches.
  if (raw) {
    g_list_free_full(list, g_object_unref);
    return base::Fail(Failure(op, raw));
  }
  Found f;
  f.items.reset(list);
  // With matches [locked, unlocked] the second is chosen. With [locked] alone, unlocked stays null
  // while items is set, and this pair is how Load and Store recognise a locked item.
  for (GList* l = list; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (!secret_item_get_locked(item)) {
      f.unlocked = item;
      break;
    }
  }
  return f;
}

// The start of every operation on the item: a session with the service open, and the items
// that carry the item's attributes.
struct Opened {
  // Declared first so that it is destroyed last, after the items that were reached through its
  // connection.
  std::unique_ptr<Session> session;
  SecretService* service = nullptr;
  std::unique_ptr<GHashTable, TableUnref> attrs;
  Found found;
};

base::Result<Opened> OpenItems(std::string_view op, const std::string& bus,
                               const std::string& service, const std::string& account) {
  auto session = Session::Open(op, bus);
  if (!session) return base::Fail(session.error());
  auto proxy = (*session)->Service(op);
  if (!proxy) return base::Fail(proxy.error());
  auto attrs = Attributes(service, account);
  auto found = FindItems(op, *proxy, attrs.get());
  if (!found) return base::Fail(found.error());
  // Moving the unique_ptr leaves the Session itself in place, so the borrowed proxy pointer
  // remains valid.
  return Opened{.session = std::move(*session),
                .service = *proxy,
                .attrs = std::move(attrs),
                .found = std::move(*found)};
}

}  // namespace

// An empty variable counts as unset in both lookups. The first variable is returned unchecked,
// while the fallback is returned only if a socket exists at that path.
std::optional<std::string> SessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') {
    return std::string(a);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  std::string path = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  // Some characters have a meaning in D-Bus addresses, so a folder such as "/run/a b" has to
  // appear as "/run/a%20b". The escaped copy belongs to GLib's allocator and is freed after it was
  // appended.
  gchar* escaped = g_dbus_address_escape_value(path.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// Reads one property of the service and looks only at whether a reply came, not at its contents.
// An error reply, a timeout and a failed connection all give false. The call flags let the bus
// start a service that is not running yet.
bool SecretServiceAnswers(std::string_view bus) {
  auto session = Session::Open("check", std::string(bus));
  if (!session) return false;
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      (*session)->Connection(), kBusName, kServicePath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kServiceInterface, "Collections"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs, nullptr, &raw);
  if (raw) g_error_free(raw);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

base::Result<std::string> Keychain::Load() {
  constexpr std::string_view op = "read";
  auto opened = OpenItems(op, Bus, Service, Account);
  if (!opened) return base::Fail(opened.error());
  const Found& found = opened->found;
  // No match is not found, while matches that are all locked are denied. The order matters, since
  // unlocked is null in both cases.
  if (!found.items) return base::Fail(ErrNotFound);
  if (!found.unlocked) return base::Fail(Denied(op, "the item is locked"));

  GError* raw = nullptr;
  // The search did not ask for secrets, so the chosen item's secret is fetched in a call of its
  // own.
  if (!secret_item_load_secret_sync(found.unlocked, nullptr, &raw)) {
    // Deleted between the search and the read.
    if (raw && raw->domain == SECRET_ERROR && raw->code == SECRET_ERROR_NO_SUCH_OBJECT) {
      g_error_free(raw);
      return base::Fail(ErrNotFound);
    }
    return base::Fail(Failure(op, raw));
  }
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(found.unlocked));
  if (!value) return base::Fail(Denied(op, "the item's secret is not available"));
  gsize len = 0;
  const gchar* data = secret_value_get(value.get(), &len);
  // Built from the length and not from a terminator, so zero bytes inside the secret are kept.
  return std::string(data, len);
}

base::Status Keychain::Store(std::string_view data) {
  constexpr std::string_view op = "write";
  auto opened = OpenItems(op, Bus, Service, Account);
  if (!opened) return base::Fail(opened.error());
  const Found& found = opened->found;

  // The size is passed along because a string_view need not end in a zero byte.
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
  GError* raw = nullptr;

  // An unlocked match is updated in place, so repeated stores keep a single item. Only when
  // nothing matches at all does the code below create one.
  if (found.unlocked) {
    // Replace the data only; the item keeps its label and collection.
    if (!secret_item_set_secret_sync(found.unlocked, value.get(), nullptr, &raw)) {
      return base::Fail(Failure(op, raw));
    }
    return {};
  }
  // A locked item would need unlocking; a second item beside it would shadow nothing.
  if (found.items) return base::Fail(Denied(op, "the item is locked"));

  Owned<SecretCollection> collection(secret_collection_for_alias_sync(
      opened->service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  // A null collection without an error means that no default is set, so the error is checked first
  // to keep the two cases apart.
  if (raw) return base::Fail(Failure(op, raw));
  // Making a default collection needs a prompt.
  if (!collection) return base::Fail(Denied(op, "no default collection"));
  // Creating an item in a locked collection would call for unlocking it, so this stops before the
  // attempt.
  if (secret_collection_get_locked(collection.get())) {
    return base::Fail(Denied(op, "the default collection is locked"));
  }
  // Reached only when the search found nothing. The attributes are the ones searched for, so the
  // next operation finds this item again.
  Owned<SecretItem> item(secret_item_create_sync(collection.get(), VaultSchema(),
                                                 opened->attrs.get(), Service.c_str(), value.get(),
                                                 SECRET_ITEM_CREATE_NONE, nullptr, &raw));
  if (!item) return base::Fail(Failure(op, raw));
  return {};
}

base::Status Keychain::Delete() {
  constexpr std::string_view op = "delete";
  auto opened = OpenItems(op, Bus, Service, Account);
  if (!opened) return base::Fail(opened.error());
  const Found& found = opened->found;
  // Goes through every match, not just the first unlocked one. With no match the loop does not run
  // and the result is success.
  for (GList* l = found.items.get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) return base::Fail(Denied(op, "the item is locked"));
    GError* raw = nullptr;
    if (!secret_item_delete_sync(item, nullptr, &raw)) {
      // Someone else removed the item after the search. The goal is already met, so the loop moves
      // on to the next match.
      if (raw && raw->domain == SECRET_ERROR && raw->code == SECRET_ERROR_NO_SUCH_OBJECT) {
        g_error_free(raw);
        continue;
      }
      return base::Fail(Failure(op, raw));
    }
  }
  return {};
}

}  // namespace skeldrin::vault
