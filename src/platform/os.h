#pragma once

#include <optional>

namespace lumora::platform {

enum class Os { Linux, MacOS, Windows };

// The OS whose rules apply. It is the build's OS unless a test overrides it,
// so the macOS and Windows rules run on every machine.
Os os();
Os build_os();
void set_os_override(std::optional<Os> value);

inline bool is_macos() { return os() == Os::MacOS; }
inline bool is_windows() { return os() == Os::Windows; }

}  // namespace lumora::platform
