#include "platform/font_setup.h"

#if defined(__linux__)
#include <dlfcn.h>

#include <thread>
#endif

namespace lumora::platform {

#if defined(__linux__)
void start_font_setup() {
  // Fontconfig comes with Qt's GUI library; its configuration (some fifty XML
  // files and the font caches) is loaded once per process, by whichever
  // thread asks first, and it may be asked from any thread.
  void* library = dlopen("libfontconfig.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (!library) return;
  using Init = int (*)();
  auto init = reinterpret_cast<Init>(dlsym(library, "FcInit"));
  if (!init) {
    dlclose(library);
    return;
  }
  std::thread([library, init] {
    init();
    dlclose(library);
  }).detach();
}
#else
void start_font_setup() {}
#endif

}  // namespace lumora::platform
