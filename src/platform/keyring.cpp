#include "platform/keyring.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <functional>
#include <optional>

namespace morvane::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// After a cancel, how long the call may take to wind down before it is
// abandoned (a service that ignores the cancel must not hold the caller).
constexpr std::chrono::milliseconds CANCEL_GRACE{500};

const SecretSchema* item_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = LibsecretKeyring::ITEM_SCHEMA_NAME;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The attribute table of one item; it borrows the strings.
class Attributes {
 public:
  Attributes(const std::string& service, const std::string& key)
      : _table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(_table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(_table, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  }
  ~Attributes() { g_hash_table_unref(_table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return _table; }

 private:
  GHashTable* _table;
};

struct PendingCall {
  GAsyncResult* result = nullptr;
};

void on_call_ready(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<PendingCall*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean wake_up(gpointer) { return G_SOURCE_REMOVE; }

using StartFn = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

struct BoundedResult {
  GAsyncResult* result = nullptr;  // owned; nullptr when the call was abandoned
  bool cancelled = false;          // the deadline passed and the call was cancelled
};

// Runs one asynchronous libsecret call on a private main context of this
// thread, the way libsecret's own blocking calls do, but with a deadline: at
// the deadline the call is cancelled, and one that still does not finish is
// abandoned (its few bytes leak; the caller is never held).
BoundedResult run_bounded(const StartFn& start, std::chrono::milliseconds timeout) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GCancellable* cancellable = g_cancellable_new();
  auto* call = new PendingCall;
  start(cancellable, on_call_ready, call);

  BoundedResult out;
  auto deadline = SteadyClock::now() + timeout;
  while (!call->result) {
    auto now = SteadyClock::now();
    if (now >= deadline) {
      if (out.cancelled) break;
      out.cancelled = true;
      g_cancellable_cancel(cancellable);
      deadline = now + CANCEL_GRACE;
      continue;
    }
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    GSource* timer = g_timeout_source_new(static_cast<guint>(wait_ms));
    g_source_set_callback(timer, wake_up, nullptr, nullptr);
    g_source_attach(timer, ctx);
    g_main_context_iteration(ctx, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  out.result = call->result;
  if (out.result) delete call;  // else the abandoned call still points at it
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  g_object_unref(cancellable);
  return out;
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  return "keyring did not answer within " + std::to_string(timeout.count()) + " ms";
}

// The cause of a failed call: the deadline when it was cancelled (only our
// deadlines cancel; a call that joined a bus connection cancelled by an
// earlier call's deadline reports the cancel too), else the service's own text.
std::string failure_text(const BoundedResult& call, GError* error, std::chrono::milliseconds timeout) {
  if ((call.cancelled && !error) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return timeout_text(timeout);
  return error && error->message ? error->message : "unknown keyring error";
}

const char* NO_BUS_TEXT = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";

bool session_bus_set() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address;
}

// One keyring call, one at a time per keyring object: nothing (with `error`)
// when there is no bus or the call had to be abandoned.
std::optional<BoundedResult> call_keyring(std::mutex& serial, std::chrono::milliseconds timeout, const StartFn& start,
                                          std::string& error) {
  if (!session_bus_set()) {
    error = NO_BUS_TEXT;
    return std::nullopt;
  }
  std::lock_guard<std::mutex> g(serial);
  BoundedResult call = run_bounded(start, timeout);
  if (!call.result) {
    error = timeout_text(timeout);
    return std::nullopt;
  }
  return call;
}

}  // namespace

LibsecretKeyring::LibsecretKeyring(std::chrono::milliseconds timeout) : _timeout(timeout) {}

bool LibsecretKeyring::session_bus_configured() { return session_bus_set(); }

KeyringStatus LibsecretKeyring::store(const std::string& service, const std::string& key, const std::string& value,
                                      std::string& error) {
  if (value.find('\0') != std::string::npos) {
    error = "secret contains a NUL character";
    return KeyringStatus::failed;
  }
  Attributes attrs(service, key);
  std::string label = service + ": " + key;
  auto call = call_keyring(
      _call_mutex, _timeout,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_storev(item_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                               c, cb, data);
      },
      error);
  if (!call) return KeyringStatus::failed;
  GError* err = nullptr;
  gboolean ok = secret_password_store_finish(call->result, &err);
  g_object_unref(call->result);
  KeyringStatus status = KeyringStatus::ok;
  if (!ok || err) {
    error = failure_text(*call, err, _timeout);
    status = KeyringStatus::failed;
  }
  if (err) g_error_free(err);
  return status;
}

KeyringLookup LibsecretKeyring::lookup(const std::string& service, const std::string& key) {
  KeyringLookup out;
  Attributes attrs(service, key);
  auto call = call_keyring(
      _call_mutex, _timeout,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_lookupv(item_schema(), attrs.get(), c, cb, data);
      },
      out.error);
  if (!call) return out;
  GError* err = nullptr;
  gchar* password = secret_password_lookup_finish(call->result, &err);
  g_object_unref(call->result);
  if (err) {
    out.error = failure_text(*call, err, _timeout);
    g_error_free(err);
  } else if (!password) {
    out.status = KeyringStatus::not_found;
  } else {
    out.status = KeyringStatus::ok;
    out.value = password;
  }
  if (password) secret_password_free(password);  // wipes the copy
  return out;
}

KeyringStatus LibsecretKeyring::remove(const std::string& service, const std::string& key, std::string& error) {
  Attributes attrs(service, key);
  auto call = call_keyring(
      _call_mutex, _timeout,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_clearv(item_schema(), attrs.get(), c, cb, data);
      },
      error);
  if (!call) return KeyringStatus::failed;
  GError* err = nullptr;
  gboolean removed = secret_password_clear_finish(call->result, &err);
  g_object_unref(call->result);
  KeyringStatus status = removed ? KeyringStatus::ok : KeyringStatus::not_found;
  if (err) {
    error = failure_text(*call, err, _timeout);
    status = KeyringStatus::failed;
    g_error_free(err);
  }
  return status;
}

}  // namespace morvane::platform
