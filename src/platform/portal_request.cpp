/*
 * Builds the handle tokens and object paths that tie a portal call to its reply, so that a caller
 * can subscribe to the path before making the call.
 */
#include "platform/portal_request.h"

#include <QAtomicInt>
#include <QDBusConnection>
#include <QRandomGenerator>

namespace lumora::platform {

namespace {

// How the portal names this connection in request and session paths.
QString sender_path_element() {
  // A unique bus name such as :1.42 becomes 1_42, since colons and dots cannot stand in an object
  // path.
  QString name = QDBusConnection::sessionBus().baseService();
  if (name.startsWith(QLatin1Char(':'))) name.remove(0, 1);
  return name.replace(QLatin1Char('.'), QLatin1Char('_'));
}

}  // namespace

QString new_portal_token() {
  static const quint32 prefix = QRandomGenerator::global()->generate();
  static QAtomicInt next{0};
  return QStringLiteral("lumora%1_%2").arg(prefix).arg(++next);
}

QString portal_request_path(const QString& token) {
  return QStringLiteral("%1/request/%2/%3").arg(PORTAL_DESKTOP_PATH, sender_path_element(), token);
}

QString portal_session_path(const QString& token) {
  return QStringLiteral("%1/session/%2/%3").arg(PORTAL_DESKTOP_PATH, sender_path_element(), token);
}

}  // namespace lumora::platform
