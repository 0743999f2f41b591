#include "platform/loopback_source.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace lumora::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A server that accepts the connection but never answers must not hang the
// interface thread: every introspection exchange has this much time.
constexpr auto INTROSPECT_TIMEOUT = std::chrono::seconds(3);

std::runtime_error pulse_error(const std::string& what, int code) {
  return std::runtime_error(what + ": " + pa_strerror(code));
}

struct SinkEntry {
  std::string name;
  std::string description;
  std::string monitor;
};

// One short-lived connection for introspection, driven on the calling thread.
class PulseQuery {
 public:
  PulseQuery() : deadline_(Clock::now() + INTROSPECT_TIMEOUT) {
    loop_ = pa_mainloop_new();
    if (!loop_) throw std::runtime_error("cannot create a PulseAudio main loop");
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Lumora");
    if (!context_) {
      pa_mainloop_free(loop_);
      throw std::runtime_error("cannot create a PulseAudio context");
    }
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      const int code = pa_context_errno(context_);
      release();
      throw pulse_error("cannot connect to the sound server", code);
    }
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        const int code = pa_context_errno(context_);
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

  std::string default_sink() {
    struct Result {
      std::string name;
    } result;
    wait(pa_context_get_server_info(
             context_,
             [](pa_context*, const pa_server_info* info, void* user) {
               if (info && info->default_sink_name) static_cast<Result*>(user)->name = info->default_sink_name;
             },
             &result),
         "cannot read the sound server's information");
    return result.name;
  }

  std::vector<SinkEntry> sinks() {
    std::vector<SinkEntry> result;
    wait(pa_context_get_sink_info_list(
             context_,
             [](pa_context*, const pa_sink_info* info, int eol, void* user) {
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
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  void wait(pa_operation* op, const std::string& what) {
    if (!op) throw pulse_error(what, pa_context_errno(context_));
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || !iterate()) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
        throw std::runtime_error(what + ": the sound server did not answer");
      }
    }
    pa_operation_unref(op);
  }

  void release() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    if (loop_) {
      pa_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  Clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

QString display_name(const SinkEntry& sink) {
  return QString::fromStdString(sink.description.empty() ? sink.name : sink.description);
}

}  // namespace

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

QStringList loopback_speakers() {
  PulseQuery query;
  const std::string fallback = query.default_sink();
  QStringList names;
  for (const SinkEntry& sink : query.sinks()) {
    if (sink.monitor.empty()) continue;
    if (sink.name == fallback) {
      names.prepend(display_name(sink));
    } else {
      names.append(display_name(sink));
    }
  }
  return names;
}

QString resolve_loopback_device(const QString& output_name) {
  PulseQuery query;
  const std::vector<SinkEntry> sinks = query.sinks();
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
  return QString::fromStdString(found->monitor);
}

struct LoopbackStream::Impl {
  pa_simple* simple = nullptr;
};

LoopbackStream::LoopbackStream(const QString& device, int sample_rate, int channels)
    : impl_(std::make_unique<Impl>()), channels_(channels) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = static_cast<uint32_t>(sample_rate);
  spec.channels = static_cast<uint8_t>(channels);
  if (!pa_sample_spec_valid(&spec)) throw std::runtime_error("invalid recording format");
  // Small fragments keep the reads close to one block of latency.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(sample_rate / 100 * channels * static_cast<int>(sizeof(float)));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  int error = 0;
  const std::string name = device.toStdString();
  impl_->simple =
      pa_simple_new(nullptr, "Lumora", PA_STREAM_RECORD, name.c_str(), "System audio", &spec, nullptr, &attr, &error);
  if (!impl_->simple) throw pulse_error("cannot record from \"" + name + "\"", error);
}

LoopbackStream::~LoopbackStream() {
  if (impl_->simple) pa_simple_free(impl_->simple);
}

std::vector<float> LoopbackStream::read(int frames) {
  std::vector<float> samples(static_cast<size_t>(frames) * static_cast<size_t>(channels_));
  int error = 0;
  if (pa_simple_read(impl_->simple, samples.data(), samples.size() * sizeof(float), &error) < 0) {
    throw pulse_error("read failed", error);
  }
  return samples;
}

}  // namespace lumora::platform
