#pragma once

#include <QString>

namespace lumora::platform {

// The desktop portal's bus name, object and the interfaces shared by its portals.
inline const QString PORTAL_DESKTOP = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString PORTAL_DESKTOP_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString PORTAL_REQUEST_IFACE = QStringLiteral("org.freedesktop.portal.Request");
inline const QString PORTAL_SESSION_IFACE = QStringLiteral("org.freedesktop.portal.Session");

// A handle token no other request of this process has used.
QString new_portal_token();
// Where the portal puts the Request (or Session) object for a token given by
// this connection.
QString portal_request_path(const QString& token);
QString portal_session_path(const QString& token);

}  // namespace lumora::platform
