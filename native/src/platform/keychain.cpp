#include "platform/keychain.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/utf8.hpp"

#if __has_include(<libsecret/secret.h>)
#include <libsecret/secret.h>
#define VORNE_HAVE_LIBSECRET 1
#endif

namespace keychain {
namespace {

Error no_access(std::string reason) {
  return {ErrorKind::NoStorageAccess, "Couldn't access platform secure storage: " + reason};
}
Error platform_failure(std::string reason) {
  return {ErrorKind::PlatformFailure, "Platform secure storage failure: " + reason};
}
Error no_entry() { return {ErrorKind::NoEntry, "No matching entry found in secure storage"}; }

std::string timeout_reason() {
  return "the Secret Service did not answer within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(CALL_LIMIT).count()) + " seconds";
}

// D-Bus strings must be UTF-8 without NUL, so such names can never be stored.
std::optional<Error> check_name(const char* what, const std::string& value) {
  if (!utf8::is_valid(value))
    return Error{ErrorKind::Invalid, std::string("Attribute ") + what + " is invalid: it is not UTF-8 text"};
  if (value.find('\0') != std::string::npos)
    return Error{ErrorKind::Invalid, std::string("Attribute ") + what + " is invalid: it contains a NUL character"};
  return std::nullopt;
}

}  // namespace
}  // namespace keychain

#ifdef VORNE_HAVE_LIBSECRET

namespace keychain {
namespace {

using Clock = std::chrono::steady_clock;

// One call to the Secret Service, run on the worker thread.
struct Job {
  std::function<void(GCancellable*)> run;
  GCancellable* cancellable = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  ~Job() { g_object_unref(cancellable); }
};

// A single thread runs the calls in order. Its caller waits with a deadline and, when the
// deadline passes, cancels the call and leaves; a call that is still stuck after being given
// up makes every new call fail at once rather than queue behind it.
class Worker {
 public:
  bool submit(std::shared_ptr<Job> job) {
    std::lock_guard lk(m_);
    if (current_) {
      std::lock_guard jl(current_->m);
      if (current_->abandoned) return false;
    }
    queue_.push_back(std::move(job));
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
    return true;
  }

 private:
  void loop() {
    // A context of our own, so that nothing of these calls is ever dispatched on the
    // application's main loop; drained after every call.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        std::lock_guard jl(job->m);
        if (job->abandoned) continue;
        current_ = job;
      }
      job->run(job->cancellable);
      while (g_main_context_iteration(ctx, FALSE)) {
      }
      {
        std::lock_guard lk(m_);
        current_.reset();
      }
      {
        std::lock_guard jl(job->m);
        job->done = true;
      }
      job->cv.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::shared_ptr<Job> current_;
  bool started_ = false;
};

Worker& worker() {
  static auto* w = new Worker;  // never destroyed: its detached thread may outlive static teardown
  return *w;
}

template <class R>
KResult<R> bounded(std::function<KResult<R>(GCancellable*)> fn) {
  auto slot = std::make_shared<std::optional<KResult<R>>>();
  auto job = std::make_shared<Job>();
  job->run = [fn = std::move(fn), slot](GCancellable* c) { *slot = fn(c); };
  if (!worker().submit(job)) return std::unexpected(no_access(timeout_reason()));
  std::unique_lock lk(job->m);
  if (!job->cv.wait_until(lk, Clock::now() + CALL_LIMIT, [&] { return job->done; })) {
    job->abandoned = true;
    lk.unlock();
    g_cancellable_cancel(job->cancellable);
    return std::unexpected(no_access(timeout_reason()));
  }
  return std::move(**slot);
}

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

struct ErrorBox {
  GError* e = nullptr;
  ~ErrorBox() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
  std::string reason() {
    if (!e) return "unknown error";
    if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
    return e->message ? e->message : "unknown error";
  }
  bool cancelled() const { return e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED); }
};

// An error while reaching the service: the store cannot be accessed.
Error access_error(ErrorBox& err) { return no_access(err.cancelled() ? timeout_reason() : err.reason()); }

// An error during an operation: locks, a vanished bus or service mean no access; anything
// else is the store failing.
Error op_error(ErrorBox& err) {
  GError* e = err.e;
  if (err.cancelled()) return no_access(timeout_reason());
  if (e && (e->domain == G_DBUS_ERROR || g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
            g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
            g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED)))
    return no_access(err.reason());
  return platform_failure(err.reason());
}

// The session bus and a Secret Service proxy with an open session on it. The bus connection
// is the process-wide one, which by default ends the process when the bus goes away; that is
// switched off, since losing the keyring must never end the application.
struct Service {
  Ref<GDBusConnection> bus;
  Ref<SecretService> service;
};

// With no session bus address in sight (none in the environment, no socket in the runtime
// directory), GLib looks for a bus by running `dbus-launch`, forking this whole process, and it
// does so again whenever the last reference to the bus it found is gone: a window that reads a
// key twice a second forked twice a second. A bus found that way is kept for the process's
// life (until it closes), and a failure to find one is kept for a while and given back at once.
constexpr auto AUTOLAUNCH_RETRY = std::chrono::seconds(30);

bool no_known_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return false;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  return !run || !*run || ::stat((std::string(run) + "/bus").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode);
}

std::mutex autolaunch_mutex;
GDBusConnection* autolaunched = nullptr;  // one reference, never given back while open
std::optional<std::pair<Clock::time_point, Error>> autolaunch_failed;

KResult<std::shared_ptr<Service>> connect(GCancellable* c) {
  ErrorBox err;
  auto out = std::make_shared<Service>();
  const bool autolaunch = no_known_bus();
  if (autolaunch) {
    std::lock_guard lock(autolaunch_mutex);
    if (autolaunch_failed && Clock::now() - autolaunch_failed->first < AUTOLAUNCH_RETRY)
      return std::unexpected(autolaunch_failed->second);
    if (autolaunched && g_dbus_connection_is_closed(autolaunched)) {
      g_object_unref(autolaunched);
      autolaunched = nullptr;
    }
  }
  out->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, c, err.out()));
  if (autolaunch) {
    std::lock_guard lock(autolaunch_mutex);
    if (!out->bus && !err.cancelled()) autolaunch_failed.emplace(Clock::now(), access_error(err));
    if (out->bus && autolaunched != out->bus.get()) {
      if (autolaunched) g_object_unref(autolaunched);
      autolaunched = G_DBUS_CONNECTION(g_object_ref(out->bus.get()));
    }
  }
  if (!out->bus) return std::unexpected(access_error(err));
  g_dbus_connection_set_exit_on_close(out->bus.get(), FALSE);
  // A fresh proxy every time (not libsecret's cached one), so nothing outlives the call.
  out->service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, err.out()));
  if (!out->service) return std::unexpected(access_error(err));
  return out;
}

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
  guint size() const { return g_list_length(list); }
  SecretItem* first() const { return static_cast<SecretItem*>(list->data); }
};

Error ambiguous(const ItemList& items) {
  std::string text = "Entry is matched by " + std::to_string(items.size()) + " credentials: [";
  bool first = true;
  for (GList* l = items.list; l; l = l->next) {
    if (!first) text += ", ";
    first = false;
    text += g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
  }
  return {ErrorKind::Ambiguous, text + "]"};
}

// Every item of every keyring whose attributes include exactly this service and account,
// locked ones included and without unlocking anything.
KResult<void> search(Service& s, const std::string& service, const std::string& account, bool load,
                     GCancellable* c, ItemList& out) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  ErrorBox err;
  auto flags = SecretSearchFlags(SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_LOAD_SECRETS : 0));
  out.list = secret_service_search_sync(s.service.get(), nullptr, attrs, flags, c, err.out());
  g_hash_table_unref(attrs);
  if (err.e) return std::unexpected(op_error(err));
  return {};
}

Error locked() { return no_access("the keyring that holds the entry is locked"); }

}  // namespace

KResult<Entry> Entry::open(std::string service, std::string account) {
  if (auto bad = check_name("service", service)) return std::unexpected(*bad);
  if (auto bad = check_name("account", account)) return std::unexpected(*bad);
  auto reached = bounded<void>([](GCancellable* c) -> KResult<void> {
    auto s = connect(c);
    if (!s) return std::unexpected(s.error());
    return {};
  });
  if (!reached) return std::unexpected(reached.error());
  return Entry(std::move(service), std::move(account));
}

KResult<std::string> Entry::read() const {
  return bounded<std::string>([service = service_, account = account_](GCancellable* c) -> KResult<std::string> {
    auto s = connect(c);
    if (!s) return std::unexpected(s.error());
    ItemList items;
    if (auto r = search(**s, service, account, true, c, items); !r) return std::unexpected(r.error());
    if (items.size() == 0) return std::unexpected(no_entry());
    if (items.size() > 1) return std::unexpected(ambiguous(items));
    SecretItem* item = items.first();
    if (secret_item_get_locked(item)) return std::unexpected(locked());
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
      ErrorBox err;
      if (!secret_item_load_secret_sync(item, c, err.out())) return std::unexpected(op_error(err));
      value = secret_item_get_secret(item);
      if (!value) return std::unexpected(platform_failure("the entry's secret could not be loaded"));
    }
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::string text(bytes ? bytes : "", bytes ? len : 0);
    secret_value_unref(value);
    if (!utf8::is_valid(text)) return std::unexpected(Error{ErrorKind::BadEncoding, "Data is not UTF-8 encoded"});
    return text;
  });
}

KResult<void> Entry::write(std::string_view secret) const {
  return bounded<void>([service = service_, account = account_,
                        secret = std::string(secret)](GCancellable* c) -> KResult<void> {
    auto s = connect(c);
    if (!s) return std::unexpected(s.error());
    ItemList items;
    if (auto r = search(**s, service, account, false, c, items); !r) return std::unexpected(r.error());
    if (items.size() > 1) return std::unexpected(ambiguous(items));
    SecretValue* value = secret_value_new(secret.data(), gssize(secret.size()), "text/plain");
    ErrorBox err;
    bool ok = false;
    if (items.size() == 1) {
      if (secret_item_get_locked(items.first())) {
        secret_value_unref(value);
        return std::unexpected(locked());
      }
      ok = secret_item_set_secret_sync(items.first(), value, c, err.out());
    } else {
      Ref<SecretCollection> keyring(
          secret_collection_for_alias_sync((*s)->service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c,
                                           err.out()));
      if (!keyring) {
        secret_value_unref(value);
        if (err.e) return std::unexpected(op_error(err));
        return std::unexpected(no_access("there is no default keyring"));
      }
      if (secret_collection_get_locked(keyring.get())) {
        secret_value_unref(value);
        return std::unexpected(no_access("the default keyring is locked"));
      }
      // Only the two attributes, so other Secret Service clients find the entry by them.
      GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
      g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
      g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
      std::string label = account + " (" + service + ")";
      Ref<SecretItem> item(secret_item_create_sync(keyring.get(), nullptr, attrs, label.c_str(), value,
                                                   SECRET_ITEM_CREATE_NONE, c, err.out()));
      g_hash_table_unref(attrs);
      ok = item != nullptr;
    }
    secret_value_unref(value);
    if (!ok) return std::unexpected(op_error(err));
    return {};
  });
}

KResult<void> Entry::remove() const {
  return bounded<void>([service = service_, account = account_](GCancellable* c) -> KResult<void> {
    auto s = connect(c);
    if (!s) return std::unexpected(s.error());
    ItemList items;
    if (auto r = search(**s, service, account, false, c, items); !r) return std::unexpected(r.error());
    if (items.size() == 0) return std::unexpected(no_entry());
    if (items.size() > 1) return std::unexpected(ambiguous(items));
    if (secret_item_get_locked(items.first())) return std::unexpected(locked());
    ErrorBox err;
    if (!secret_item_delete_sync(items.first(), c, err.out())) return std::unexpected(op_error(err));
    return {};
  });
}

}  // namespace keychain

#else  // no libsecret in this build

namespace keychain {

KResult<Entry> Entry::open(std::string service, std::string account) {
  if (auto bad = check_name("service", service)) return std::unexpected(*bad);
  if (auto bad = check_name("account", account)) return std::unexpected(*bad);
  return std::unexpected(no_access("this build has no Secret Service support"));
}
KResult<std::string> Entry::read() const { return std::unexpected(no_access("this build has no Secret Service support")); }
KResult<void> Entry::write(std::string_view) const {
  return std::unexpected(no_access("this build has no Secret Service support"));
}
KResult<void> Entry::remove() const { return std::unexpected(no_access("this build has no Secret Service support")); }

}  // namespace keychain

#endif
