#include "platform/credential_store.h"

#if defined(__linux__)

#include "platform/runtime_library.h"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>

namespace lumora::platform {

namespace {

// libsecret, and GIO under it, are loaded the first time the store is used:
// the stored sign-in is read after the window is on screen, so they need not
// delay the start.
#define LUMORA_SECRET_FUNCTIONS(X)       \
  X(lookup, secret_password_lookup_sync) \
  X(store, secret_password_store_sync)   \
  X(clear, secret_password_clear_sync)   \
  X(free, secret_password_free)          \
  X(error_free, g_error_free)            \
  X(quark_name, g_quark_to_string)

struct SecretLibrary {
  LUMORA_SECRET_FUNCTIONS(LUMORA_RUNTIME_MEMBER)
};

const RuntimeFunctions<SecretLibrary>& secret_library() {
  static const auto loaded =
      LUMORA_RUNTIME_LOAD(SecretLibrary, LUMORA_SECRET_FUNCTIONS, QStringLiteral(LUMORA_SECRET_SONAME),
                          QStringLiteral("the Secret Service library (" LUMORA_SECRET_SONAME ")"));
  return loaded;
}

// The library, or null with the reason in `error`.
const SecretLibrary* secrets(QString* error) {
  return secret_library().get(error);
}

// The generic schema that common keyring tools and secret-tool use, so entries
// written by one are found by the others; the entry name goes in "username".
// Matching ignores the schema name because items written by other tools may
// carry a different one (or none).
const SecretSchema* schema() {
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

struct ErrorFree {
  void operator()(GError* e) const { secret_library().api.error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// By the domains' names: their quark functions live in GIO, which is not linked.
bool in_domain(const GError* e, const char* name) {
  const char* domain = secret_library().api.quark_name(e->domain);
  return domain && std::strcmp(domain, name) == 0;
}

bool unreachable(const GError* e) {
  if (in_domain(e, "g-io-error-quark")) return e->code != G_IO_ERROR_CANCELLED;
  if (in_domain(e, "g-dbus-error-quark")) {
    return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NO_SERVER ||
           e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || e->code == G_DBUS_ERROR_FILE_NOT_FOUND ||
           e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
           e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || e->code == G_DBUS_ERROR_TIMEOUT ||
           e->code == G_DBUS_ERROR_NO_REPLY || e->code == G_DBUS_ERROR_DISCONNECTED;
  }
  return false;
}

void report(const GError* e, QString* error) {
  if (!error) return;
  const QString detail = e && e->message ? QString::fromUtf8(e->message) : QStringLiteral("unknown failure");
  if (e && unreachable(e)) {
    *error = QStringLiteral("no Secret Service is reachable (%1)").arg(detail);
  } else {
    *error = QStringLiteral("the Secret Service failed (%1)").arg(detail);
  }
}

}  // namespace

bool read_secret(const QString& service, const QString& entry, std::optional<QString>* value, QString* error) {
  const QByteArray s = service.toUtf8();
  const QByteArray n = entry.toUtf8();
  const SecretLibrary* lib = secrets(error);
  if (!lib) return false;
  GError* raw = nullptr;
  gchar* secret = lib->lookup(schema(), nullptr, &raw, "service", s.constData(), "username", n.constData(), nullptr);
  ErrorPtr e(raw);
  if (e) {
    report(e.get(), error);
    return false;
  }
  if (value) {
    if (secret) {
      *value = QString::fromUtf8(secret);
    } else {
      value->reset();
    }
  }
  if (secret) lib->free(secret);
  return true;
}

bool write_secret(const QString& service, const QString& entry, const QString& secret, QString* error) {
  // Storing over an item that matches only some of the attributes (e.g. one
  // written by another tool) adds a second item instead of replacing it.
  if (!delete_secret(service, entry, error)) return false;
  const SecretLibrary* lib = secrets(error);
  if (!lib) return false;
  const QByteArray s = service.toUtf8();
  const QByteArray n = entry.toUtf8();
  QByteArray p = secret.toUtf8();
  const QByteArray label = QStringLiteral("%1: %2").arg(service, entry).toUtf8();
  GError* raw = nullptr;
  const gboolean ok = lib->store(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), p.constData(), nullptr, &raw,
                                 "service", s.constData(), "username", n.constData(), nullptr);
  p.fill('\0');
  ErrorPtr e(raw);
  if (!ok || e) {
    report(e.get(), error);
    return false;
  }
  return true;
}

bool delete_secret(const QString& service, const QString& entry, QString* error) {
  const QByteArray s = service.toUtf8();
  const QByteArray n = entry.toUtf8();
  const SecretLibrary* lib = secrets(error);
  if (!lib) return false;
  GError* raw = nullptr;
  // Returns false without an error when nothing matched.
  lib->clear(schema(), nullptr, &raw, "service", s.constData(), "username", n.constData(), nullptr);
  ErrorPtr e(raw);
  if (e) {
    report(e.get(), error);
    return false;
  }
  return true;
}

}  // namespace lumora::platform

#else

namespace lumora::platform {

namespace {
const QString UNAVAILABLE = QStringLiteral("no system credential store is available on this system");
}

bool read_secret(const QString&, const QString&, std::optional<QString>*, QString* error) {
  if (error) *error = UNAVAILABLE;
  return false;
}

bool write_secret(const QString&, const QString&, const QString&, QString* error) {
  if (error) *error = UNAVAILABLE;
  return false;
}

bool delete_secret(const QString&, const QString&, QString* error) {
  if (error) *error = UNAVAILABLE;
  return false;
}

}  // namespace lumora::platform

#endif
