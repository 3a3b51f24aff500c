#include "platform/secret_store.h"

#include <libsecret/secret.h>

namespace varnock {

namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.varnock.Desktop";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "entry";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

constexpr const char* TOKEN_LABEL = "Varnock device token";

// Filled in by the completion callback of one asynchronous call. Lives on the heap so that a call
// abandoned after its time-out can still complete into it later without touching freed memory.
struct Pending {
  GAsyncResult* result = nullptr;
  bool done = false;
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->result = G_ASYNC_RESULT(g_object_ref(result));
  pending->done = true;
}

gboolean on_deadline(gpointer data) {
  g_cancellable_cancel(G_CANCELLABLE(data));
  return G_SOURCE_REMOVE;
}

gboolean on_give_up(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

}  // namespace

struct LibsecretStore::Impl {
  std::string entry;
  std::chrono::milliseconds timeout;
  // A private main context: the calls complete on it, so waiting for them neither runs nor
  // depends on the caller's own event loop.
  GMainContext* context = g_main_context_new();

  ~Impl() { g_main_context_unref(context); }

  std::string timeout_text() const {
    const auto ms = timeout.count();
    const std::string amount =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
    return "The secret store (Secret Service) did not answer within " + amount +
           "; the device token was not read or changed.";
  }

  std::string error_text(const GError* error, GCancellable* cancellable) const {
    if (g_cancellable_is_cancelled(cancellable)) return timeout_text();
    return std::string("The secret store (Secret Service) is not available: ") +
           (error && error->message ? error->message : "unknown error") +
           ". The device token is kept only there, never in a file.";
  }

  // Starts one asynchronous call and runs the private context until it completes. At the deadline
  // the call is cancelled; should it still not complete shortly after, it is abandoned. Returns the
  // result (owned by the caller) or null when abandoned.
  template <class Start>
  GAsyncResult* run(GCancellable* cancellable, gint64 deadline_us, Start start) {
    auto* pending = new Pending;
    bool given_up = false;
    g_main_context_push_thread_default(context);
    start(on_ready, pending);

    const gint64 now = g_get_monotonic_time();
    const guint until_deadline = deadline_us > now ? static_cast<guint>((deadline_us - now) / 1000) : 0;
    GSource* deadline = g_timeout_source_new(until_deadline);
    g_source_set_callback(deadline, on_deadline, cancellable, nullptr);
    g_source_attach(deadline, context);
    GSource* give_up = g_timeout_source_new(until_deadline + 1000);
    g_source_set_callback(give_up, on_give_up, &given_up, nullptr);
    g_source_attach(give_up, context);

    while (!pending->done && !given_up) g_main_context_iteration(context, TRUE);

    g_source_destroy(deadline);
    g_source_unref(deadline);
    g_source_destroy(give_up);
    g_source_unref(give_up);
    g_main_context_pop_thread_default(context);

    if (!pending->done) return nullptr;  // pending stays allocated for the late completion
    GAsyncResult* result = pending->result;
    delete pending;
    return result;
  }

  // The shared service object (libsecret keeps one per process), or null with *error set.
  SecretService* service(GCancellable* cancellable, gint64 deadline_us, std::string* error) {
    GAsyncResult* result = run(cancellable, deadline_us, [&](GAsyncReadyCallback cb, gpointer data) {
      secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, cb, data);
    });
    if (!result) {
      *error = timeout_text();
      return nullptr;
    }
    ErrorHolder failure;
    SecretService* svc = secret_service_get_finish(result, &failure.error);
    g_object_unref(result);
    if (!svc) *error = error_text(failure.error, cancellable);
    return svc;
  }

  gint64 deadline() const { return g_get_monotonic_time() + static_cast<gint64>(timeout.count()) * 1000; }

  GHashTable* attributes() const {
    return secret_attributes_build(token_schema(), "entry", entry.c_str(), nullptr);
  }
};

LibsecretStore::LibsecretStore(std::string entry, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->entry = std::move(entry);
  impl_->timeout = timeout;
}

LibsecretStore::~LibsecretStore() = default;

SecretLookup LibsecretStore::get_device_token() {
  SecretLookup out;
  GCancellable* cancellable = g_cancellable_new();
  const gint64 deadline = impl_->deadline();
  SecretService* svc = impl_->service(cancellable, deadline, &out.error);
  if (svc) {
    GHashTable* attrs = impl_->attributes();
    // No unlock flag: a locked keyring is reported rather than answered with a prompt nobody sees.
    GAsyncResult* result = impl_->run(cancellable, deadline, [&](GAsyncReadyCallback cb, gpointer data) {
      secret_service_search(svc, token_schema(), attrs, SECRET_SEARCH_LOAD_SECRETS, cancellable, cb, data);
    });
    if (!result) {
      out.error = impl_->timeout_text();
    } else {
      ErrorHolder failure;
      GList* items = secret_service_search_finish(svc, result, &failure.error);
      g_object_unref(result);
      // An empty answer is only "no entry" when there is no error beside it.
      if (failure.error) {
        out.error = impl_->error_text(failure.error, cancellable);
      } else if (items) {
        auto* item = SECRET_ITEM(items->data);
        SecretValue* value = nullptr;
        if (secret_item_get_locked(item)) {
          out.error = "The keyring that holds the device token is locked; unlock it and try again.";
        } else if (!(value = secret_item_get_secret(item))) {
          out.error = "The secret store (Secret Service) did not hand out the device token.";
        } else {
          gsize length = 0;
          const gchar* bytes = secret_value_get(value, &length);
          out.value = std::string(bytes, length);
          secret_value_unref(value);
        }
      }
      g_list_free_full(items, g_object_unref);
    }
    g_hash_table_unref(attrs);
    g_object_unref(svc);
  }
  g_object_unref(cancellable);
  return out;
}

SecretStatus LibsecretStore::set_device_token(const std::string& token) {
  SecretStatus out;
  GCancellable* cancellable = g_cancellable_new();
  const gint64 deadline = impl_->deadline();
  SecretService* svc = impl_->service(cancellable, deadline, &out.error);
  if (svc) {
    GHashTable* attrs = impl_->attributes();
    SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
    GAsyncResult* result = impl_->run(cancellable, deadline, [&](GAsyncReadyCallback cb, gpointer data) {
      secret_service_store(svc, token_schema(), attrs, SECRET_COLLECTION_DEFAULT, TOKEN_LABEL, value,
                           cancellable, cb, data);
    });
    if (!result) {
      out.error = impl_->timeout_text();
    } else {
      ErrorHolder failure;
      if (!secret_service_store_finish(svc, result, &failure.error))
        out.error = impl_->error_text(failure.error, cancellable);
      g_object_unref(result);
    }
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    g_object_unref(svc);
  }
  g_object_unref(cancellable);
  return out;
}

SecretStatus LibsecretStore::remove_device_token() {
  SecretStatus out;
  GCancellable* cancellable = g_cancellable_new();
  const gint64 deadline = impl_->deadline();
  SecretService* svc = impl_->service(cancellable, deadline, &out.error);
  if (svc) {
    GHashTable* attrs = impl_->attributes();
    GAsyncResult* result = impl_->run(cancellable, deadline, [&](GAsyncReadyCallback cb, gpointer data) {
      secret_service_clear(svc, token_schema(), attrs, cancellable, cb, data);
    });
    if (!result) {
      out.error = impl_->timeout_text();
    } else {
      // FALSE without an error means there was nothing to remove.
      ErrorHolder failure;
      secret_service_clear_finish(svc, result, &failure.error);
      if (failure.error) out.error = impl_->error_text(failure.error, cancellable);
      g_object_unref(result);
    }
    g_hash_table_unref(attrs);
    g_object_unref(svc);
  }
  g_object_unref(cancellable);
  return out;
}

std::unique_ptr<SecretStore> make_platform_secret_store() {
  return std::make_unique<LibsecretStore>();
}

}  // namespace varnock
