#pragma once

#include "support/scoped_env.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <mutex>
#include <vector>

namespace lumora::test {

// A block whose every sample is `value`, so its RMS level is |value|.
std::vector<float> constant_block(float value, int samples = 480);
// A sine tone at 16 kHz.
std::vector<float> sine_block(double frequency, double amplitude, int samples);

// The fields of a canonical 44-byte-header PCM WAV file.
struct WavInfo {
  bool valid = false;
  int format = 0;
  int channels = 0;
  int sample_rate = 0;
  int byte_rate = 0;
  int block_align = 0;
  int bits = 0;
  qint64 riff_size = 0;
  qint64 data_size = 0;
  std::vector<qint16> samples;
};
WavInfo parse_wav(const QByteArray& bytes);

// Segments handed to a segment callback, from any thread.
class SegmentSink {
 public:
  struct Segment {
    QByteArray wav;
    QString source;
  };
  void add(const QByteArray& wav, const QString& source);
  std::vector<Segment> segments() const;
  size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Segment> segments_;
};

// Writes the log to a file of its own while alive, so tests can look for lines.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  QString text() const;
  bool contains(const QString& fragment) const { return text().contains(fragment); }

 private:
  QTemporaryDir dir_;
};

// Speech for the real-audio tests: espeak-ng writes the sentence to a WAV
// file. Fails the calling test (returns an empty path) when espeak-ng is missing.
QString make_speech_wav(const QString& text, const QString& folder);
// A steady tone loud enough to count as speech, as a WAV file: a segment in
// progress for as long as it plays.
QString make_tone_wav(double seconds, const QString& folder);
// Plays a sound file into a PulseAudio sink with paplay; true when it played.
bool play_into_sink(const QString& path, const QString& sink = QStringLiteral("lumora_null"));
// Runs pactl with the arguments; its standard output, or an empty string on failure.
QString pactl(const QStringList& args, bool* ok = nullptr);
// Has the sound server end every recording stream, as when it drops a client;
// the number ended, or -1 when the server could not be asked.
int kill_recording_streams();

// A PulseAudio server of the test's own on a private socket, laid out like the
// test environment's: a null sink "lumora_null" as default sink, its monitor as
// default source. While it lives, PULSE_SERVER points at it, so libpulse, ALSA's
// pulse plugin and pactl all reach it; it can be stopped and started again on
// the same socket.
class PrivateSoundServer {
 public:
  PrivateSoundServer();
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  // Starts it (again); true once it answers.
  bool start();
  // Ends it as a crash would, without a word to its clients.
  void kill();
  bool running() const { return process_.state() != QProcess::NotRunning; }

 private:
  QTemporaryDir dir_;
  QProcess process_;
  ScopedEnv server_;
};

// A sound server socket that takes connections and never answers (a frozen
// server). PULSE_SERVER points at it while it lives.
class SilentSoundServer {
 public:
  SilentSoundServer();
  ~SilentSoundServer();
  SilentSoundServer(const SilentSoundServer&) = delete;
  SilentSoundServer& operator=(const SilentSoundServer&) = delete;
  bool listening() const { return fd_ >= 0; }

 private:
  QTemporaryDir dir_;
  int fd_ = -1;
  std::unique_ptr<ScopedEnv> server_;
};

}  // namespace lumora::test
