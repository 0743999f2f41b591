#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace lumora::platform {

// The user32/kernel32 calls behind capture exclusion and focus stealing on
// Windows. Handles and ids are passed as plain integers.
class Win32WindowApi {
 public:
  virtual ~Win32WindowApi() = default;
  virtual bool set_window_display_affinity(std::uintptr_t hwnd, std::uint32_t affinity) = 0;
  virtual void keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags, std::uintptr_t extra) = 0;
  virtual std::uintptr_t get_foreground_window() = 0;
  // Thread of the window's creator; the process id is not asked for.
  virtual std::uint32_t get_window_thread_process_id(std::uintptr_t hwnd) = 0;
  virtual std::uint32_t get_current_thread_id() = 0;
  virtual bool attach_thread_input(std::uint32_t attach, std::uint32_t attach_to, bool enable) = 0;
  virtual bool show_window(std::uintptr_t hwnd, int command) = 0;
  virtual bool bring_window_to_top(std::uintptr_t hwnd) = 0;
  virtual bool set_foreground_window(std::uintptr_t hwnd) = 0;
  virtual std::uintptr_t set_focus(std::uintptr_t hwnd) = 0;
};

// The AppKit messages behind capture exclusion and floating panels on macOS.
// Objects are passed as plain pointers-as-integers.
class AppKitWindowApi {
 public:
  virtual ~AppKitWindowApi() = default;
  // NSApp.windows; nullopt with a reason when AppKit cannot be reached.
  virtual std::optional<QList<std::uintptr_t>> app_windows(QString* reason) = 0;
  // setSharingType:; false when the window refused it.
  virtual bool set_sharing_type(std::uintptr_t ns_window, long sharing_type) = 0;
  // [view window]; 0 when there is none.
  virtual std::uintptr_t window_of_view(std::uintptr_t ns_view) = 0;
  virtual bool set_level(std::uintptr_t ns_window, long level) = 0;
  virtual bool set_collection_behavior(std::uintptr_t ns_window, unsigned long behavior) = 0;
};

// The native facilities of this build: null where the system has none (every
// facility on Linux, where capture exclusion, window levels and focus stealing
// are unsupported). Tests install stand-ins to exercise the other systems' rules.
Win32WindowApi* win32_window_api();
AppKitWindowApi* appkit_window_api();
void set_win32_window_api_override(Win32WindowApi* api);
void set_appkit_window_api_override(AppKitWindowApi* api);

// A short name of the running system for messages ("linux", "darwin", "windows").
QString platform_name();

}  // namespace lumora::platform
