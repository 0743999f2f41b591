/*
 * Records the microphone and the system's own sound, feeds the samples to a VadProcessor, and
 * lists the devices to choose from. Microphone blocks arrive in a PortAudio callback; system sound
 * is read on a detached thread, or handed to ScreenCaptureKitRecorder on macOS. The recorder and
 * the device lists share one mutex around PortAudio. A source that ends by itself is marked as
 * ended and then reported through on_ended. stop() first marks the end as wanted, so it is not
 * reported as a loss, then ends feeding and flushes the processor.
 */
#include "modules/audio/audio_capture.h"

#include "modules/audio/mac_audio_capture.h"
#include "modules/core/logging.h"
#include "platform/loopback_source.h"
#include "platform/mac_sck.h"
#include "platform/os.h"
#include "platform/runtime_library.h"
#include "platform/sound_messages.h"

#include <QtEndian>

#include <portaudio.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lumora {

// One open PortAudio stream and what its callbacks reach.
struct MicStream {
  // Null until the stream has been opened; the cleanup in start() and stop() goes by this.
  PaStream* stream = nullptr;
  // Borrowed from MicRecorder, which closes the stream before it lets the processor go.
  VadProcessor* processor = nullptr;
  EndedCallback on_ended;
  // Set before the stream is stopped or closed, so that mic_finished_callback() can tell a wanted
  // end from a loss.
  std::atomic<bool> stopping{false};
  // Written on PortAudio's side and read by MicRecorder::running(), hence atomic.
  std::atomic<bool> ended{false};
};

namespace {

const Log LOG{"modules.audio_capture"};

QString what_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

// PortAudio, and ALSA and JACK under it, are loaded when a microphone is
// first opened or listed.
#define LUMORA_PORTAUDIO_FUNCTIONS(X)                        \
  X(Initialize, Pa_Initialize)                               \
  X(Terminate, Pa_Terminate)                                 \
  X(GetErrorText, Pa_GetErrorText)                           \
  X(GetLastHostErrorInfo, Pa_GetLastHostErrorInfo)           \
  X(GetDeviceCount, Pa_GetDeviceCount)                       \
  X(GetDeviceInfo, Pa_GetDeviceInfo)                         \
  X(GetDefaultInputDevice, Pa_GetDefaultInputDevice)         \
  X(OpenStream, Pa_OpenStream)                               \
  X(SetStreamFinishedCallback, Pa_SetStreamFinishedCallback) \
  X(StartStream, Pa_StartStream)                             \
  X(StopStream, Pa_StopStream)                               \
  X(CloseStream, Pa_CloseStream)

// Members and loader are both made from the one list above, so a further PortAudio call is added
// there.
struct PortAudio {
  LUMORA_PORTAUDIO_FUNCTIONS(LUMORA_RUNTIME_MEMBER)
};

const platform::RuntimeFunctions<PortAudio>& portaudio_library() {
  // Loaded once per process, and a failure is kept as well: a library that was missing the first
  // time is not looked for again.
  static const auto loaded =
      LUMORA_RUNTIME_LOAD(PortAudio, LUMORA_PORTAUDIO_FUNCTIONS, QStringLiteral(LUMORA_PORTAUDIO_SONAME),
                          QStringLiteral("the audio library (" LUMORA_PORTAUDIO_SONAME ")"));
  return loaded;
}

// For calls made after initialize_portaudio() succeeded, which loaded it.
const PortAudio& portaudio() { return portaudio_library().api; }

QString pa_error_text(PaError error) {
  QString text = QString::fromUtf8(portaudio().GetErrorText(error));
  // For this code PortAudio's own text is general; the host's error, when there is one, is added
  // in brackets.
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = portaudio().GetLastHostErrorInfo();
    if (host && host->errorText && *host->errorText)
      text += QStringLiteral(" (") + QString::fromUtf8(host->errorText) + QLatin1Char(')');
  }
  return text;
}

// Several bits may be set at once: an underflow and an overflow of the input give "input
// underflow, input overflow".
QString status_flags_text(PaStreamCallbackFlags flags) {
  QStringList names;
  if (flags & paInputUnderflow) names << QStringLiteral("input underflow");
  if (flags & paInputOverflow) names << QStringLiteral("input overflow");
  if (flags & paOutputUnderflow) names << QStringLiteral("output underflow");
  if (flags & paOutputOverflow) names << QStringLiteral("output overflow");
  if (flags & paPrimingOutput) names << QStringLiteral("priming output");
  return names.join(QStringLiteral(", "));
}

// Runs on PortAudio's audio thread. No exception may leave it, because the caller is C code, and
// it returns paContinue even after a failed feed, so one bad block does not end the recording.
int mic_block_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags flags, void* user) {
  try {
    if (flags) LOG.debug(QStringLiteral("mic status: ") + status_flags_text(flags));
    // One channel was asked for, so the block is the first channel already.
    if (input) {
      static_cast<MicStream*>(user)->processor->feed(std::span(static_cast<const float*>(input), frames));
    }
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("VAD feed failed: ") + what_of(e));
  } catch (...) {
  }
  return paContinue;
}

// Probing ALSA's configuration and a JACK server nobody runs makes the sound
// libraries print pages of messages; they are kept at debug level. Real
// failures come back from PortAudio's calls and are reported there.
// Loads PortAudio on first use and initialises it; empty on success,
// otherwise why not.
QString initialize_portaudio() {
  const auto& library = portaudio_library();
  if (!library.ok()) return library.failure;
  // Done before Initialize(), because the probing that prints the messages happens inside that
  // call.
  platform::route_sound_library_messages([](const QString& message) { LOG.debug(message); });
  const PaError error = library.api.Initialize();
  return error == paNoError ? QString() : pa_error_text(error);
}

// PortAudio calls this once the stream is inactive: after a stop, or when the
// host ends it (a lost sound server, a removed device).
void mic_finished_callback(void* user) {
  auto* stream = static_cast<MicStream*>(user);
  if (stream->stopping) return;
  // Set before on_ended is called, so an owner that asks running() from the report already gets
  // false.
  stream->ended = true;
  try {
    // PortAudio keeps no reason; a server that is gone is the usual one.
    QString why;
    const QString reason = platform::loopback_available(&why) ? QStringLiteral("the input stream ended") : why;
    LOG.warning(QStringLiteral("microphone stream ended: ") + reason);
    if (stream->on_ended) stream->on_ended(reason);
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("microphone end report failed: ") + what_of(e));
  } catch (...) {
  }
}

// PortAudio is not thread-safe and start() may run off the interface thread;
// a start that hangs in the library holds this for as long as it hangs.
std::timed_mutex& portaudio_mutex() {
  // Timed so that the device lists can give up after LIST_WAIT; start() and stop() wait without a
  // limit.
  static std::timed_mutex mutex;
  return mutex;
}

// How long the device lists wait for a start that is still in the library.
constexpr auto LIST_WAIT = std::chrono::seconds(2);

// PortAudio counts its users; every successful initialize is paired with a terminate.
class PortAudioSession {
 public:
  PortAudioSession() : failure_(initialize_portaudio()) {}
  ~PortAudioSession() {
    // A failed initialize must not be paired with a terminate.
    if (ok()) portaudio().Terminate();
  }
  // A copy would terminate a second time for one initialize.
  PortAudioSession(const PortAudioSession&) = delete;
  PortAudioSession& operator=(const PortAudioSession&) = delete;
  bool ok() const { return failure_.isEmpty(); }
  const QString& failure() const { return failure_; }

 private:
  QString failure_;
};

// Marks the reading thread done; a thread that ended without stop() tells the owner why.
void finish_reading(LoopbackRecorder::ReaderState& state, const QString& failure) {
  bool by_itself = false;
  std::shared_ptr<platform::LoopbackStream> stream;
  {
    // Under the gate because stop() sets the flag and interrupts the stream there. Once the stream
    // has been moved out, stop() finds a null pointer and leaves it alone.
    std::lock_guard lock(state.gate);
    by_itself = !state.stop;
    stream = std::move(state.stream);
  }
  stream.reset();  // the connection closes before anyone is told
  // Both flags are set before on_ended runs, so the owner sees the final state from within the
  // report.
  if (by_itself) state.ended = true;
  state.finished = true;
  if (!by_itself || !state.on_ended) return;
  try {
    state.on_ended(failure.isEmpty() ? QStringLiteral("the recording ended") : failure);
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("system-audio end report failed: ") + what_of(e));
  } catch (...) {
  }
}

// Body of the detached reading thread: resolves the device, opens the stream, then reads, mixes
// down and feeds until stop() or a failure. It holds its own shares of the state and the
// processor, because the recorder may be destroyed while a read is still in progress.
void reading_loop(std::shared_ptr<LoopbackRecorder::ReaderState> state, std::shared_ptr<VadProcessor> processor,
                  QString device_name) {
  QString failure;
  try {
    QString device;
    try {
      device = platform::resolve_loopback_device(device_name);
    } catch (const std::exception& e) {
      LOG.error(QStringLiteral("loopback resolve failed: ") + what_of(e));
      finish_reading(*state, what_of(e));
      return;
    }
    // Opened without the gate, so that stop() need not wait for the connection.
    auto stream = std::make_shared<platform::LoopbackStream>(device, SAMPLE_RATE, CHANNELS);
    {
      // From here stop() can interrupt the stream. If stop() came earlier it found no stream, and
      // the check at the top of the loop ends the thread before the first read.
      std::lock_guard lock(state->gate);
      state->stream = stream;
    }
    for (;;) {
      {
        std::lock_guard lock(state->gate);
        if (state->stop) break;
      }
      std::vector<float> data;
      try {
        // The read runs without the gate; otherwise stop() could not get in to interrupt it.
        data = stream->read(BLOCK_SAMPLES);
      } catch (const std::exception& e) {
        std::lock_guard lock(state->gate);
        if (state->stop) break;  // stop() cut the read short
        LOG.warning(QStringLiteral("loopback record() failed: ") + what_of(e));
        failure = what_of(e);
        break;
      }
      // No data yet is not an end; going round again also looks at the stop flag.
      if (data.empty()) continue;
      // The stream may deliver more channels than were asked for, while the processor takes mono.
      if (stream->channels() > 1) data = downmix_to_mono(data, stream->channels());
      // Fed under the gate: once stop() holds it, this recorder feeds no more.
      std::lock_guard lock(state->gate);
      // stop() may have come during the read; that block is dropped, because the processor is
      // flushed right after stop() lets go of the gate.
      if (state->stop) break;
      processor->feed(data);
    }
  } catch (const std::exception& e) {
    LOG.error(QStringLiteral("LoopbackRecorder loop crashed: ") + what_of(e));
    failure = what_of(e);
  } catch (...) {
    LOG.error(QStringLiteral("LoopbackRecorder loop crashed: unknown error"));
    failure = QStringLiteral("unknown error");
  }
  finish_reading(*state, failure);
}

}  // namespace

// --- device lists

std::vector<InputDevice> list_input_devices() {
  std::vector<InputDevice> devices;
  // An empty result therefore means either no input devices or a library that could not be asked;
  // the log tells which.
  std::unique_lock pa(portaudio_mutex(), LIST_WAIT);
  if (!pa.owns_lock()) {
    LOG.warning(QStringLiteral("list_input_devices: the audio library is busy opening a device"));
    return devices;
  }
  // Declared after the lock, so it is destroyed first and Terminate() still runs under the mutex.
  PortAudioSession session;
  if (!session.ok()) {
    LOG.warning(QStringLiteral("list_input_devices: ") + session.failure());
    return devices;
  }
  const PaDeviceIndex count = portaudio().GetDeviceCount();
  // PortAudio returns a negative error code in place of the count.
  if (count < 0) {
    LOG.warning(QStringLiteral("list_input_devices: ") + pa_error_text(count));
    return devices;
  }
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = portaudio().GetDeviceInfo(i);
    if (!info) {
      LOG.warning(QStringLiteral("list_input_devices: no information on device %1").arg(i));
      break;
    }
    // Output-only devices are left out, but the others keep PortAudio's index. With an output at 0
    // and a microphone at 1, the first entry has index 1, so an entry's place in the list is not
    // its device number.
    if (info->maxInputChannels <= 0) continue;
    QString name = info->name ? QString::fromUtf8(info->name) : QString();
    if (name.isEmpty()) name = QStringLiteral("Device %1").arg(i);
    devices.push_back({i, name});
  }
  return devices;
}

std::vector<OutputDevice> list_output_devices() {
  std::vector<OutputDevice> devices;
  // The loopback names come first where they exist; PortAudio's outputs are listed when there are
  // none, and on macOS.
  if (!platform::is_macos()) {
    try {
      for (const QString& name : platform::loopback_speakers()) devices.push_back({name, name});
    } catch (const std::exception& e) {
      LOG.warning(QStringLiteral("list_output_devices: loopback speakers unavailable: ") + what_of(e));
      // Drops a half-built list, so that the PortAudio list below is used instead.
      devices.clear();
    }
    if (!devices.empty()) return devices;
  }
  std::unique_lock pa(portaudio_mutex(), LIST_WAIT);
  if (!pa.owns_lock()) return devices;
  PortAudioSession session;
  if (!session.ok()) return devices;
  const PaDeviceIndex count = portaudio().GetDeviceCount();
  // A negative count, which is an error code, skips the loop and leaves the list empty.
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = portaudio().GetDeviceInfo(i);
    if (!info || info->maxOutputChannels <= 0) continue;
    QString name = info->name ? QString::fromUtf8(info->name) : QString();
    if (name.isEmpty()) name = QStringLiteral("Output %1").arg(i);
    devices.push_back({name, name});
  }
  return devices;
}

bool loopback_supported() {
  // On macOS the bridge must load and the system must also be recent enough, which is_available()
  // checks.
  if (platform::is_macos()) return platform::mac_screen_capture() != nullptr && is_available();
  return platform::loopback_available();
}

// --- MicRecorder

MicRecorder::MicRecorder(SegmentCallback on_segment, LevelCallback on_level, std::optional<int> device,
                         double vad_threshold, double silence_seconds, double min_segment_seconds,
                         double max_segment_seconds)
    : device_(device),
      processor_(std::make_unique<VadProcessor>(std::move(on_segment), QString::fromLatin1(SOURCE_MIC),
                                                std::move(on_level), vad_threshold, silence_seconds,
                                                min_segment_seconds, max_segment_seconds)) {}

// Closes the stream while processor_ still exists, since the callback reaches the processor
// through a raw pointer.
MicRecorder::~MicRecorder() { stop(); }

// running_ stays true after the stream has ended by itself, until stop() or the next start()
// cleans up; the ended flag makes the answer false meanwhile.
bool MicRecorder::running() const { return running_ && stream_ && !stream_->ended; }

bool MicRecorder::start() {
  if (running()) return true;
  // Closes the dead stream and flushes what it had recorded. It has to come before the lock below:
  // stop() takes the same mutex, which is not recursive.
  if (running_) stop();  // the stream ended by itself
  last_error_.reset();
  std::lock_guard pa(portaudio_mutex());
  auto stream = std::make_unique<MicStream>();
  stream->processor = processor_.get();
  stream->on_ended = on_ended_;
  try {
    if (!device_) {
      // What "the default" means right now, so a later change can be told apart.
      try {
        // Failing to learn the default's name does not stop the recording; the name just stays
        // empty.
        opened_on_ = platform::default_devices().source;
      } catch (const std::exception&) {
        opened_on_.clear();
      }
    }
    if (!initialized_) {
      const QString failure = initialize_portaudio();
      if (!failure.isEmpty()) throw std::runtime_error(failure.toStdString());
      initialized_ = true;
    }
    const PaDeviceIndex index = device_ ? *device_ : portaudio().GetDefaultInputDevice();
    if (index == paNoDevice) throw std::runtime_error("no default input device");
    const PaDeviceIndex count = portaudio().GetDeviceCount();
    // A chosen index may be out of date after a device was unplugged. With four devices, 0 to 3
    // pass and 4 is refused.
    if (index < 0 || index >= count) {
      throw std::runtime_error(
          QStringLiteral("%1 (device %2)").arg(pa_error_text(paInvalidDevice)).arg(index).toStdString());
    }
    const PaDeviceInfo* info = portaudio().GetDeviceInfo(index);
    if (!info) throw std::runtime_error(pa_error_text(paInvalidDevice).toStdString());

    PaStreamParameters params{};
    params.device = index;
    params.channelCount = CHANNELS;
    // Must stay in step with mic_block_callback(), which reads the block as floats.
    params.sampleFormat = paFloat32;
    params.suggestedLatency = info->defaultLowInputLatency;
    params.hostApiSpecificStreamInfo = nullptr;
    // The callback gets the address of the MicStream itself. That object stays in place when the
    // unique_ptr is moved into stream_ later on.
    PaError err = portaudio().OpenStream(&stream->stream, &params, nullptr, SAMPLE_RATE, BLOCK_SAMPLES, paNoFlag,
                                         mic_block_callback, stream.get());
    if (err != paNoError) {
      // Nothing was opened, so the cleanup below must find no handle to close.
      stream->stream = nullptr;
      throw std::runtime_error(pa_error_text(err).toStdString());
    }
    // PortAudio accepts this callback only while the stream is stopped, so it is set between
    // opening and starting.
    err = portaudio().SetStreamFinishedCallback(stream->stream, mic_finished_callback);
    if (err != paNoError) throw std::runtime_error(pa_error_text(err).toStdString());
    err = portaudio().StartStream(stream->stream);
    if (err != paNoError) throw std::runtime_error(pa_error_text(err).toStdString());
  } catch (const std::exception& e) {
    last_error_ = what_of(e);
    LOG.error(QStringLiteral("MicRecorder.start: ") + what_of(e));
    if (stream->stream) {
      // Set first, so that closing a half-started stream is not reported as a lost microphone.
      stream->stopping = true;
      portaudio().CloseStream(stream->stream);
    }
    // Gives back the initialize made above, so that the next start() begins afresh.
    if (initialized_) {
      portaudio().Terminate();
      initialized_ = false;
    }
    return false;
  }
  // Kept only after every step has succeeded; a failed start leaves stream_ empty and running_
  // false.
  stream_ = std::move(stream);
  running_ = true;
  return true;
}

void MicRecorder::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop().
  if (!running_) return;
  running_ = false;
  {
    std::lock_guard pa(portaudio_mutex());
    if (stream_ && stream_->stream) {
      // Before StopStream(), because stopping triggers mic_finished_callback(), which would
      // otherwise report a loss.
      stream_->stopping = true;
      // Stopping waits for the callbacks, so nothing is fed after this.
      portaudio().StopStream(stream_->stream);
      portaudio().CloseStream(stream_->stream);
    }
    stream_.reset();
    if (initialized_) {
      portaudio().Terminate();
      initialized_ = false;
    }
  }
  // Flushed after the last callback, so no feed runs alongside it, and outside the braces, so the
  // PortAudio mutex is already free.
  processor_->flush();
}

// --- LoopbackRecorder

LoopbackRecorder::LoopbackRecorder(SegmentCallback on_segment, LevelCallback on_level,
                                   std::optional<QString> device_name, double vad_threshold, double silence_seconds,
                                   double min_segment_seconds, double max_segment_seconds)
    : device_name_(std::move(device_name)),
      processor_(std::make_shared<VadProcessor>(std::move(on_segment), QString::fromLatin1(SOURCE_SPEAKER),
                                                std::move(on_level), vad_threshold, silence_seconds,
                                                min_segment_seconds, max_segment_seconds)) {}

LoopbackRecorder::~LoopbackRecorder() { stop(); }

// On macOS the backend knows whether capture goes on; elsewhere the reading thread sets ended when
// it finishes without stop(). Either can turn the answer false while running_ is still true.
bool LoopbackRecorder::running() const {
  if (!running_) return false;
  if (mac_backend_) return mac_backend_->running();
  return !(reader_ && reader_->ended);
}

bool LoopbackRecorder::start() {
  last_error_.reset();
  if (running()) return true;
  // Flushes the ended run and clears the macOS backend before a new run is set up.
  if (running_) stop();  // the capture ended by itself
  return platform::is_macos() ? start_mac() : start_loopback();
}

bool LoopbackRecorder::start_mac() {
  QString load_error;
  std::shared_ptr<platform::MacScreenCapture> api = platform::mac_screen_capture(&load_error);
  if (!api) {
    last_error_ = QStringLiteral(
        "ScreenCaptureKit support is unavailable. Install Lumora's macOS extras (the ScreenCaptureKit bridge) to "
        "capture speaker audio.");
    LOG.error(QStringLiteral("LoopbackRecorder.start (mac import): ") + load_error);
    return false;
  }
  if (!is_available()) {
    last_error_ = QStringLiteral("Speaker capture requires macOS 13 (Ventura) or later.");
    LOG.error(*last_error_);
    return false;
  }
  // A new backend for each start, sharing this recorder's processor; it is kept only if its start
  // succeeds.
  auto backend = std::make_unique<ScreenCaptureKitRecorder>(processor_, api);
  backend->set_on_ended(on_ended_);
  if (!backend->start()) {
    // The backend's own reason comes first; the general hint about the permission is used when it
    // gives none.
    last_error_ = backend->last_error().value_or(QStringLiteral(
        "Could not start system-audio capture. Make sure Screen Recording permission is granted in System Settings."));
    return false;
  }
  mac_backend_ = std::move(backend);
  running_ = true;
  return true;
}

bool LoopbackRecorder::start_loopback() {
  QString reason;
  if (!platform::loopback_available(&reason)) {
    last_error_ = platform::loopback_missing_text();
    LOG.error(*last_error_ + QStringLiteral(" (") + reason + QLatin1Char(')'));
    return false;
  }
  const QString name = device_name_.value_or(QString());
  try {
    // Resolved here once so that a wrong device shows up at start.
    platform::resolve_loopback_device(name, &sink_);
    // A new state for each start: the thread of an earlier run may still be winding down, and it
    // must go on seeing its own stop flag.
    auto state = std::make_shared<ReaderState>();
    // Copied for this run, so a callback set later takes effect at the next start.
    state->on_ended = on_ended_;
    // The thread is detached, so everything it uses is passed as a shared pointer or a copy. If it
    // cannot be created, the exception leaves reader_ as it was and start() returns false.
    std::thread(reading_loop, state, processor_, name).detach();
    reader_ = std::move(state);
  } catch (const std::exception& e) {
    last_error_ = what_of(e);
    LOG.error(QStringLiteral("LoopbackRecorder.start: ") + what_of(e));
    return false;
  }
  running_ = true;
  return true;
}

void LoopbackRecorder::stop() {
  if (!running_) return;
  running_ = false;
  if (mac_backend_) {
    try {
      mac_backend_->stop();
    } catch (const std::exception& e) {
      LOG.warning(QStringLiteral("mac backend stop: ") + what_of(e));
    }
    mac_backend_.reset();
    // Flushed after the backend has stopped and cut its delegate off from the processor.
    processor_->flush();
    return;
  }
  if (reader_) {
    // Not waited for: the read in progress fails at once and the thread ends.
    std::lock_guard lock(reader_->gate);
    reader_->stop = true;
    if (reader_->stream) reader_->stream->interrupt();
  }
  // The gate has been released by now, and the thread checks the stop flag before it feeds, so
  // nothing follows this flush from that run.
  processor_->flush();
}

}  // namespace lumora
