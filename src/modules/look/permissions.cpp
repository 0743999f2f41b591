/*
 * Asks macOS about three privacy permissions and describes them in a list that callers can walk.
 * Each check or request returns true at once on other systems. On macOS it runs through checked(),
 * which fetches the privacy interface and turns any failure into "not granted" plus a log line.
 * required_permissions() ties these functions to their texts and settings links, and
 * missing_permissions() filters that list by calling each check afresh.
 */
#include "modules/look/permissions.h"

#include "modules/core/logging.h"
#include "platform/mac_privacy.h"
#include "platform/os.h"

#include <QDesktopServices>
#include <QUrl>

#include <stdexcept>

namespace lumora {

namespace {

const Log LOG{"modules.permissions"};

// Status lookups pass false for `warn` and requests pass true, so lookups that are repeated often
// log only at debug level.
void report(const char* what, bool warn, const QString& error) {
  const QString text = QString::fromUtf8(what) + QStringLiteral(" failed: ") + error;
  if (warn) {
    LOG.warning(text);
  } else {
    LOG.debug(text);
  }
}

// Runs a framework call; a call that cannot be made counts as not granted.
bool checked(const char* what, bool warn, const std::function<bool(platform::MacPrivacyApi&)>& call) {
  try {
    const auto api = platform::mac_privacy_api();
    // Caught just below, so an absent interface ends the same way as a failing call: logged and
    // false.
    if (!api) throw std::runtime_error("the macOS privacy frameworks are not part of this build");
    return call(*api);
  } catch (const std::exception& e) {
    report(what, warn, QString::fromUtf8(e.what()));
  } catch (...) {
    // Catches what does not derive from std::exception, so nothing thrown by `call` reaches the
    // caller.
    report(what, warn, QStringLiteral("unknown error"));
  }
  return false;
}

}  // namespace

bool has_accessibility() {
  if (!platform::is_macos()) return true;
  return checked("AXIsProcessTrusted lookup", false,
                 [](platform::MacPrivacyApi& api) { return api.ax_is_process_trusted(); });
}

bool request_accessibility() {
  if (!platform::is_macos()) return true;
  return checked("AXIsProcessTrustedWithOptions", true,
                 [](platform::MacPrivacyApi& api) { return api.ax_is_process_trusted_with_prompt(); });
}

bool has_microphone() {
  if (!platform::is_macos()) return true;
  return checked("AVCaptureDevice authorizationStatus", false, [](platform::MacPrivacyApi& api) {
    // Any other status, such as denied or not yet decided, counts as not granted.
    return api.microphone_authorization_status() == platform::MAC_AUTHORIZATION_AUTHORIZED;
  });
}

bool request_microphone() {
  if (!platform::is_macos()) return true;
  // The result is ignored because it says only that the request was made, not how the user
  // answered.
  checked("requestAccessForMediaType", true, [](platform::MacPrivacyApi& api) {
    api.request_microphone_access();
    return true;
  });
  // The prompt answers later; until then this reads "not granted".
  return has_microphone();
}

bool has_screen_recording() {
  if (!platform::is_macos()) return true;
  return checked("CGPreflightScreenCaptureAccess", false,
                 [](platform::MacPrivacyApi& api) { return api.preflight_screen_capture_access(); });
}

bool request_screen_recording() {
  if (!platform::is_macos()) return true;
  return checked("CGRequestScreenCaptureAccess", true,
                 [](platform::MacPrivacyApi& api) { return api.request_screen_capture_access(); });
}

std::vector<Permission> required_permissions() {
  if (!platform::is_macos()) return {};
  // The entries are filled by position, so they must follow the field order of Permission. The
  // bool is requires_restart, and the last two are the check and the request.
  return {
      {PERM_ACCESSIBILITY, QStringLiteral("Accessibility"),
       QStringLiteral("Required for global keyboard shortcuts (Listen, Show/Hide, Quit)."),
       QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"), true,
       has_accessibility, request_accessibility},
      {PERM_MICROPHONE, QStringLiteral("Microphone"),
       QStringLiteral("Required to transcribe what you say into your microphone."),
       QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"), false,
       has_microphone, request_microphone},
      {PERM_SCREEN_RECORDING, QStringLiteral("Screen Recording"),
       QStringLiteral("Required to capture system audio (interviewer / meeting voice). macOS will close Lumora "
                      "right after you grant this — just relaunch."),
       QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"), true,
       has_screen_recording, request_screen_recording},
  };
}

std::vector<Permission> missing_permissions() {
  std::vector<Permission> out;
  // The temporary list lives until the loop ends, and the non-const reference lets missing entries
  // be moved out instead of copied.
  for (Permission& p : required_permissions()) {
    // This only checks and never requests, so calling it repeatedly is fine. Off macOS the list is
    // empty and so is the result.
    if (!p.has()) out.push_back(std::move(p));
  }
  return out;
}

void open_settings(const Permission& permission) {
  // A failure is only logged, and the caller is not told about it.
  if (!QDesktopServices::openUrl(QUrl(permission.settings_url))) {
    LOG.warning(QStringLiteral("Could not open ") + permission.settings_url);
  }
}

}  // namespace lumora
