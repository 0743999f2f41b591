#pragma once

#include <QString>

#include <functional>
#include <vector>

namespace lumora {

inline const QString PERM_ACCESSIBILITY = QStringLiteral("accessibility");
inline const QString PERM_MICROPHONE = QStringLiteral("microphone");
inline const QString PERM_SCREEN_RECORDING = QStringLiteral("screen_recording");

// One macOS privacy permission. States are never cached: every `has` asks the
// system again.
struct Permission {
  QString key;
  QString title;
  QString purpose;
  QString settings_url;
  bool requires_restart = false;
  std::function<bool()> has;
  // Asks the system; returns the state at the moment of the call.
  std::function<bool()> request;
};

// The permissions this platform needs, in order: three on macOS, none elsewhere.
std::vector<Permission> required_permissions();
// The required ones not granted now, in the same order.
std::vector<Permission> missing_permissions();
// Opens the permission's pane of System Settings.
void open_settings(const Permission& permission);

// The checks and requests behind the list; true at once on other systems.
bool has_accessibility();
bool request_accessibility();
bool has_microphone();
bool request_microphone();
bool has_screen_recording();
bool request_screen_recording();

}  // namespace lumora
