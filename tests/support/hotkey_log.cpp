/*
 * Records the names of emitted hotkey signals in one list, in the order they are delivered.
 */
#include "support/hotkey_log.h"

#include "modules/keyboard/hotkeys.h"

namespace lumora::test {

HotkeyLog::HotkeyLog(Hotkeys* hotkeys) {
  const std::pair<void (Hotkeys::*)(), const char*> signals[] = {
      {&Hotkeys::toggle_listen, "toggle_listen"},
      {&Hotkeys::screenshot, "screenshot"},
      {&Hotkeys::toggle_window, "toggle_window"},
      {&Hotkeys::focus_app, "focus_app"},
      {&Hotkeys::quit, "quit"},
      {&Hotkeys::move_left, "move_left"},
      {&Hotkeys::move_right, "move_right"},
      {&Hotkeys::move_up, "move_up"},
      {&Hotkeys::move_down, "move_down"},
      {&Hotkeys::unavailable, "unavailable"},
  };
  for (const auto& [signal, name] : signals) {
    // Captured by value below, as the lambda outlives this loop.
    const QString n = QString::fromLatin1(name);
    // Queued delivery means a test must let the event loop run before the name shows up.
    connect(
        hotkeys, signal, this, [this, n] { names << n; }, Qt::QueuedConnection);
  }
}

}  // namespace lumora::test
