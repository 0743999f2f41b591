#pragma once

#include <QLatin1String>
#include <QString>

// The choices of the user's profile that several windows offer.
namespace lumora {

inline constexpr QLatin1String DEFAULT_MODE{"interview"};

struct ModeChoice {
  const char* shown;
  const char* value;
};

// In the order the windows list them.
inline constexpr ModeChoice MODE_CHOICES[] = {
    {"Interview", "interview"}, {"Meeting", "meeting"}, {"Casual", "casual"}};

// A stored mode, or the default for an absent or empty one.
inline QString mode_or_default(const QString& mode) { return mode.isEmpty() ? QString(DEFAULT_MODE) : mode; }

}  // namespace lumora
