/*
 * Loads the PulseAudio library on the first call and keeps the outcome, failure included: later
 * calls throw the same text without another attempt.
 */
#include "platform/pulse_library.h"

#include <stdexcept>

namespace lumora::platform {

const Pulse& pulse() {
  static const auto loaded = LUMORA_RUNTIME_LOAD(Pulse, LUMORA_PULSE_FUNCTIONS, QStringLiteral(LUMORA_PULSE_SONAME),
                                                 QStringLiteral("the PulseAudio library (" LUMORA_PULSE_SONAME ")"));
  if (!loaded.ok()) throw std::runtime_error(loaded.failure.toStdString());
  return loaded.api;
}

}  // namespace lumora::platform
