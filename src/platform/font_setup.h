#pragma once

namespace lumora::platform {

// Starts reading the system's font configuration on a thread of its own, while
// the interface starts up: the first text laid out would otherwise wait for
// it. Where the font system loads its configuration on its own, does nothing.
void start_font_setup();

}  // namespace lumora::platform
