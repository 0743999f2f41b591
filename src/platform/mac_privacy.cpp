#include "platform/mac_privacy.h"

#include <mutex>

namespace lumora::platform {

namespace {

std::mutex g_mutex;
std::shared_ptr<MacPrivacyApi> g_replacement;

}  // namespace

std::shared_ptr<MacPrivacyApi> mac_privacy_api() {
  std::lock_guard lock(g_mutex);
  // This build has no bridge to the macOS frameworks; only a stand-in answers.
  return g_replacement;
}

void set_mac_privacy_api(std::shared_ptr<MacPrivacyApi> replacement) {
  std::lock_guard lock(g_mutex);
  g_replacement = std::move(replacement);
}

}  // namespace lumora::platform
