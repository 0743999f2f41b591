#pragma once

#include "platform/loopback_source.h"

#include <functional>
#include <memory>

namespace lumora::platform {

// Follows the sound server's choice of default devices. On Linux: a PulseAudio
// connection (PipeWire's pulse server included) subscribed to server, sink and
// source events, on a thread of its own. A lost server is looked for again
// every second.
class DefaultDeviceWatch {
 public:
  // Called on the watch's thread with the defaults read on connecting and
  // again after every event that may have changed them.
  using Callback = std::function<void(const DefaultDevices& now)>;

  explicit DefaultDeviceWatch(Callback on_change);
  // Returns once the watch's thread has ended; no callback runs afterwards.
  ~DefaultDeviceWatch();
  DefaultDeviceWatch(const DefaultDeviceWatch&) = delete;
  DefaultDeviceWatch& operator=(const DefaultDeviceWatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::platform
