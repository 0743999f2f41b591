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

namespace platform {
class LoopbackStream;
}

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

// Told once, on a capture thread, when a running source ends without stop()
// being called: a lost sound server, a removed device, a failed read.
using EndedCallback = std::function<void(const QString& reason)>;

// What the owner of a capture source needs of it, whatever the source.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // True when capture is running afterwards.
  virtual bool start() = 0;
  // Stops capture and flushes the segmenter.
  virtual void stop() = 0;
  // Capturing now: started, not stopped, and not ended by itself.
  virtual bool running() const = 0;
  // Why the last start failed.
  virtual std::optional<QString> last_error() const = 0;
  // The sound server's name of the device being recorded, when known.
  virtual QString recorded_device() const = 0;
  // Set before start().
  void set_on_ended(EndedCallback on_ended) { on_ended_ = std::move(on_ended); }

 protected:
  EndedCallback on_ended_;
};

struct MicStream;

// Microphone capture through PortAudio in 480-frame mono float blocks. start()
// may block for as long as the audio library does (a sound server that takes
// connections but never answers holds it for minutes), so an owner that must
// stay responsive calls it off its own thread.
class MicRecorder : public Recorder {
 public:
  explicit MicRecorder(SegmentCallback on_segment, LevelCallback on_level = {}, std::optional<int> device = {},
                       double vad_threshold = DEFAULT_VAD_THRESHOLD, double silence_seconds = DEFAULT_SILENCE_SECONDS,
                       double min_segment_seconds = DEFAULT_MIN_SEGMENT_SECONDS,
                       double max_segment_seconds = DEFAULT_MAX_SEGMENT_SECONDS);
  ~MicRecorder() override;
  MicRecorder(const MicRecorder&) = delete;
  MicRecorder& operator=(const MicRecorder&) = delete;

  bool start() override;
  void stop() override;
  bool running() const override;
  std::optional<QString> last_error() const override { return last_error_; }
  // The default input the stream was opened on, when it follows the default.
  QString recorded_device() const override { return opened_on_; }
  std::optional<int> device() const { return device_; }
  VadProcessor& processor() { return *processor_; }

 private:
  std::optional<int> device_;
  std::unique_ptr<VadProcessor> processor_;
  std::unique_ptr<MicStream> stream_;
  std::optional<QString> last_error_;
  QString opened_on_;
  bool initialized_ = false;
  bool running_ = false;
};

class ScreenCaptureKitRecorder;

// System-audio capture: the PulseAudio monitor of an output device on Linux,
// ScreenCaptureKit on macOS.
class LoopbackRecorder : public Recorder {
 public:
  explicit LoopbackRecorder(SegmentCallback on_segment, LevelCallback on_level = {},
                            std::optional<QString> device_name = {}, double vad_threshold = DEFAULT_VAD_THRESHOLD,
                            double silence_seconds = DEFAULT_SILENCE_SECONDS,
                            double min_segment_seconds = DEFAULT_MIN_SEGMENT_SECONDS,
                            double max_segment_seconds = DEFAULT_MAX_SEGMENT_SECONDS);
  ~LoopbackRecorder() override;
  LoopbackRecorder(const LoopbackRecorder&) = delete;
  LoopbackRecorder& operator=(const LoopbackRecorder&) = delete;

  bool start() override;
  void stop() override;
  bool running() const override;
  std::optional<QString> last_error() const override { return last_error_; }
  // The output device whose audio is recorded, as resolved at start.
  QString recorded_device() const override { return sink_; }
  std::optional<QString> device_name() const { return device_name_; }
  VadProcessor& processor() { return *processor_; }
  // The reading thread has ended (a failed read, a lost device, or stop()).
  bool reading_finished() const { return reader_ && reader_->finished; }

  // Shared between the recorder and its reading thread, which may outlive it.
  struct ReaderState {
    std::mutex gate;  // held while a block is fed; stop() takes it to end feeding
    bool stop = false;
    std::atomic<bool> finished{false};
    std::atomic<bool> ended{false};  // finished without stop()
    EndedCallback on_ended;
    std::shared_ptr<platform::LoopbackStream> stream;  // under the gate; stop() interrupts its read
  };

 private:
  bool start_mac();
  bool start_loopback();

  std::optional<QString> device_name_;
  std::shared_ptr<VadProcessor> processor_;
  std::shared_ptr<ReaderState> reader_;
  std::unique_ptr<ScreenCaptureKitRecorder> mac_backend_;
  std::optional<QString> last_error_;
  QString sink_;
  bool running_ = false;
};

}  // namespace lumora
