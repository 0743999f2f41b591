/*
 * Holds the process-wide pointers through which window code reaches native calls, and names the
 * running system for messages. Both pointers start null and change only through their setters.
 */
#include "platform/window_platform.h"

#include "platform/os.h"

#include <QSysInfo>

#include <atomic>

namespace lumora::platform {

namespace {
// Neither pointer is owned: whoever installs an object keeps it alive until null or another one
// replaces it.
std::atomic<Win32WindowApi*> g_win32_override{nullptr};
std::atomic<AppKitWindowApi*> g_appkit_override{nullptr};
}  // namespace

// This build has no native backend for either system yet; only stand-ins answer.
Win32WindowApi* win32_window_api() { return g_win32_override.load(); }
AppKitWindowApi* appkit_window_api() { return g_appkit_override.load(); }

void set_win32_window_api_override(Win32WindowApi* api) { g_win32_override.store(api); }
void set_appkit_window_api_override(AppKitWindowApi* api) { g_appkit_override.store(api); }

QString platform_name() {
  switch (os()) {
    case Os::MacOS:
      return QStringLiteral("darwin");
    case Os::Windows:
      return QStringLiteral("windows");
    case Os::Linux:
      break;
  }
  const QString kernel = QSysInfo::kernelType();
  return kernel.isEmpty() ? QStringLiteral("linux") : kernel;
}

}  // namespace lumora::platform
