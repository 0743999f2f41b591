#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace lumora::platform {

// The keys of one listener text, shared by the X11 and portal listeners.
struct HotkeyKeys {
  enum : unsigned { CTRL = 1, ALT = 2, SHIFT = 4, LOGO = 8 };
  unsigned mods = 0;
  std::uint32_t keysym = 0;  // the X keysym of the key
  QString key_name;          // its xkb name, as the portal's trigger format writes it
};

// Exactly one key and any modifiers; nullopt with a reason otherwise.
std::optional<HotkeyKeys> parse_hotkey_text(const QString& text, QString* error);

}  // namespace lumora::platform
