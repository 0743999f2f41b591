/*
 * Finds the monitor source that belongs to a PulseAudio output and records float samples from such
 * a source. Lookups open a short-lived connection and run its main loop on the calling thread,
 * under one time limit. Recording uses a main loop with its own thread: callbacks there signal,
 * while the constructor and read() hold the loop's lock and wait for those signals. Failures are
 * thrown as runtime errors, except in the availability check, which turns them into false and a
 * reason.
 */
#include "platform/loopback_source.h"

#include "platform/pulse_library.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace lumora::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A server that accepts the connection but never answers must not hang the
// interface thread: every introspection exchange has this much time.
constexpr auto INTROSPECT_TIMEOUT = std::chrono::seconds(3);

// Joins the caller's text and the library's text for the code, as in "cannot connect to the sound
// server: ...".
std::runtime_error pulse_error(const std::string& what, int code) {
  return std::runtime_error(what + ": " + pulse().strerror(code));
}

// Holds copies, because the library's info structure is valid only during its callback. An empty
// monitor means that the output cannot be recorded.
struct SinkEntry {
  std::string name;
  std::string description;
  std::string monitor;
};

// One short-lived connection for introspection, driven on the calling thread.
class PulseQuery {
 public:
  // Returns with a ready context or throws. The destructor does not run for a constructor that
  // throws, so each failing path frees what it has made. The deadline is set here once and shared
  // by the connection and all later requests of this object.
  PulseQuery() : deadline_(Clock::now() + INTROSPECT_TIMEOUT) {
    loop_ = pulse().mainloop_new();
    if (!loop_) throw std::runtime_error("cannot create a PulseAudio main loop");
    context_ = pulse().context_new(pulse().mainloop_get_api(loop_), "Lumora");
    if (!context_) {
      pulse().mainloop_free(loop_);
      throw std::runtime_error("cannot create a PulseAudio context");
    }
    // The flag keeps the library from starting a sound server when none is running.
    if (pulse().context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      // The code has to be read before release(), which drops the context it comes from.
      const int code = pulse().context_errno(context_);
      release();
      throw pulse_error("cannot connect to the sound server", code);
    }
    // The state only moves on while iterate() runs the loop, so each round checks it and then runs
    // the loop once.
    for (;;) {
      const pa_context_state_t state = pulse().context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        const int code = pulse().context_errno(context_);
        release();
        throw pulse_error("cannot connect to the sound server", code);
      }
      if (!iterate()) {
        release();
        throw std::runtime_error("cannot connect to the sound server: no answer in time");
      }
    }
  }

  ~PulseQuery() { release(); }
  PulseQuery(const PulseQuery&) = delete;
  PulseQuery& operator=(const PulseQuery&) = delete;

  // Gives the default output and input names in that order; one the server does not report stays
  // empty. The callback writes into the local result, which works because wait() leaves no request
  // running when it returns or throws.
  std::pair<std::string, std::string> defaults() {
    std::pair<std::string, std::string> result;
    wait(pulse().context_get_server_info(
             context_,
             [](pa_context*, const pa_server_info* info, void* user) {
               auto* out = static_cast<std::pair<std::string, std::string>*>(user);
               if (info && info->default_sink_name) out->first = info->default_sink_name;
               if (info && info->default_source_name) out->second = info->default_source_name;
             },
             &result),
         "cannot read the sound server's information");
    return result;
  }

  std::string default_sink() { return defaults().first; }

  std::vector<SinkEntry> sinks() {
    std::vector<SinkEntry> result;
    wait(pulse().context_get_sink_info_list(
             context_,
             [](pa_context*, const pa_sink_info* info, int eol, void* user) {
               // The closing call has a nonzero eol and carries no entry.
               if (eol || !info) return;
               SinkEntry entry;
               entry.name = info->name ? info->name : "";
               entry.description = info->description ? info->description : "";
               entry.monitor = info->monitor_source_name ? info->monitor_source_name : "";
               static_cast<std::vector<SinkEntry>*>(user)->push_back(std::move(entry));
             },
             &result),
         "cannot list the output devices");
    return result;
  }

 private:
  // Runs the loop once, waiting at most until the deadline; false once it has passed.
  bool iterate() {
    // Prepare, poll and dispatch are called one by one because only prepare takes a timeout, in
    // microseconds: at most 3,000,000 here, which fits an int. A failing library call gives false
    // as well, so callers treat it like a passed deadline.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    if (pulse().mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
    if (pulse().mainloop_poll(loop_) < 0) return false;
    return pulse().mainloop_dispatch(loop_) >= 0;
  }

  // Takes over the operation and drops its reference on every path. A null operation means the
  // request could not be made.
  void wait(pa_operation* op, const std::string& what) {
    if (!op) throw pulse_error(what, pulse().context_errno(context_));
    while (pulse().operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pulse().context_get_state(context_)) || !iterate()) {
        // Without the cancel, a late answer could still be written into the caller's result after
        // the throw has destroyed it.
        pulse().operation_cancel(op);
        pulse().operation_unref(op);
        throw std::runtime_error(what + ": the sound server did not answer");
      }
    }
    pulse().operation_unref(op);
  }

  // The context goes before the loop it runs on. Clearing the pointers makes a second call
  // harmless.
  void release() {
    if (context_) {
      pulse().context_disconnect(context_);
      pulse().context_unref(context_);
      context_ = nullptr;
    }
    if (loop_) {
      pulse().mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  Clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Either form is accepted by resolve_loopback_device, which compares with both the description and
// the name.
QString display_name(const SinkEntry& sink) {
  return QString::fromStdString(sink.description.empty() ? sink.name : sink.description);
}

}  // namespace

// Building the query is the whole test, as its constructor ends only with a ready connection or a
// throw. The caller may be held for up to the three seconds of the deadline.
bool loopback_available(QString* reason) {
  try {
    PulseQuery query;
    return true;
  } catch (const std::exception& e) {
    if (reason) *reason = QString::fromUtf8(e.what());
    return false;
  }
}

QString loopback_missing_text() {
  return QStringLiteral(
      "Speaker capture needs a running PulseAudio sound server (PulseAudio, or PipeWire with pipewire-pulse). "
      "Install the pulseaudio or pipewire-pulse package and sign in again.");
}

// Throws when the server cannot be reached. Both requests use one connection and so share its
// deadline.
QStringList loopback_speakers() {
  PulseQuery query;
  const std::string fallback = query.default_sink();
  QStringList names;
  for (const SinkEntry& sink : query.sinks()) {
    // An output without a monitor is left out, as resolve_loopback_device would refuse it.
    if (sink.monitor.empty()) continue;
    if (sink.name == fallback) {
      // Puts the default output first; the others keep the server's order.
      names.prepend(display_name(sink));
    } else {
      names.append(display_name(sink));
    }
  }
  return names;
}

// One request gives both names, so they come from the same answer.
DefaultDevices default_devices() {
  PulseQuery query;
  const auto [sink, source] = query.defaults();
  return {QString::fromStdString(sink), QString::fromStdString(source)};
}

// An empty name means the default output. Otherwise the first output whose description or name
// matches wins, so of two with the same description the earlier one is taken. The result is the
// monitor's name, not the output's; sink_name is written only on success.
QString resolve_loopback_device(const QString& output_name, QString* sink_name) {
  PulseQuery query;
  const std::vector<SinkEntry> sinks = query.sinks();
  // Points into sinks, which must not change while this is in use.
  const SinkEntry* found = nullptr;
  if (output_name.isEmpty()) {
    const std::string fallback = query.default_sink();
    if (fallback.empty()) throw std::runtime_error("no default output device");
    for (const SinkEntry& sink : sinks) {
      if (sink.name == fallback) found = &sink;
    }
    if (!found) throw std::runtime_error("the default output device \"" + fallback + "\" is not available");
  } else {
    const std::string wanted = output_name.toStdString();
    for (const SinkEntry& sink : sinks) {
      if (sink.description == wanted || sink.name == wanted) {
        found = &sink;
        break;
      }
    }
    if (!found) throw std::runtime_error("no output device named \"" + wanted + "\"");
  }
  if (found->monitor.empty()) {
    throw std::runtime_error("the output device \"" + found->name + "\" cannot be recorded");
  }
  if (sink_name) *sink_name = QString::fromStdString(found->name);
  return QString::fromStdString(found->monitor);
}

// A record stream on a main loop thread of its own. Unlike a simple
// connection, it refuses to be moved: when its device goes away the server
// ends it, instead of moving it to another input (the microphone, say).
struct LoopbackStream::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  // Set only while the constructor waits for the server.
  pa_time_event* deadline = nullptr;
  // Written on the loop's thread and read by the constructor, both with the loop's lock held.
  bool timed_out = false;
  // Never cleared: once set, each read that needs more samples throws.
  bool interrupted = false;
  // Interleaved samples taken from the server but not yet returned by read().
  std::vector<float> pending;

  // Also cleans up after a constructor that threw halfway, so each part may be null. The thread is
  // stopped first: after that no callback can run, and the rest can be freed without the lock. The
  // caller must not hold the lock here, or the loop's thread could not finish.
  ~Impl() {
    if (!loop) return;
    pulse().threaded_mainloop_stop(loop);
    if (deadline) pulse().threaded_mainloop_get_api(loop)->time_free(deadline);
    if (stream) {
      pulse().stream_disconnect(stream);
      pulse().stream_unref(stream);
    }
    if (context) {
      pulse().context_disconnect(context);
      pulse().context_unref(context);
    }
    pulse().threaded_mainloop_free(loop);
  }

  // Runs in callbacks on the loop's thread, which holds the lock then. The 0 means it does not
  // wait for the woken thread to respond.
  static void wake(void* user) { pulse().threaded_mainloop_signal(static_cast<Impl*>(user)->loop, 0); }

  // Call with the lock held, since the loop is already running. The time is the wall clock plus
  // 3,000,000 microseconds. When it comes, the flag is set and the waiting constructor is woken to
  // see it.
  void arm_deadline() {
    pa_mainloop_api* api = pulse().threaded_mainloop_get_api(loop);
    timeval when{};
    pulse().timeval_add(pulse().gettimeofday(&when),
                        std::chrono::duration_cast<std::chrono::microseconds>(INTROSPECT_TIMEOUT).count());
    deadline = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
          auto* self = static_cast<Impl*>(user);
          self->timed_out = true;
          wake(self);
        },
        this);
  }

  void disarm_deadline() {
    if (deadline) pulse().threaded_mainloop_get_api(loop)->time_free(deadline);
    // Keeps the destructor from freeing the event a second time.
    deadline = nullptr;
  }

  int error() const { return pulse().context_errno(context); }
};

namespace {

// What the owner shows the user, so the two usual endings are said plainly.
std::string read_failure(int code) {
  if (code == PA_ERR_CONNECTIONTERMINATED) return "lost the connection to the sound server";
  if (code == PA_ERR_KILLED) return "the sound server ended the recording; the device may be gone";
  return std::string("read failed: ") + pulse().strerror(code);
}

// Gives the lock back on a throw too. In the constructor this happens before impl_ is destroyed,
// as stopping the thread requires.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pulse().threaded_mainloop_lock(loop_); }
  ~LoopLock() { pulse().threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace

// Returns with a stream that is recording, or throws; impl_ then frees the parts made so far. The
// context's callback is set before the thread starts and before connecting, so no change of state
// goes unseen.
LoopbackStream::LoopbackStream(const QString& device, int sample_rate, int channels)
    : impl_(std::make_unique<Impl>()), channels_(channels) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = static_cast<uint32_t>(sample_rate);
  spec.channels = static_cast<uint8_t>(channels);
  // Refuses formats the library cannot handle, such as zero channels, before anything is created.
  if (!pulse().sample_spec_valid(&spec)) throw std::runtime_error("invalid recording format");
  const std::string name = device.toStdString();

  Impl& d = *impl_;
  d.loop = pulse().threaded_mainloop_new();
  if (!d.loop) throw std::runtime_error("cannot create a PulseAudio main loop");
  d.context = pulse().context_new(pulse().threaded_mainloop_get_api(d.loop), "Lumora");
  if (!d.context) throw std::runtime_error("cannot create a PulseAudio context");
  pulse().context_set_state_callback(
      d.context, [](pa_context*, void* user) { Impl::wake(user); }, &d);
  if (pulse().threaded_mainloop_start(d.loop) < 0) throw std::runtime_error("cannot start a PulseAudio main loop");

  // From here on the loop's thread runs too, so each use of the context and the stream needs this
  // lock.
  LoopLock lock(d.loop);
  // Connecting and opening share one deadline, so a server that never answers cannot hold us.
  d.arm_deadline();
  if (pulse().context_connect(d.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    throw pulse_error("cannot connect to the sound server", d.error());
  }
  for (;;) {
    const pa_context_state_t state = pulse().context_get_state(d.context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) throw pulse_error("cannot connect to the sound server", d.error());
    if (d.timed_out) throw std::runtime_error("cannot connect to the sound server: no answer in time");
    // Gives up the lock while it sleeps, so that callbacks can run. A wake only says that
    // something changed, which is why the state is checked again each time.
    pulse().threaded_mainloop_wait(d.loop);
  }

  d.stream = pulse().stream_new(d.context, "System audio", &spec, nullptr);
  if (!d.stream) throw pulse_error("cannot record from \"" + name + "\"", d.error());
  pulse().stream_set_state_callback(
      d.stream, [](pa_stream*, void* user) { Impl::wake(user); }, &d);
  // Only wakes read(), which fetches the data itself on its own thread.
  pulse().stream_set_read_callback(
      d.stream, [](pa_stream*, size_t, void* user) { Impl::wake(user); }, &d);
  // Small fragments keep the reads close to one block of latency.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // A hundredth of a second in bytes: 48000 Hz with 2 channels gives 480 * 2 * 4 = 3840. Dividing
  // first keeps it to whole frames.
  attr.fragsize = static_cast<uint32_t>(sample_rate / 100 * channels * static_cast<int>(sizeof(float)));
  // These three matter to playback only, so they keep the library's defaults.
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  if (pulse().stream_connect_record(d.stream, name.c_str(), &attr, flags) < 0) {
    throw pulse_error("cannot record from \"" + name + "\"", d.error());
  }
  for (;;) {
    const pa_stream_state_t state = pulse().stream_get_state(d.stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) throw pulse_error("cannot record from \"" + name + "\"", d.error());
    if (d.timed_out) throw std::runtime_error("cannot record from \"" + name + "\": no answer in time");
    pulse().threaded_mainloop_wait(d.loop);
  }
  // The deadline covers only the opening; read() waits without a time limit.
  d.disarm_deadline();
}

LoopbackStream::~LoopbackStream() = default;

// Blocks until frames * channels samples are there and returns exactly that many. What is left
// over stays for the next call: asked for 480 stereo frames with 700 samples pending, a fragment
// of 480 makes 1180, of which 960 are returned and 220 kept. frames must not be negative, as the
// cast would turn it into a huge count.
std::vector<float> LoopbackStream::read(int frames) {
  Impl& d = *impl_;
  const size_t wanted = static_cast<size_t>(frames) * static_cast<size_t>(channels_);
  LoopLock lock(d.loop);
  while (d.pending.size() < wanted) {
    // Tested only while samples are short, so a request that pending already covers still succeeds
    // after an interrupt.
    if (d.interrupted) throw std::runtime_error("read failed: interrupted");
    // A device that went away shows up here as a stream that is no longer ready, which ends the
    // wait with an error.
    if (pulse().context_get_state(d.context) != PA_CONTEXT_READY ||
        pulse().stream_get_state(d.stream) != PA_STREAM_READY) {
      throw std::runtime_error(read_failure(d.error()));
    }
    const void* data = nullptr;
    size_t bytes = 0;
    if (pulse().stream_peek(d.stream, &data, &bytes) < 0) throw pulse_error("read failed", d.error());
    if (bytes == 0) {
      // Nothing was handed out, so there is nothing to drop. The lock is free during the wait,
      // which lets callbacks and interrupt() in.
      pulse().threaded_mainloop_wait(d.loop);
      continue;
    }
    const size_t count = bytes / sizeof(float);
    if (data) {
      const auto* samples = static_cast<const float*>(data);
      d.pending.insert(d.pending.end(), samples, samples + count);
    } else {
      // Silence of the same length keeps the later samples at their place in time.
      d.pending.insert(d.pending.end(), count, 0.0f);  // a hole in the recording
    }
    // Peeking does not consume the fragment. It is dropped only after the copy, as its memory is
    // not valid afterwards; a hole has to be dropped as well.
    pulse().stream_drop(d.stream);
  }
  std::vector<float> samples(d.pending.begin(), d.pending.begin() + static_cast<std::ptrdiff_t>(wanted));
  d.pending.erase(d.pending.begin(), d.pending.begin() + static_cast<std::ptrdiff_t>(wanted));
  return samples;
}

// Meant for another thread than the one in read(): it can take the lock because a waiting read()
// has given it up. The signal wakes that read(), which then sees the flag and throws.
void LoopbackStream::interrupt() {
  Impl& d = *impl_;
  LoopLock lock(d.loop);
  d.interrupted = true;
  pulse().threaded_mainloop_signal(d.loop, 0);
}

}  // namespace lumora::platform
