/*
 * Keeps one process-wide screen-capture object behind a mutex: the getter hands out whatever the
 * setter last installed, and with nothing installed it returns null and writes the reason to the
 * caller's text.
 */
#include "platform/mac_sck.h"

#include <mutex>

namespace lumora::platform {

namespace {

std::mutex g_mutex;
std::shared_ptr<MacScreenCapture> g_replacement;

}  // namespace

std::shared_ptr<MacScreenCapture> mac_screen_capture(QString* error) {
  {
    std::lock_guard lock(g_mutex);
    if (g_replacement) return g_replacement;
  }
  // This build has no ScreenCaptureKit bridge.
  if (error) *error = QStringLiteral("macOS screen-capture support is not part of this build");
  return nullptr;
}

void set_mac_screen_capture(std::shared_ptr<MacScreenCapture> replacement) {
  std::lock_guard lock(g_mutex);
  g_replacement = std::move(replacement);
}

}  // namespace lumora::platform
