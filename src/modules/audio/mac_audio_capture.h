#pragma once

#include "platform/mac_sck.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lumora {

class VadProcessor;

// (major, minor) of a product version text; (0, 0) when it cannot be read.
std::pair<int, int> parse_macos_version(const QString& text);

// macOS 13 or later with ScreenCaptureKit loadable.
bool is_available();
// Screen Recording permission, checked without asking.
bool has_permission();
// Shows the system's prompt; the state at the moment of the call.
bool request_permission();

// Float samples of one delivered audio buffer, averaged down to mono; empty
// when the buffer cannot be converted. The retained block buffer is always
// given back.
std::vector<float> convert_sample_buffer(platform::MacScreenCapture& api, platform::MacSampleBuffer buffer);

// Receives the stream's audio on ScreenCaptureKit's queue and feeds it to the
// segmenter in the lengths it arrives in.
class LXScreenCaptureAudioDelegate : public platform::MacStreamDelegate {
 public:
  explicit LXScreenCaptureAudioDelegate(std::shared_ptr<platform::MacScreenCapture> api);
  void did_output_sample_buffer(platform::MacSampleBuffer buffer, long type) override;
  void did_stop_with_error(const QString& error) override;

  void set_processor(std::shared_ptr<VadProcessor> processor);
  // Told when the system stops the stream; none once the owner stopped it.
  void set_on_stopped(std::function<void(const QString& error)> on_stopped);

 private:
  std::shared_ptr<platform::MacScreenCapture> api_;
  std::mutex mutex_;
  std::shared_ptr<VadProcessor> processor_;
  std::function<void(const QString& error)> on_stopped_;
};

// Registers the delegate class once per process (per ScreenCaptureKit bridge).
void ensure_delegate_class_registered(const std::shared_ptr<platform::MacScreenCapture>& api);

class ScreenCaptureKitRecorder {
 public:
  explicit ScreenCaptureKitRecorder(std::shared_ptr<VadProcessor> processor,
                                    std::shared_ptr<platform::MacScreenCapture> api = nullptr);
  ~ScreenCaptureKitRecorder();
  ScreenCaptureKitRecorder(const ScreenCaptureKitRecorder&) = delete;
  ScreenCaptureKitRecorder& operator=(const ScreenCaptureKitRecorder&) = delete;

  bool start();
  void stop();
  // False once the system has stopped the stream by itself.
  bool running() const { return running_ && !*stopped_by_system_; }
  std::optional<QString> last_error() const { return last_error_; }
  // Told once, on a system queue, when the system stops a running stream. Set before start().
  void set_on_ended(std::function<void(const QString& reason)> on_ended) { on_ended_ = std::move(on_ended); }

  static constexpr int CONTENT_WAIT_MS = 4000;
  static constexpr int START_WAIT_MS = 4000;
  static constexpr int STOP_WAIT_MS = 2000;

 private:
  bool start_steps();

  std::shared_ptr<VadProcessor> processor_;
  std::shared_ptr<platform::MacScreenCapture> api_;
  std::shared_ptr<platform::MacCaptureStream> stream_;
  std::shared_ptr<LXScreenCaptureAudioDelegate> delegate_;
  bool running_ = false;
  std::optional<QString> last_error_;
  std::function<void(const QString& reason)> on_ended_;
  std::shared_ptr<std::atomic<bool>> stopped_by_system_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace lumora
