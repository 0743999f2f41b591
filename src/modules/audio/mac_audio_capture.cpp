/*
 * Captures system sound on macOS through ScreenCaptureKit, which it reaches through the
 * MacScreenCapture bridge, and feeds it as mono floats to a shared VadProcessor. start() checks
 * support and permission, fetches the displays, then builds filter, configuration, delegate and
 * stream in that order. Answers that come through completion handlers are waited for with a time
 * limit. While capture runs, the delegate converts and feeds the buffers under its lock. stop()
 * takes the processor away from the delegate before it ends the stream, so late buffers are
 * dropped.
 */
#include "modules/audio/mac_audio_capture.h"

#include "modules/audio/segmenter.h"
#include "modules/core/logging.h"
#include "platform/os.h"

#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

namespace lumora {

namespace {

const Log LOG{"modules.mac_audio_capture"};

using platform::MacScreenCapture;

QString what_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

// The result of a completion handler that may come late or never. Shared with
// the handler, so a handler that fires after the wait has given up is harmless.
template <typename T>
class Completion {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      // The first result stands. A second one is ignored, so the value cannot change under a
      // caller that is already reading it.
      if (done_) return;
      value_ = std::move(value);
      done_ = true;
    }
    cv_.notify_all();
  }
  // False when nothing came within the time.
  bool wait(int ms) {
    std::unique_lock lock(mutex_);
    // The predicate also covers a handler that ran before the wait began; then this returns at
    // once.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
  }
  // Read without the lock, so call it only after wait() has returned true.
  T& value() { return value_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  T value_{};
};

// A start step that failed with a text of its own for last_error.
struct StartFailure {
  // Not derived from std::exception, so handlers for that type let it through to the one in
  // start_steps() that takes its text as it is.
  QString text;
};

// The cheap checks come first; the framework is loaded only on a system that is new enough to have
// it.
bool is_available_with(const std::shared_ptr<MacScreenCapture>& api) {
  if (platform::os() != platform::Os::MacOS || !api) return false;
  // A version that cannot be read stays at 0.0 and so counts as too old.
  std::pair<int, int> version{0, 0};
  try {
    version = parse_macos_version(api->product_version());
  } catch (const std::exception&) {
  }
  // Pairs compare major first, then minor: 12.7 is refused, 13.0 passes.
  if (version < std::make_pair(13, 0)) return false;
  try {
    api->load_screencapturekit();
  } catch (const std::exception& e) {
    LOG.debug(QStringLiteral("ScreenCaptureKit import failed: ") + what_of(e));
    return false;
  }
  return true;
}

// Asks for the current state without showing a prompt. Any failure on the way counts as no
// permission.
bool has_permission_with(const std::shared_ptr<MacScreenCapture>& api, const QString& load_error) {
  if (platform::os() != platform::Os::MacOS) return false;
  try {
    if (!api) throw std::runtime_error(load_error.toStdString());
    api->load_quartz();
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("has_permission: Quartz import failed: ") + what_of(e));
    return false;
  }
  try {
    return api->preflight_screen_capture_access();
  } catch (const std::exception&) {
    return false;
  }
}

std::mutex g_registration_mutex;
std::atomic<const void*> g_registered_raw{nullptr};
// Weak, so that remembering the registration does not keep the bridge alive.
std::weak_ptr<MacScreenCapture> g_registered_for;

}  // namespace

// "14.2.1" gives {14, 2} and "13" gives {13, 0}. Text that is not a number in either of the first
// two places, such as "13.x", gives {0, 0}.
std::pair<int, int> parse_macos_version(const QString& text) {
  const QStringList parts = text.trimmed().split(QLatin1Char('.'));
  bool ok_major = false;
  const int major = parts.value(0).toInt(&ok_major);
  if (!ok_major) return {0, 0};
  if (parts.size() < 2) return {major, 0};
  bool ok_minor = false;
  const int minor = parts[1].toInt(&ok_minor);
  if (!ok_minor) return {0, 0};
  return {major, minor};
}

bool is_available() { return is_available_with(platform::mac_screen_capture()); }

bool has_permission() {
  QString error;
  auto api = platform::mac_screen_capture(&error);
  return has_permission_with(api, error);
}

// Unlike has_permission(), this may make the system show its permission prompt. Quartz has to be
// loaded before the request.
bool request_permission() {
  if (platform::os() != platform::Os::MacOS) return false;
  auto api = platform::mac_screen_capture();
  if (!api) return false;
  try {
    api->load_quartz();
  } catch (const std::exception&) {
    return false;
  }
  try {
    return api->request_screen_capture_access();
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("CGRequestScreenCaptureAccess failed: ") + what_of(e));
    return false;
  }
}

// Returns the buffer's samples as mono, or nothing when the buffer has an error status or no data.
std::vector<float> convert_sample_buffer(MacScreenCapture& api, platform::MacSampleBuffer buffer) {
  const platform::MacAudioBufferList list = api.get_audio_buffer_list(buffer);
  // The block buffer goes back on every path, once the samples are copied.
  struct Release {
    MacScreenCapture& api;
    const void* block;
    ~Release() {
      if (block) api.release(block);
    }
  } release{api, list.block_buffer};

  if (list.status != 0 || list.number_buffers == 0) return {};
  if (!list.data || list.data_byte_size == 0) return {};
  // Whole floats only: 10 bytes give 2 samples and the last 2 bytes are left out.
  const size_t count = list.data_byte_size / sizeof(float);
  if (count == 0) return {};
  std::vector<float> raw(count);
  // Copied, because list.data must not be used once the block buffer has been released on return.
  std::memcpy(raw.data(), list.data, count * sizeof(float));

  // A count of zero is taken as mono, which also keeps the divisions below valid.
  const size_t channels = list.number_channels == 0 ? 1 : list.number_channels;
  if (channels == 1) return raw;
  std::vector<float> mono;
  if (count % channels == 0) {
    mono.reserve(count / channels);
    for (size_t frame = 0; frame < count; frame += channels) {
      // Interleaved channels are averaged frame by frame: stereo 0.2, 0.4, 0.6, 0.8 becomes 0.3,
      // 0.7.
      double sum = 0.0;
      for (size_t c = 0; c < channels; ++c) sum += raw[frame + c];
      mono.push_back(static_cast<float>(sum / static_cast<double>(channels)));
    }
  } else {
    // Not whole frames: take the first channel's position of each stride.
    for (size_t i = 0; i < count; i += channels) mono.push_back(raw[i]);
  }
  return mono;
}

void ensure_delegate_class_registered(const std::shared_ptr<MacScreenCapture>& api) {
  if (!api) return;
  // Quick way out without the mutex when this bridge was registered before.
  if (g_registered_raw.load() == api.get() && !g_registered_for.expired()) return;
  std::lock_guard lock(g_registration_mutex);
  // Compared by identity of a live bridge: a new bridge at a reused address registers again.
  if (g_registered_for.lock() == api) return;
  api->register_delegate_class();
  // Recorded after the call, so a registration that throws is tried again at the next start.
  g_registered_for = api;
  g_registered_raw.store(api.get());
}

LXScreenCaptureAudioDelegate::LXScreenCaptureAudioDelegate(std::shared_ptr<MacScreenCapture> api)
    : api_(std::move(api)) {}

// Waits for a feed in progress, since feeding holds the same lock.
void LXScreenCaptureAudioDelegate::set_processor(std::shared_ptr<VadProcessor> processor) {
  std::lock_guard lock(mutex_);
  processor_ = std::move(processor);
}

void LXScreenCaptureAudioDelegate::did_output_sample_buffer(platform::MacSampleBuffer buffer, long type) {
  // Buffers of other kinds are ignored.
  if (type != platform::MAC_OUTPUT_AUDIO) return;
  // Fed under the lock, so once set_processor(nullptr) returns nothing is fed any more.
  std::lock_guard lock(mutex_);
  if (!processor_ || !api_) return;
  std::vector<float> samples;
  try {
    samples = convert_sample_buffer(*api_, buffer);
  } catch (const std::exception&) {
    return;  // a buffer that cannot be converted is dropped; capture goes on
  }
  if (samples.empty()) return;
  try {
    processor_->feed(samples);
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("VAD feed failed: ") + what_of(e));
  }
}

void LXScreenCaptureAudioDelegate::set_on_stopped(std::function<void(const QString& error)> on_stopped) {
  std::lock_guard lock(mutex_);
  on_stopped_ = std::move(on_stopped);
}

void LXScreenCaptureAudioDelegate::did_stop_with_error(const QString& error) {
  LOG.warning(QStringLiteral("SCStream stopped: ") + error);
  std::function<void(const QString&)> on_stopped;
  {
    std::lock_guard lock(mutex_);
    // Copied out and called without the lock, so the callback may itself call set_processor() or
    // set_on_stopped() without a deadlock.
    on_stopped = on_stopped_;
  }
  try {
    if (on_stopped) on_stopped(error);
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("SCStream stop report failed: ") + what_of(e));
  }
}

// Without a bridge from the caller, the platform's own is used.
ScreenCaptureKitRecorder::ScreenCaptureKitRecorder(std::shared_ptr<VadProcessor> processor,
                                                   std::shared_ptr<MacScreenCapture> api)
    : processor_(std::move(processor)), api_(api ? std::move(api) : platform::mac_screen_capture()) {}

ScreenCaptureKitRecorder::~ScreenCaptureKitRecorder() { stop(); }

// Returns false with a text in last_error_ for every failure it handles. Support is checked before
// permission, because asking about permission needs a working bridge.
bool ScreenCaptureKitRecorder::start() {
  last_error_.reset();
  if (running_) return true;
  if (!is_available_with(api_)) {
    last_error_ =
        QStringLiteral("ScreenCaptureKit is unavailable on this system: system-audio capture needs macOS 13 or later.");
    return false;
  }
  QString load_error = QStringLiteral("macOS screen-capture support is not part of this build");
  if (!has_permission_with(api_, load_error)) {
    last_error_ = QStringLiteral(
        "Screen Recording permission is required for system-audio capture. Open Settings, toggle the speaker "
        "checkbox to grant permission, then restart Lumora.");
    return false;
  }
  try {
    return start_steps();
  } catch (const std::exception& e) {
    // For unexpected exceptions; failures with a text of their own were already dealt with in
    // start_steps().
    last_error_ = QStringLiteral("ScreenCaptureKit start failed: ") + what_of(e);
    LOG.exception(QStringLiteral("ScreenCaptureKitRecorder.start crashed"), e);
    return false;
  }
}

bool ScreenCaptureKitRecorder::start_steps() {
  // Declared outside the try block, so that both handlers below can cut it off.
  std::shared_ptr<LXScreenCaptureAudioDelegate> delegate;
  try {
    ensure_delegate_class_registered(api_);

    using ContentResult = std::pair<std::optional<platform::MacShareableContent>, std::optional<QString>>;
    // Shared with the handler, which may still fire after this function has timed out and
    // returned.
    auto content_wait = std::make_shared<Completion<ContentResult>>();
    api_->get_shareable_content(
        [content_wait](std::optional<platform::MacShareableContent> content, std::optional<QString> error) {
          content_wait->set({std::move(content), std::move(error)});
        });
    if (!content_wait->wait(CONTENT_WAIT_MS))
      throw StartFailure{QStringLiteral("Timed out fetching SCShareableContent.")};
    const auto& [content, content_error] = content_wait->value();
    if (content_error) throw StartFailure{QStringLiteral("SCShareableContent error: ") + *content_error};
    if (!content || content->displays.empty()) {
      throw StartFailure{QStringLiteral("No displays available for ScreenCaptureKit capture.")};
    }

    // front() is valid because an empty list was refused above.
    const platform::MacObject filter = api_->make_content_filter(content->displays.front());
    platform::MacObject configuration;
    try {
      configuration = api_->make_configuration(platform::MacStreamConfiguration{});
    } catch (const std::exception& e) {
      throw StartFailure{QStringLiteral("SCStreamConfiguration setup failed: ") + what_of(e)};
    }

    delegate = std::make_shared<LXScreenCaptureAudioDelegate>(api_);
    // Set before the stream exists, so the first buffers already have somewhere to go.
    delegate->set_processor(processor_);
    // Cleared for the new run; the callback below sets it when the system ends the stream.
    stopped_by_system_->store(false);
    // The delegate may outlive this recorder: it holds only what it needs.
    delegate->set_on_stopped([flag = stopped_by_system_, on_ended = on_ended_](const QString& error) {
      // exchange() returns the old value, so a second stop message in the same run is not reported
      // again.
      if (flag->exchange(true)) return;
      if (on_ended) on_ended(error);
    });
    std::shared_ptr<platform::MacCaptureStream> stream = api_->create_stream(filter, configuration, delegate);
    // Caught by the general handler below, which passes it on for start() to turn into text.
    if (!stream) throw std::runtime_error("no stream was created");

    bool attached = false;
    try {
      attached = stream->add_stream_output(platform::MAC_OUTPUT_AUDIO);
    } catch (const std::exception& e) {
      throw StartFailure{QStringLiteral("addStreamOutput failed: ") + what_of(e)};
    }
    if (!attached) throw StartFailure{QStringLiteral("ScreenCaptureKit refused to attach the audio output.")};

    auto start_wait = std::make_shared<Completion<std::optional<QString>>>();
    stream->start_capture([start_wait](std::optional<QString> error) { start_wait->set(std::move(error)); });
    if (!start_wait->wait(START_WAIT_MS)) {
      throw StartFailure{QStringLiteral("Timed out starting ScreenCaptureKit stream.")};
    }
    if (start_wait->value()) {
      throw StartFailure{
          QStringLiteral("ScreenCaptureKit start error — most likely Screen Recording permission is denied. (") +
          *start_wait->value() + QLatin1Char(')')};
    }

    // The members are filled only once capture has been confirmed, so a failed start leaves
    // nothing for stop() to end.
    stream_ = std::move(stream);
    delegate_ = std::move(delegate);
    running_ = true;
    return true;
  } catch (const StartFailure& failure) {
    // A stream that starts after we gave up must not feed a segmenter nobody owns.
    if (delegate) {
      delegate->set_processor(nullptr);
      delegate->set_on_stopped(nullptr);
    }
    last_error_ = failure.text;
    return false;
  } catch (...) {
    if (delegate) {
      delegate->set_processor(nullptr);
      delegate->set_on_stopped(nullptr);
    }
    // Passed on to start(), which logs it and sets last_error_.
    throw;
  }
}

void ScreenCaptureKitRecorder::stop() {
  // Nothing to do after a failed start or an earlier stop(); the destructor relies on this.
  if (!running_ && !stream_) return;
  running_ = false;
  std::shared_ptr<platform::MacCaptureStream> stream = std::move(stream_);
  stream_.reset();
  // Buffers still on their way belong to a run that has ended.
  if (delegate_) {
    delegate_->set_processor(nullptr);
    // Cleared before the stream is stopped, so that an end asked for here is not reported as one
    // made by the system.
    delegate_->set_on_stopped(nullptr);
  }
  delegate_.reset();
  if (!stream) return;
  auto stop_wait = std::make_shared<Completion<std::optional<QString>>>();
  try {
    stream->stop_capture([stop_wait](std::optional<QString> error) { stop_wait->set(std::move(error)); });
    // The wait is limited, so a handler that does not answer cannot hold stop() for good. An error
    // that arrives in time is logged; running out of time is accepted without a message.
    if (stop_wait->wait(STOP_WAIT_MS) && stop_wait->value()) {
      LOG.warning(QStringLiteral("SCStream.stop failed: ") + *stop_wait->value());
    }
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("SCStream.stop failed: ") + what_of(e));
  }
}

}  // namespace lumora
