#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace lumora::platform {

// The system calls behind macOS system-audio capture (ScreenCaptureKit,
// CoreMedia, CoreGraphics). The capture logic lives in the modules and talks
// only to this interface; builds for other systems have no implementation.
// Calls that fail throw std::runtime_error with the system's text.

// An Objective-C or CoreFoundation object, kept alive by the handle.
using MacObject = std::shared_ptr<void>;
// A CMSampleBufferRef, valid during the delivery call only.
using MacSampleBuffer = const void*;

// SCStreamOutputType values.
inline constexpr long MAC_OUTPUT_SCREEN = 0;
inline constexpr long MAC_OUTPUT_AUDIO = 1;

// What CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer gave, with room
// for exactly one AudioBuffer.
struct MacAudioBufferList {
  int32_t status = 0;
  uint32_t number_buffers = 0;
  uint32_t number_channels = 0;  // mNumberChannels of the first buffer
  uint32_t data_byte_size = 0;
  const void* data = nullptr;
  const void* block_buffer = nullptr;  // retained; give it back with release()
};

struct MacShareableContent {
  std::vector<MacObject> displays;
};

struct MacStreamConfiguration {
  bool captures_audio = true;
  bool excludes_current_process_audio = true;
  int sample_rate = 16000;
  int channel_count = 1;
  int width = 2;
  int height = 2;
  // CMTimeMake(value, timescale); skipped when CoreMedia is not at hand.
  int64_t minimum_frame_interval_value = 1;
  int32_t minimum_frame_interval_timescale = 1;
};

// The Objective-C delegate object forwards to this, on ScreenCaptureKit's queues.
class MacStreamDelegate {
 public:
  virtual ~MacStreamDelegate() = default;
  virtual void did_output_sample_buffer(MacSampleBuffer buffer, long type) = 0;
  virtual void did_stop_with_error(const QString& error) = 0;
};

// An SCStream.
class MacCaptureStream {
 public:
  virtual ~MacCaptureStream() = default;
  // addStreamOutput:type:sampleHandlerQueue:error: with no queue; throws when it
  // raises, false when it refuses.
  virtual bool add_stream_output(long type) = 0;
  // The handler gets the error text, or nothing on success; it may run on any
  // thread, at any time, or never.
  virtual void start_capture(std::function<void(std::optional<QString> error)> done) = 0;
  virtual void stop_capture(std::function<void(std::optional<QString> error)> done) = 0;
};

class MacScreenCapture {
 public:
  virtual ~MacScreenCapture() = default;

  // The product version text, e.g. "14.2.1".
  virtual QString product_version() = 0;
  // Throw when the framework cannot be loaded.
  virtual void load_screencapturekit() = 0;
  virtual void load_quartz() = 0;
  // CGPreflightScreenCaptureAccess / CGRequestScreenCaptureAccess.
  virtual bool preflight_screen_capture_access() = 0;
  virtual bool request_screen_capture_access() = 0;

  // Registers the Objective-C delegate class with the runtime.
  virtual void register_delegate_class() = 0;

  // SCShareableContent getShareableContentWithCompletionHandler:. The handler
  // gets the content or nothing, and an error text or nothing.
  virtual void get_shareable_content(
      std::function<void(std::optional<MacShareableContent> content, std::optional<QString> error)> done) = 0;
  virtual MacObject make_content_filter(const MacObject& display) = 0;
  virtual MacObject make_configuration(const MacStreamConfiguration& config) = 0;
  // One delegate object that serves as the stream's delegate and audio output.
  virtual std::shared_ptr<MacCaptureStream> create_stream(const MacObject& filter, const MacObject& configuration,
                                                          std::shared_ptr<MacStreamDelegate> delegate) = 0;

  virtual MacAudioBufferList get_audio_buffer_list(MacSampleBuffer buffer) = 0;
  // CFRelease.
  virtual void release(const void* object) = 0;
};

// The process's ScreenCaptureKit access, or null with the reason when it
// cannot be loaded (always so on builds for other systems).
std::shared_ptr<MacScreenCapture> mac_screen_capture(QString* error = nullptr);

// Tests put a fake in its place; null restores the build's own.
void set_mac_screen_capture(std::shared_ptr<MacScreenCapture> replacement);

}  // namespace lumora::platform
