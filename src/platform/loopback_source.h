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
// sink name), or the default output device when the name is empty.
QString resolve_loopback_device(const QString& output_name);

// A blocking recording of one capture device in 32-bit float samples.
class LoopbackStream {
 public:
  LoopbackStream(const QString& device, int sample_rate, int channels);
  ~LoopbackStream();
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;

  // Blocks until `frames` frames are there; interleaved samples.
  std::vector<float> read(int frames);
  int channels() const { return channels_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int channels_;
};

}  // namespace lumora::platform
