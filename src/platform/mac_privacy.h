#pragma once

#include <memory>

namespace lumora::platform {

// The macOS calls behind the privacy permissions: ApplicationServices
// accessibility trust, AVFoundation microphone authorisation and Quartz screen
// capture access. Each call throws std::runtime_error with the system's text
// when the framework cannot be reached. Builds for other systems have none.
class MacPrivacyApi {
 public:
  virtual ~MacPrivacyApi() = default;
  // AXIsProcessTrusted().
  virtual bool ax_is_process_trusted() = 0;
  // AXIsProcessTrustedWithOptions({kAXTrustedCheckOptionPrompt: true}).
  virtual bool ax_is_process_trusted_with_prompt() = 0;
  // [AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio].
  virtual long microphone_authorization_status() = 0;
  // [AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio completionHandler:nil].
  virtual void request_microphone_access() = 0;
  // CGPreflightScreenCaptureAccess() / CGRequestScreenCaptureAccess().
  virtual bool preflight_screen_capture_access() = 0;
  virtual bool request_screen_capture_access() = 0;
};

// AVAuthorizationStatusAuthorized.
inline constexpr long MAC_AUTHORIZATION_AUTHORIZED = 3;

// The process's access to those calls, or null (always so on this build).
std::shared_ptr<MacPrivacyApi> mac_privacy_api();

// Tests put a fake in its place; null restores the build's own.
void set_mac_privacy_api(std::shared_ptr<MacPrivacyApi> replacement);

}  // namespace lumora::platform
