#pragma once

#include <cstdint>

class QWidget;

namespace lumora {

// Windows display affinities.
inline constexpr std::uint32_t WDA_EXCLUDEFROMCAPTURE = 0x11;
inline constexpr std::uint32_t WDA_NONE = 0;
// AppKit NSWindowSharingType values.
inline constexpr long NS_WINDOW_SHARING_NONE = 0;
inline constexpr long NS_WINDOW_SHARING_READ_ONLY = 1;

// Keeps windows out of screen captures and sharing. True when it took effect.
// On macOS every native window that exists at this moment is covered. Where the
// system offers no such facility, it says so once in the log and returns false.
bool apply_protection(QWidget* window);

// Makes windows capturable again. True when the call went through.
bool remove_protection(QWidget* window);

namespace detail {
// Forgets that the "not supported" warning was logged (tests).
void reset_protection_warning();
}  // namespace detail

}  // namespace lumora
