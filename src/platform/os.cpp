/*
 * Decides which OS's rules apply from one atomic integer: a stored value of zero or more wins, and
 * a negative one falls through to the OS the preprocessor picked.
 */
#include "platform/os.h"

#include <atomic>

namespace lumora::platform {

namespace {
// -1 means "no override"; otherwise the Os value.
std::atomic<int> g_override{-1};
}  // namespace

Os build_os() {
#if defined(__APPLE__)
  return Os::MacOS;
#elif defined(_WIN32)
  return Os::Windows;
#else
  return Os::Linux;
#endif
}

Os os() {
  const int v = g_override.load(std::memory_order_relaxed);
  return v < 0 ? build_os() : static_cast<Os>(v);
}

void set_os_override(std::optional<Os> value) {
  g_override.store(value ? static_cast<int>(*value) : -1, std::memory_order_relaxed);
}

}  // namespace lumora::platform
