#include "platform/credential_store.h"

#if defined(__linux__)

#include <libsecret/secret.h>

#include <QLibrary>

#include <cstring>
#include <memory>
#include <type_traits>

namespace lumora::platform {

namespace {

// libsecret, and GIO under it, are loaded the first time the store is used:
// the stored sign-in is read after the window is on screen, so they need not
// delay the start.
struct SecretLibrary {
  decltype(&::secret_password_lookup_sync) lookup = nullptr;
  decltype(&::secret_password_store_sync) store = nullptr;
  decltype(&::secret_password_clear_sync) clear = nullptr;
  decltype(&::secret_password_free) free = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_quark_to_string) quark_name = nullptr;
  QString failure;
};

const SecretLibrary& secret_library() {
  static const SecretLibrary loaded = [] {
    SecretLibrary l;
    // Never unloaded: GLib's types cannot be registered twice.
    QLibrary library(QStringLiteral("secret-1"), 0);
    if (!library.load()) {
      l.failure =
          QStringLiteral("the Secret Service library (libsecret 1) could not be loaded: %1").arg(library.errorString());
      return l;
    }
    const auto resolve = [&library](auto& member, const char* symbol) {
      member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(library.resolve(symbol));
      return member != nullptr;
    };
    if (!(resolve(l.lookup, "secret_password_lookup_sync") && resolve(l.store, "secret_password_store_sync") &&
          resolve(l.clear, "secret_password_clear_sync") && resolve(l.free, "secret_password_free") &&
          resolve(l.error_free, "g_error_free") && resolve(l.quark_name, "g_quark_to_string"))) {
      l = SecretLibrary();
      l.failure = QStringLiteral("the Secret Service library (libsecret 1) lacks a function this program needs");
    }
    return l;
  }();
  return loaded;
}

// The library, or null with the reason in `error`.
const SecretLibrary* secrets(QString* error) {
  const SecretLibrary& l = secret_library();
  if (!l.lookup) {
    if (error) *error = l.failure;
    return nullptr;
  }
  return &l;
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
  void operator()(GError* e) const { secret_library().error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// By the domains' names: their quark functions live in GIO, which is not linked.
bool in_domain(const GError* e, const char* name) {
  const char* domain = secret_library().quark_name(e->domain);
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
