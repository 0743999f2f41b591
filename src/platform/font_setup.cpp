#include "platform/font_setup.h"

#if defined(__linux__)
#include "platform/runtime_library.h"

#include <thread>
#endif

namespace lumora::platform {

#if defined(__linux__)
void start_font_setup() {
  // Fontconfig comes with Qt's GUI library, so this finds it loaded. Its
  // configuration (some fifty XML files and the font caches) is loaded once
  // per process, by whichever thread asks first, and it may be asked from any
  // thread. It is looked up here: a Qt object made first on the other thread
  // would make that thread Qt's main thread, before the application exists.
  RuntimeLibrary library(QStringLiteral("libfontconfig.so.1"), QStringLiteral("the font configuration library"));
  int (*init)() = nullptr;
  library.resolve(init, "FcInit");
  if (!init) return;
  std::thread([init] { init(); }).detach();
}
#else
void start_font_setup() {}
#endif

}  // namespace lumora::platform
