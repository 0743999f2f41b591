/*
 * Switches screen-capture protection on and off through the platform layer. On Windows it sets the
 * display affinity of the given window; on macOS it walks the application's native windows and
 * needs the widget just to be non-null; on Linux it changes nothing. Exceptions end inside both
 * public functions and come out as false, with a log line from apply_protection() and silently
 * from remove_protection().
 */
#include "modules/look/screen_protect.h"

#include "modules/core/logging.h"
#include "platform/os.h"
#include "platform/window_platform.h"

#include <QWidget>

#include <atomic>
#include <exception>
#include <stdexcept>

namespace lumora {

namespace {

const Log LOG{"modules.screen_protect"};
std::atomic<bool> g_unsupported_warned{false};

bool protect_windows(QWidget* window) {
  auto* api = platform::win32_window_api();
  // apply_protection() catches this and logs the text.
  if (!api) throw std::runtime_error("user32 is not available");
  // winId() creates the native window if the widget has none yet.
  return api->set_window_display_affinity(static_cast<std::uintptr_t>(window->winId()), WDA_EXCLUDEFROMCAPTURE);
}

bool protect_mac() {
  auto* api = platform::appkit_window_api();
  // This text stands when there is no api object; app_windows() is handed the string so that it
  // can give its own reason.
  QString reason = QStringLiteral("AppKit is not available");
  const auto windows = api ? api->app_windows(&reason) : std::nullopt;
  if (!windows) {
    LOG.warning(QStringLiteral("mac protect failed: %1").arg(reason));
    return false;
  }
  bool any = false;
  for (std::uintptr_t w : *windows) {
    try {
      // One window that accepts is enough: if one of three refuses, the result is still true.
      if (api->set_sharing_type(w, NS_WINDOW_SHARING_NONE)) any = true;
    } catch (...) {
      // A window that refuses is skipped.
    }
  }
  return any;
}

}  // namespace

bool apply_protection(QWidget* window) {
  try {
    if (!window) throw std::invalid_argument("no window");
    switch (platform::os()) {
      case platform::Os::Windows:
        return protect_windows(window);
      case platform::Os::MacOS:
        return protect_mac();
      case platform::Os::Linux:
        break;
    }
    // exchange() returns the old value, so even with several threads a single caller sees false
    // and logs.
    if (!g_unsupported_warned.exchange(true)) {
      LOG.warning(QStringLiteral("Screen-capture protection is not supported on %1; the Lumora window will be "
                                 "visible in screen recordings.")
                      .arg(platform::platform_name()));
    }
    return false;
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("apply_protection failed: %1").arg(QString::fromUtf8(e.what())));
  } catch (...) {
    LOG.warning(QStringLiteral("apply_protection failed: unknown error"));
  }
  return false;
}

bool remove_protection(QWidget* window) {
  try {
    if (!window) return false;
    switch (platform::os()) {
      case platform::Os::Windows: {
        auto* api = platform::win32_window_api();
        return api && api->set_window_display_affinity(static_cast<std::uintptr_t>(window->winId()), WDA_NONE);
      }
      case platform::Os::MacOS: {
        auto* api = platform::appkit_window_api();
        if (!api) return false;
        QString reason;
        const auto windows = api->app_windows(&reason);
        if (!windows) return false;
        for (std::uintptr_t w : *windows) {
          try {
            // The result is not looked at: the true below means that the window list could be
            // read.
            api->set_sharing_type(w, NS_WINDOW_SHARING_READ_ONLY);
          } catch (...) {
          }
        }
        return true;
      }
      case platform::Os::Linux:
        break;
    }
  } catch (...) {
  }
  return false;
}

namespace detail {
void reset_protection_warning() { g_unsupported_warned.store(false); }
}  // namespace detail

}  // namespace lumora
