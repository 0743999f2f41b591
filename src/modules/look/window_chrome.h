#pragma once

#include <QToolButton>
#include <QWidget>

#include <cstdint>

namespace lumora {

// Windows input and show constants used by force_foreground.
inline constexpr std::uint8_t VK_MENU = 18;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 2;
inline constexpr int SW_RESTORE = 9;
// AppKit window levels and collection behaviour bits.
inline constexpr long NS_NORMAL_WINDOW_LEVEL = 0;
inline constexpr long NS_FLOATING_WINDOW_LEVEL = 3;
inline constexpr unsigned long NS_CB_CAN_JOIN_ALL_SPACES = 1;
inline constexpr unsigned long NS_CB_FULLSCREEN_AUXILIARY = 256;

// Clips the widget to a rounded rectangle, now and after every resize and show.
void install_rounded_corners(QWidget* widget, int radius = 12);

// Brings the window to the front with the keyboard focus, also while another
// application owns the foreground (Windows).
void force_foreground(QWidget* window);

// macOS: shows the window on every Space and over full-screen applications.
void install_mac_floating_panel(QWidget* widget);

// macOS: floating or normal window level, without touching Qt's window flags.
void set_mac_floating(QWidget* widget, bool enabled);

// Turns a top-level window's stays-on-top state on or off. A window already
// created keeps its native window: only the window system's hint changes, so
// it is not hidden, not mapped again above its own dialogs and not cut off from
// the dialogs that name it as their parent. True when the state changed.
bool set_stays_on_top(QWidget* window, bool on);

// Adds Qt::Tool so the window has no taskbar entry (through XWayland the
// window asks the window manager to skip the taskbar instead). Call before the
// first show.
void hide_from_taskbar(QWidget* widget);

// A small "x" button that closes `target`; the caller places it in a layout.
QToolButton* make_close_button(QWidget* target, int size = 26);

// A close button floating in the top-right corner of `target`, kept there on resize.
QToolButton* install_floating_close_button(QWidget* target, int top = 14, int right = 14, int size = 26);

// A left press on the window's own background starts a system move; presses
// that a child widget takes keep working as before.
void install_window_drag(QWidget* window);

}  // namespace lumora
