#pragma once

#include <QString>

#include <functional>

namespace lumora::platform {

// What the environment says about the desktop session, and the Qt platform
// plugin Lumora asks for before the application object exists.
struct DisplayChoice {
  bool wayland_session = false;
  // Set when Lumora picks the plugin itself ("xcb" through XWayland); empty
  // leaves the choice to the user's QT_QPA_PLATFORM or to Qt.
  QString forced_platform;
  // One line for the log that explains the choice; empty when there is none.
  QString note;
};

// Reads variables through `env` (empty text for an unset variable), so the
// rule can be checked without touching the process environment.
DisplayChoice choose_display(const std::function<QString(const char*)>& env);
DisplayChoice choose_display();

// The features a native Wayland session does not give a client: what the log
// says once when Lumora runs there.
QString wayland_limits_note();

}  // namespace lumora::platform
