#pragma once

#include <QString>

#include <functional>

namespace lumora::platform {

// The sound libraries print their own diagnostics on standard error: ALSA's
// configuration probing, and JACK's attempts to reach a server nobody runs.
// This hands each such message to `sink` instead. Failures of our own calls
// still come back as their results. Call it once the sound libraries are
// loaded. The first call wins; later ones do nothing.
void route_sound_library_messages(std::function<void(const QString&)> sink);

}  // namespace lumora::platform
