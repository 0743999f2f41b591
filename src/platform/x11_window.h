#pragma once

#include <cstdint>

namespace lumora::platform {

// True when Qt runs on its X11 platform inside a Wayland session, i.e. through
// XWayland, where the desktop's X window manager is part of the compositor.
bool x11_through_xwayland();

// Asks the window manager to keep an X11 window out of the taskbar and the
// pager (_NET_WM_STATE_SKIP_TASKBAR and _SKIP_PAGER), keeping the states the
// window already has. Meant for a window that is not mapped yet; false when
// there is no X11 connection or the window is unknown.
bool skip_taskbar_x11(std::uintptr_t window);

}  // namespace lumora::platform
