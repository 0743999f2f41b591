#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace lumora::platform {

// System-audio loopback capture. On Linux: the monitor source of a PulseAudio
// sink (PipeWire's pulse server included), found through introspection.
// Every call that fails throws std::runtime_error with a readable text.

// True when the facility can be used: a sound server answers.
bool loopback_available(QString* reason = nullptr);

// Tells the user what to install or start when the facility is missing.
QString loopback_missing_text();

// Names of the output devices whose audio can be recorded, default first.
QStringList loopback_speakers();

// The capture device that records `output_name` (matched by description or by
// sink name), or the default output device when the name is empty. The sink's
// own server name goes to `sink_name` when given.
QString resolve_loopback_device(const QString& output_name, QString* sink_name = nullptr);

// The sound server's default output and input devices, by their server names.
struct DefaultDevices {
  QString sink;
  QString source;
};
DefaultDevices default_devices();

// A blocking recording of one capture device in 32-bit float samples. It
// stays on that device: when the device goes away, reading fails.
class LoopbackStream {
 public:
  LoopbackStream(const QString& device, int sample_rate, int channels);
  ~LoopbackStream();
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;

  // Blocks until `frames` frames are there; interleaved samples.
  std::vector<float> read(int frames);
  // Makes a waiting read() and every later one fail at once; any thread.
  void interrupt();
  int channels() const { return channels_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int channels_;
};

}  // namespace lumora::platform
