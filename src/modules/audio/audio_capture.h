#pragma once

#include "modules/audio/segmenter.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace lumora {

// One input device of the device list: PortAudio index and name.
struct InputDevice {
  int index = 0;
  QString name;
};

// One output device: its name, and the same name as its id.
struct OutputDevice {
  QString name;
  QString id;
};

std::vector<InputDevice> list_input_devices();
std::vector<OutputDevice> list_output_devices();
bool loopback_supported();

// Microphone capture through PortAudio in 480-frame mono float blocks.
class MicRecorder {
 public:
  explicit MicRecorder(SegmentCallback on_segment, LevelCallback on_level = {}, std::optional<int> device = {},
                       double vad_threshold = DEFAULT_VAD_THRESHOLD, double silence_seconds = DEFAULT_SILENCE_SECONDS,
                       double min_segment_seconds = DEFAULT_MIN_SEGMENT_SECONDS,
                       double max_segment_seconds = DEFAULT_MAX_SEGMENT_SECONDS);
  ~MicRecorder();
  MicRecorder(const MicRecorder&) = delete;
  MicRecorder& operator=(const MicRecorder&) = delete;

  bool start();
  void stop();
  bool running() const { return running_; }
  std::optional<int> device() const { return device_; }
  VadProcessor& processor() { return *processor_; }

 private:
  std::optional<int> device_;
  std::unique_ptr<VadProcessor> processor_;
  void* stream_ = nullptr;  // PaStream
  bool initialized_ = false;
  bool running_ = false;
};

class ScreenCaptureKitRecorder;

// System-audio capture: the PulseAudio monitor of an output device on Linux,
// ScreenCaptureKit on macOS.
class LoopbackRecorder {
 public:
  explicit LoopbackRecorder(SegmentCallback on_segment, LevelCallback on_level = {},
                            std::optional<QString> device_name = {}, double vad_threshold = DEFAULT_VAD_THRESHOLD,
                            double silence_seconds = DEFAULT_SILENCE_SECONDS,
                            double min_segment_seconds = DEFAULT_MIN_SEGMENT_SECONDS,
                            double max_segment_seconds = DEFAULT_MAX_SEGMENT_SECONDS);
  ~LoopbackRecorder();
  LoopbackRecorder(const LoopbackRecorder&) = delete;
  LoopbackRecorder& operator=(const LoopbackRecorder&) = delete;

  bool start();
  void stop();
  bool running() const { return running_; }
  std::optional<QString> last_error() const { return last_error_; }
  std::optional<QString> device_name() const { return device_name_; }
  VadProcessor& processor() { return *processor_; }
  // The reading thread has ended (a failed read, a lost device, or stop()).
  bool reading_finished() const { return reader_ && reader_->finished; }

  // Shared between the recorder and its reading thread, which may outlive it.
  struct ReaderState {
    std::mutex gate;  // held while a block is fed; stop() takes it to end feeding
    bool stop = false;
    std::atomic<bool> finished{false};
  };

 private:
  bool start_mac();
  bool start_loopback();

  std::optional<QString> device_name_;
  std::shared_ptr<VadProcessor> processor_;
  std::shared_ptr<ReaderState> reader_;
  std::unique_ptr<ScreenCaptureKitRecorder> mac_backend_;
  std::optional<QString> last_error_;
  bool running_ = false;
};

}  // namespace lumora
