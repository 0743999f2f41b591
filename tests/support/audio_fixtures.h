#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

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
// Plays a sound file into a PulseAudio sink with paplay; true when it played.
bool play_into_sink(const QString& path, const QString& sink = QStringLiteral("lumora_null"));
// Runs pactl with the arguments; its standard output, or an empty string on failure.
QString pactl(const QStringList& args, bool* ok = nullptr);
// Has the sound server end every recording stream, as when it drops a client;
// the number ended, or -1 when the server could not be asked.
int kill_recording_streams();

}  // namespace lumora::test
