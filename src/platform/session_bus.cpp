#include "platform/session_bus.h"

#if defined(__linux__)
#include <QDBusConnection>

#include <thread>
#endif

namespace lumora::platform {

#if defined(__linux__)
void start_session_bus_connection() {
  // Qt keeps one session bus connection per process, made by whichever thread
  // asks first; the others wait for it and share it.
  std::thread([] { QDBusConnection::sessionBus(); }).detach();
}
#else
void start_session_bus_connection() {}
#endif

}  // namespace lumora::platform
