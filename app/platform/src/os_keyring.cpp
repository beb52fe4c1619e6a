#include "app/platform/src/os_keyring.hpp"

#include <libsecret/secret.h>

#include "app/platform/src/glib_loader.hpp"

namespace kelvro_platform {

namespace {

using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::SecretString;
using kelvro_base::Status;
using kelvro_brokers::KeyringError;

// libsecret is loaded on the first keychain call, not with the program (see
// glib_loader.hpp). The headers give the types and constants; every
// function is reached through this table.
struct SecretApi {
  using StoreFn = gboolean (*)(const SecretSchema*, const gchar*, const gchar*, SecretValue*,
                               GCancellable*, GError**, ...);
  using LookupFn = SecretValue* (*)(const SecretSchema*, GCancellable*, GError**, ...);
  using ClearFn = gboolean (*)(const SecretSchema*, GCancellable*, GError**, ...);
  glib::CoreApi core;
  StoreFn password_store_binary_sync = nullptr;
  LookupFn password_lookup_binary_sync = nullptr;
  ClearFn password_clear_sync = nullptr;
  SecretValue* (*value_new)(const gchar*, gssize, const gchar*) = nullptr;
  const gchar* (*value_get)(SecretValue*, gsize*) = nullptr;
  void (*value_unref)(gpointer) = nullptr;
  GQuark (*io_error_quark)() = nullptr;
  GQuark (*dbus_error_quark)() = nullptr;
};

bool fill(void* lib, SecretApi& a) {
  using glib::resolve;
  return glib::resolve_core(lib, a.core) &&
         resolve(lib, "secret_password_store_binary_sync", a.password_store_binary_sync) &&
         resolve(lib, "secret_password_lookup_binary_sync", a.password_lookup_binary_sync) &&
         resolve(lib, "secret_password_clear_sync", a.password_clear_sync) &&
         resolve(lib, "secret_value_new", a.value_new) &&
         resolve(lib, "secret_value_get", a.value_get) &&
         resolve(lib, "secret_value_unref", a.value_unref) &&
         resolve(lib, "g_io_error_quark", a.io_error_quark) &&
         resolve(lib, "g_dbus_error_quark", a.dbus_error_quark);
}

const glib::Loaded<SecretApi>& loaded_api() {
  static const glib::Loaded<SecretApi> loaded =
      glib::load<SecretApi>("libsecret-1.so.0", "libsecret", fill);
  return loaded;
}

// The table, or the Access error of a keychain that cannot be used at all.
Result<const SecretApi*, KeyringError> api() {
  const auto& l = loaded_api();
  if (!l.error.empty()) return fail(keyring_error(KeyringError::Kind::Access, l.error));
  return &l.api;
}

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

using glib::Deadline;
using Error = glib::OwnedError;

// True when the error says the keychain could not be reached at all (no
// session bus, no Secret Service on it, no answer) rather than that it
// refused the operation.
bool unreachable(const SecretApi& a, const GError* e) {
  if (e->domain == a.io_error_quark()) return true;
  if (e->domain != a.dbus_error_quark()) return false;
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
    return "Secret Service did not answer within " + glib::span_text(limit) +
           " (a locked keyring may be waiting for an unlock prompt)";
  }
  return e && e->message ? e->message : "unknown Secret Service error";
}

// The failure's kind: an unreachable keychain is Access; anything else is the
// operation's own refusal.
KeyringError failure(const SecretApi& a, const GError* e, Deadline& deadline,
                     std::chrono::milliseconds limit, KeyringError::Kind refusal) {
  const bool access = deadline.expired() || !e || unreachable(a, e);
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
  auto loaded = api();
  if (!loaded) return fail(loaded.error());
  const SecretApi& a = **loaded;
  const char* bytes = secret.empty() ? "" : secret.expose().data();
  SecretValue* value = a.value_new(bytes, static_cast<gssize>(secret.size()), "text/plain");
  Deadline deadline(a.core, timeout_);
  Error err(a.core);
  const gboolean ok = a.password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, deadline.cancellable(), err.out(),
      "service", service_.c_str(), "account", account.c_str(), nullptr);
  a.value_unref(value);
  if (!ok) return fail(failure(a, err.get(), deadline, timeout_, KeyringError::Kind::Store));
  return {};
}

Result<std::optional<SecretString>, KeyringError> OsKeyring::get(std::string_view reference) {
  const std::string account(reference);
  auto loaded = api();
  if (!loaded) return fail(loaded.error());
  const SecretApi& a = **loaded;
  Deadline deadline(a.core, timeout_);
  Error err(a.core);
  SecretValue* value =
      a.password_lookup_binary_sync(schema(), deadline.cancellable(), err.out(), "service",
                                    service_.c_str(), "account", account.c_str(), nullptr);
  if (err.get() || deadline.expired()) {
    if (value) a.value_unref(value);
    return fail(failure(a, err.get(), deadline, timeout_, KeyringError::Kind::Access));
  }
  // No error and no value: there is no such item.
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = a.value_get(value, &length);
  SecretString out(std::string_view(bytes, length));
  a.value_unref(value);
  return std::optional<SecretString>(std::move(out));
}

Result<bool, KeyringError> OsKeyring::remove(std::string_view reference) {
  const std::string account(reference);
  auto loaded = api();
  if (!loaded) return fail(loaded.error());
  const SecretApi& a = **loaded;
  Deadline deadline(a.core, timeout_);
  Error err(a.core);
  const gboolean removed =
      a.password_clear_sync(schema(), deadline.cancellable(), err.out(), "service",
                            service_.c_str(), "account", account.c_str(), nullptr);
  if (err.get() || deadline.expired())
    return fail(failure(a, err.get(), deadline, timeout_, KeyringError::Kind::Delete));
  return removed != FALSE;
}

}  // namespace kelvro_platform
