#include "platform/credential_store.h"

#if defined(__linux__)

#include <libsecret/secret.h>

#include <memory>

namespace lumora::platform {

namespace {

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
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

bool unreachable(const GError* e) {
  if (e->domain == G_IO_ERROR) return e->code != G_IO_ERROR_CANCELLED;
  if (e->domain == G_DBUS_ERROR) {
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
  GError* raw = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &raw, "service", s.constData(), "username",
                                              n.constData(), nullptr);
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
  if (secret) secret_password_free(secret);
  return true;
}

bool write_secret(const QString& service, const QString& entry, const QString& secret, QString* error) {
  // Storing over an item that matches only some of the attributes (e.g. one
  // written by another tool) adds a second item instead of replacing it.
  if (!delete_secret(service, entry, error)) return false;
  const QByteArray s = service.toUtf8();
  const QByteArray n = entry.toUtf8();
  QByteArray p = secret.toUtf8();
  const QByteArray label = QStringLiteral("%1: %2").arg(service, entry).toUtf8();
  GError* raw = nullptr;
  const gboolean ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), p.constData(), nullptr, &raw,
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
  GError* raw = nullptr;
  // Returns false without an error when nothing matched.
  secret_password_clear_sync(schema(), nullptr, &raw, "service", s.constData(), "username", n.constData(), nullptr);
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
