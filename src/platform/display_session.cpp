/*
 * Decides from four environment variables whether to ask Qt for its X11 plugin on a Wayland
 * desktop. The tests run in order (session, user's own choice, X display), and the first that
 * settles the matter returns, leaving forced_platform empty.
 */
#include "platform/display_session.h"

#include <QtGlobal>

namespace lumora::platform {

DisplayChoice choose_display(const std::function<QString(const char*)>& env) {
  DisplayChoice choice;
  // Either sign is enough: XDG_SESSION_TYPE=Wayland counts even when WAYLAND_DISPLAY is unset.
  choice.wayland_session = !env("WAYLAND_DISPLAY").isEmpty() ||
                           env("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
  if (!choice.wayland_session) return choice;
  const QString chosen = env("QT_QPA_PLATFORM");
  // A non-empty value wins whatever it names, so this has to be tested before the plugin is
  // forced.
  if (!chosen.isEmpty()) {
    choice.note = QStringLiteral("Wayland session; the Qt platform \"%1\" was chosen by QT_QPA_PLATFORM").arg(chosen);
    return choice;
  }
  // Without an X display the xcb plugin could not connect and the program would not start.
  if (env("DISPLAY").isEmpty()) {
    choice.note = QStringLiteral("Wayland session without X11 (DISPLAY is not set); running as a native Wayland client");
    return choice;
  }
  // Under XWayland the program places its own windows and keeps them on top,
  // which a native Wayland client may not do.
  choice.forced_platform = QStringLiteral("xcb");
  choice.note = QStringLiteral("Wayland session; using the X11 platform through XWayland so that windows can be placed "
                               "and kept on top");
  return choice;
}

DisplayChoice choose_display() {
  return choose_display([](const char* name) { return qEnvironmentVariable(name); });
}

QString wayland_limits_note() {
  return QStringLiteral("This Wayland desktop does not let Lumora place its windows, move them by key or keep them above "
                        "other windows; screenshots and global hotkeys need the desktop's portals");
}

}  // namespace lumora::platform
