#include "platform/linux/secret_service_key.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace tovik::platform {
namespace {

// Owners of GLib's reference-counted and allocated things.
struct Unref {
  void operator()(gpointer object) const { if (object) g_object_unref(object); }
};
template <class T>
using Obj = std::unique_ptr<T, Unref>;
struct ErrorFree {
  void operator()(GError* error) const { if (error) g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;
struct ItemsFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemsFree>;
struct HashFree {
  void operator()(GHashTable* table) const { if (table) g_hash_table_unref(table); }
};
struct ValueFree {
  void operator()(SecretValue* value) const { if (value) secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueFree>;
struct TextFree {
  void operator()(gchar* text) const { g_free(text); }
};

// Every failure of the keyring tells the user what to do about it: a keyring that refuses or
// hangs is nearly always one that waits to be unlocked.
constexpr const char* kAdvice = ": unlock the keyring and save again";
constexpr const char* kLockedText = "the keyring is locked: unlock the keyring and save again";
// Only a prompt can make a collection, and we never raise one the user did not ask for.
constexpr const char* kNoCollectionText = "the keyring has no default collection";
// How long an operation that we cancelled may take to end before it is left behind.
constexpr gint64 kGraceMicros = 1'000'000;

// The session bus and the Secret Service on it, for one operation.
struct Link {
  Obj<GDBusConnection> connection;
  Obj<SecretService> service;
};

KeyRead failed(std::string text) { return {KeyRead::State::Failed, std::nullopt, std::move(text)}; }
KeyRead no_service(std::string text) { return {KeyRead::State::NoService, std::nullopt, std::move(text)}; }

// Runs asynchronous GLib operations one after another on a main context of its own, pushed as
// the calling thread's default, until each ends or the shared deadline passes.
class Session {
 public:
  explicit Session(int timeout_ms)
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        deadline_(g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000),
        timeout_ms_(timeout_ms) {
    g_main_context_push_thread_default(context_);
    // Wakes the loop now and then, so that the deadline is seen while nothing else happens.
    ticker_ = g_timeout_source_new(50);
    g_source_set_callback(ticker_, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(ticker_, context_);
  }
  ~Session() {
    g_cancellable_cancel(cancellable_);
    // What the released objects left queued here (their subscriptions' clean-up) runs now,
    // while the context is still ours; a bounded number of rounds.
    for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_source_destroy(ticker_);
    g_source_unref(ticker_);
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool timed_out() const { return timed_out_; }
  std::string timeout_text() const {
    return "the keyring did not answer within " + std::to_string(timeout_ms_ / 1000) + " seconds" + kAdvice;
  }

  // Starts one operation with our callback and waits for its result; none when it had to be
  // left behind after the deadline (it then finishes, or not, on its own).
  Obj<GAsyncResult> run(const std::function<void(GAsyncReadyCallback, gpointer)>& start) {
    auto* pending = new Pending;
    start(&Session::done, pending);
    while (!pending->result) {
      const gint64 now = g_get_monotonic_time();
      if (!timed_out_ && now >= deadline_) {
        timed_out_ = true;
        g_cancellable_cancel(cancellable_);
      }
      if (timed_out_ && now >= deadline_ + kGraceMicros) {
        pending->abandoned = true;  // the callback, should it ever run, frees it
        return nullptr;
      }
      g_main_context_iteration(context_, TRUE);
    }
    Obj<GAsyncResult> result(pending->result);
    delete pending;
    return result;
  }

 private:
  struct Pending {
    GAsyncResult* result = nullptr;
    bool abandoned = false;
  };
  static void done(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (pending->abandoned) {
      delete pending;
      return;
    }
    pending->result = G_ASYNC_RESULT(g_object_ref(result));
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* ticker_ = nullptr;
  gint64 deadline_;
  int timeout_ms_;
  bool timed_out_ = false;
};

bool means_no_service(const GError* error) {
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      return true;
    default:
      return false;
  }
}

// What a failed call of the keyring means for the key. `what` names the step that failed.
KeyRead failure(const Session& session, const GError* error, const char* what = "the keyring failed") {
  if (session.timed_out() || error == nullptr) return failed(session.timeout_text());
  if (means_no_service(error)) return no_service(std::string("no keyring answers: ") + error->message);
  std::unique_ptr<gchar, TextFree> remote(g_dbus_error_get_remote_error(error));
  const std::string name = remote ? remote.get() : "";
  if (name == "org.freedesktop.Secret.Error.IsLocked") return failed(kLockedText);
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
    return failed(std::string("the keyring refused the request (") + error->message + ")" + kAdvice);
  }
  return failed(std::string(what) + " (" + error->message + ")" + kAdvice);
}

class SecretServiceKeyStore final : public KeyStore {
 public:
  explicit SecretServiceKeyStore(SecretServiceOptions options)
      : options_(std::move(options)), schema_name_(options_.application_id + ".CredentialKey") {
    schema_.name = schema_name_.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  KeyRead read() override {
    Session session(options_.timeout_ms);
    Link link;
    if (KeyRead problem = open(session, link); problem.state != KeyRead::State::Found) return problem;
    SecretService* service = link.service.get();
    auto attributes = attribute_table();
    Obj<GAsyncResult> result = session.run([&](GAsyncReadyCallback done, gpointer data) {
      // No unlock: a prompt would outlive our deadline. Locked items come back as locked.
      secret_service_search(service, &schema_, attributes.get(),
                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                            session.cancellable(), done, data);
    });
    if (!result) return failed(session.timeout_text());
    GError* raw = nullptr;
    Items items(secret_service_search_finish(service, result.get(), &raw));
    Error error(raw);
    if (error) return failure(session, error.get());

    bool locked = false;
    bool damaged = false;
    for (GList* it = items.get(); it != nullptr; it = it->next) {
      auto* item = static_cast<SecretItem*>(it->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      Value value(secret_item_get_secret(item));
      const gchar* text = value ? secret_value_get_text(value.get()) : nullptr;
      if (auto key = text ? SecretKey::from_text(text) : std::nullopt) {
        return {KeyRead::State::Found, std::move(key), {}};
      }
      damaged = true;
    }
    // A locked item may be the key: that is no "not found".
    if (locked) return failed(kLockedText);
    if (damaged) return {KeyRead::State::Damaged, std::nullopt, "the keyring holds a damaged credential key"};
    return room_for_a_key(session, service);
  }

  std::expected<void, std::string> write(const SecretKey& key) override {
    Session session(options_.timeout_ms);
    Link link;
    if (KeyRead problem = open(session, link); problem.state != KeyRead::State::Found) {
      return std::unexpected(problem.text);
    }
    SecretService* service = link.service.get();
    Obj<GAsyncResult> result = session.run([&](GAsyncReadyCallback done, gpointer data) {
      secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                  session.cancellable(), done, data);
    });
    if (!result) return std::unexpected(session.timeout_text());
    GError* raw = nullptr;
    Obj<SecretCollection> collection(secret_collection_for_alias_finish(result.get(), &raw));
    Error error(raw);
    if (error) return std::unexpected(failure(session, error.get()).text);
    // Seen by the read just before, unless the collection went meanwhile: the next save then
    // keeps the key in the file.
    if (!collection) return std::unexpected(std::string(kNoCollectionText) + ": save again");
    // Storing into a locked collection would raise an unlock prompt that our deadline cuts off.
    if (secret_collection_get_locked(collection.get())) return std::unexpected(std::string(kLockedText));

    auto attributes = attribute_table();
    const std::string text = key.text();
    Value value(secret_value_new(text.c_str(), -1, "text/plain"));
    result = session.run([&](GAsyncReadyCallback done, gpointer data) {
      secret_item_create(collection.get(), &schema_, attributes.get(), options_.label.c_str(), value.get(),
                         SECRET_ITEM_CREATE_REPLACE, session.cancellable(), done, data);
    });
    if (!result) return std::unexpected(session.timeout_text());
    Obj<SecretItem> item(secret_item_create_finish(result.get(), &raw));
    error.reset(raw);
    if (error || !item) return std::unexpected(failure(session, error.get(), "the keyring did not store the key").text);
    return {};
  }

  std::expected<void, std::string> remove() override {
    Session session(options_.timeout_ms);
    Link link;
    if (KeyRead problem = open(session, link); problem.state != KeyRead::State::Found) {
      if (problem.state == KeyRead::State::NoService) return {};
      return std::unexpected(problem.text);
    }
    SecretService* service = link.service.get();
    auto attributes = attribute_table();
    Obj<GAsyncResult> result = session.run([&](GAsyncReadyCallback done, gpointer data) {
      secret_service_clear(service, &schema_, attributes.get(), session.cancellable(), done, data);
    });
    if (!result) return std::unexpected(session.timeout_text());
    GError* raw = nullptr;
    secret_service_clear_finish(service, result.get(), &raw);
    Error error(raw);
    if (error) return std::unexpected(failure(session, error.get()).text);
    return {};
  }

 private:
  std::unique_ptr<GHashTable, HashFree> attribute_table() const {
    std::unique_ptr<GHashTable, HashFree> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("application"),
                        const_cast<char*>(options_.application_id.c_str()));
    return table;
  }

  // The answer of a keyring that holds no key: whether a new one could be kept there, in the
  // collection of the `default` alias. A failure of this look-up still means "not found": the
  // search answered, and the write will say what goes wrong.
  static KeyRead room_for_a_key(Session& session, SecretService* service) {
    const KeyRead not_found{KeyRead::State::NotFound, std::nullopt, {}};
    Obj<GAsyncResult> result = session.run([&](GAsyncReadyCallback done, gpointer data) {
      secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                  session.cancellable(), done, data);
    });
    if (!result) return failed(session.timeout_text());
    GError* raw = nullptr;
    Obj<SecretCollection> collection(secret_collection_for_alias_finish(result.get(), &raw));
    Error error(raw);
    if (error) return session.timed_out() ? failed(session.timeout_text()) : not_found;
    if (!collection) return {KeyRead::State::NoRoom, std::nullopt, kNoCollectionText};
    return not_found;
  }

  // Connects to the session bus and opens a session with the Secret Service: the check that
  // one answers. Found means it did.
  KeyRead open(Session& session, Link& link) {
    // The session bus as every D-Bus client finds it, but never started on demand (GLib would
    // run dbus-launch for a process that has none).
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    const bool bus_socket =
        runtime && *runtime && std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
    if (!(address && *address) && !bus_socket) return no_service("there is no session bus");

    Obj<GAsyncResult> result = session.run([&](GAsyncReadyCallback done, gpointer data) {
      g_bus_get(G_BUS_TYPE_SESSION, session.cancellable(), done, data);
    });
    if (!result) return failed(session.timeout_text());
    GError* raw = nullptr;
    link.connection.reset(g_bus_get_finish(result.get(), &raw));
    Error error(raw);
    if (error) {
      if (session.timed_out()) return failed(session.timeout_text());
      return no_service(std::string("the session bus does not answer: ") + error->message);
    }
    // GLib ends a process whose shared bus connection closes; a keyring that goes with its
    // bus must not take the program along.
    g_dbus_connection_set_exit_on_close(link.connection.get(), FALSE);

    // A service object of our own for each operation: nothing learnt about the keyring, a
    // failure least of all, outlives the call.
    result = session.run([&](GAsyncReadyCallback done, gpointer data) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, session.cancellable(), done,
                          data);
    });
    if (!result) return failed(session.timeout_text());
    link.service.reset(secret_service_open_finish(result.get(), &raw));
    error.reset(raw);
    if (error || !link.service) return failure(session, error.get());
    return {KeyRead::State::Found, std::nullopt, {}};
  }

  SecretServiceOptions options_;
  std::string schema_name_;
  SecretSchema schema_{};
};

}  // namespace

std::unique_ptr<KeyStore> make_secret_service_key_store(SecretServiceOptions options) {
  return std::make_unique<SecretServiceKeyStore>(std::move(options));
}

}  // namespace tovik::platform
