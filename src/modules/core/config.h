#pragma once

#include <QString>

namespace lumora {

// Base URL of the Lumora service. The build's default can be overridden at run
// time with the environment variable LUMORA_SERVER_API.
QString SERVER_API();
// Base URL of the companion website (sign-in); LUMORA_WEBSITE_URL overrides it.
QString WEBSITE_URL();
// The default of the "invisible_mode" setting.
inline constexpr bool INVISIBLE_MODE = true;

// The speech segmenter's defaults, which the settings start from.
inline constexpr double DEFAULT_VAD_THRESHOLD = 0.012;
inline constexpr double DEFAULT_SILENCE_SECONDS = 0.55;
inline constexpr double DEFAULT_MIN_SEGMENT_SECONDS = 0.4;

inline const QString APP_NAME = QStringLiteral("Lumora");

}  // namespace lumora
