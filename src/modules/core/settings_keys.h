/*
 * Gives the settings keys as constants, so that a misspelt name fails to compile instead of
 * reading as an absent key. The texts are what the file stores: changing one leaves users' saved
 * values under the old name. DEFAULTS() spells them again as literals, so both places must change
 * together.
 */
#pragma once

#include <QLatin1String>

// Every key of the settings file, named once. Defaults live only in DEFAULTS();
// shortcut keys come from the shortcut catalogue.
namespace lumora::keys {

inline constexpr QLatin1String THEME{"theme"};
inline constexpr QLatin1String ALWAYS_ON_TOP{"always_on_top"};
// Within this namespace the name hides lumora::INVISIBLE_MODE, which is the default value and not
// the key.
inline constexpr QLatin1String INVISIBLE_MODE{"invisible_mode"};
inline constexpr QLatin1String OPACITY{"opacity"};
inline constexpr QLatin1String UI_OPACITY{"ui_opacity"};
inline constexpr QLatin1String VAD_THRESHOLD{"vad_threshold"};
inline constexpr QLatin1String SILENCE_SECONDS{"silence_seconds"};
inline constexpr QLatin1String MIN_SEGMENT_SECONDS{"min_segment_seconds"};
inline constexpr QLatin1String MIC_ENABLED{"mic_enabled"};
inline constexpr QLatin1String MIC_DEVICE{"mic_device"};
inline constexpr QLatin1String SPEAKER_ENABLED{"speaker_enabled"};
inline constexpr QLatin1String SPEAKER_DEVICE{"speaker_device"};
inline constexpr QLatin1String LANGUAGE{"language"};
inline constexpr QLatin1String AGE{"age"};
inline constexpr QLatin1String GENDER{"gender"};
inline constexpr QLatin1String MODE{"mode"};
inline constexpr QLatin1String SHORT_ANSWERS{"short_answers"};
inline constexpr QLatin1String CUSTOM_PROMPT{"custom_prompt"};
inline constexpr QLatin1String ONBOARDING_COMPLETE{"onboarding_complete"};
inline constexpr QLatin1String DONT_ASK_PERMISSIONS{"dont_ask_permissions"};

}  // namespace lumora::keys
