#pragma once

#include <QLatin1String>
#include <QString>

// The choices of the user's profile that several windows offer.
namespace lumora {

inline constexpr QLatin1String DEFAULT_MODE{"interview"};

struct ModeChoice {
  const char* shown;  // the main window's short label
  const char* value;
  const char* described;  // the label of the settings window and the first-run wizard
};

// In the order the windows list them.
inline constexpr ModeChoice MODE_CHOICES[] = {
    {"Interview", "interview", "Interview — act as the candidate"},
    {"Meeting", "meeting", "Meeting — assist in real time"},
    {"Casual", "casual", "Casual — friendly assistant"},
};

// A stored mode, or the default for an absent or empty one.
inline QString mode_or_default(const QString& mode) { return mode.isEmpty() ? QString(DEFAULT_MODE) : mode; }

struct LanguageChoice {
  const char* shown;
  const char* code;  // "" asks the service to detect the language
};

// The spoken languages, in the order the windows list them.
inline constexpr LanguageChoice LANGUAGE_CHOICES[] = {
    {"Auto-detect", ""}, {"English", "en"},    {"Spanish", "es"}, {"French", "fr"},     {"German", "de"},
    {"Italian", "it"},   {"Portuguese", "pt"}, {"Dutch", "nl"},   {"Russian", "ru"},    {"Polish", "pl"},
    {"Turkish", "tr"},   {"Arabic", "ar"},     {"Hindi", "hi"},   {"Urdu", "ur"},       {"Bengali", "bn"},
    {"Chinese", "zh"},   {"Japanese", "ja"},   {"Korean", "ko"},  {"Vietnamese", "vi"}, {"Indonesian", "id"},
};

}  // namespace lumora
