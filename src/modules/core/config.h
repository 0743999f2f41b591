#pragma once

#include <QString>

namespace lumora {

// Base URL of the Lumora service. The build's default can be overridden at run
// time with the environment variable LUMORA_SERVER_API.
QString SERVER_API();
// Base URL of the companion website (sign-in); LUMORA_WEBSITE_URL overrides it.
QString WEBSITE_URL();
// Fallback wherever the "invisible_mode" setting is read with a default.
inline constexpr bool INVISIBLE_MODE = true;

inline const QString APP_NAME = QStringLiteral("Lumora");

}  // namespace lumora
