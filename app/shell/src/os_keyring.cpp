#include "app/shell/src/os_keyring.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvro_shell {

namespace {

using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::SecretString;
using kelvro_base::Status;
using kelvro_brokers::KeyringError;

// Items are matched on their attributes only, so that an item put in by hand
// with secret-tool under the same service and account is found too.
const SecretSchema* schema() {
  static const SecretSchema s = {kSecretSchemaName,
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Owns a GError.
struct Error {
  GError* e = nullptr;
  ~Error() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
};

// Cancels the call it guards when the time runs out, so that a keychain
// waiting on a prompt cannot hold the caller forever.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard<std::mutex> lock(mu_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

// True when the error says the keychain could not be reached at all (no
// session bus, no Secret Service on it, no answer) rather than that it
// refused the operation.
bool unreachable(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

// The library's text, or what the deadline did.
std::string error_text(const GError* e, Deadline& deadline, std::chrono::milliseconds limit) {
  if (deadline.expired()) {
    const auto ms = limit.count();
    const std::string span =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "Secret Service did not answer within " + span +
           " (a locked keyring may be waiting for an unlock prompt)";
  }
  return e && e->message ? e->message : "unknown Secret Service error";
}

// The failure's kind: an unreachable keychain is Access; anything else is the
// operation's own refusal.
KeyringError failure(const GError* e, Deadline& deadline, std::chrono::milliseconds limit,
                     KeyringError::Kind refusal) {
  const bool access = deadline.expired() || !e || unreachable(e);
  return keyring_error(access ? KeyringError::Kind::Access : refusal,
                       error_text(e, deadline, limit));
}

}  // namespace

OsKeyring::OsKeyring(std::string service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

Status<KeyringError> OsKeyring::set(std::string_view reference, const SecretString& secret) {
  const std::string account(reference);
  const std::string label = "Kelvro " + service_ + "/" + account;
  // The value is copied into the library's non-pageable memory and zeroed by
  // it when released.
  // An empty secret still needs a valid pointer.
  const char* bytes = secret.empty() ? "" : secret.expose().data();
  SecretValue* value = secret_value_new(bytes, static_cast<gssize>(secret.size()), "text/plain");
  Deadline deadline(timeout_);
  Error err;
  const gboolean ok = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, deadline.cancellable(), err.out(),
      "service", service_.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(value);
  if (!ok) return fail(failure(err.e, deadline, timeout_, KeyringError::Kind::Store));
  return {};
}

Result<std::optional<SecretString>, KeyringError> OsKeyring::get(std::string_view reference) {
  const std::string account(reference);
  Deadline deadline(timeout_);
  Error err;
  SecretValue* value =
      secret_password_lookup_binary_sync(schema(), deadline.cancellable(), err.out(), "service",
                                         service_.c_str(), "account", account.c_str(), nullptr);
  if (err.e || deadline.expired()) {
    if (value) secret_value_unref(value);
    return fail(failure(err.e, deadline, timeout_, KeyringError::Kind::Access));
  }
  // No error and no value: there is no such item.
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  SecretString out(std::string_view(bytes, length));
  secret_value_unref(value);
  return std::optional<SecretString>(std::move(out));
}

Result<bool, KeyringError> OsKeyring::remove(std::string_view reference) {
  const std::string account(reference);
  Deadline deadline(timeout_);
  Error err;
  const gboolean removed =
      secret_password_clear_sync(schema(), deadline.cancellable(), err.out(), "service",
                                 service_.c_str(), "account", account.c_str(), nullptr);
  if (err.e || deadline.expired())
    return fail(failure(err.e, deadline, timeout_, KeyringError::Kind::Delete));
  return removed != FALSE;
}

}  // namespace kelvro_shell
