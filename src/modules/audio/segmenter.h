#pragma once

#include "modules/core/config.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace lumora {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int CHANNELS = 1;
inline constexpr int BLOCK_MS = 30;
inline constexpr int BLOCK_SAMPLES = SAMPLE_RATE * BLOCK_MS / 1000;
inline constexpr const char* SOURCE_MIC = "mic";
inline constexpr const char* SOURCE_SPEAKER = "speaker";
inline constexpr double DEFAULT_MAX_SEGMENT_SECONDS = 25.0;

// Receives the WAV bytes of one finished segment and its source tag.
using SegmentCallback = std::function<void(const QByteArray& wav, const QString& source)>;
// Receives the RMS level of every captured block.
using LevelCallback = std::function<void(double level)>;

// Root mean square of a block, in double precision; 0.0 for an empty block.
double rms(std::span<const float> block);

// 16-bit PCM mono WAV with the canonical 44-byte header. Samples are clipped to
// [-1, 1] and truncated toward zero after scaling by 32767.
QByteArray to_wav_bytes(std::span<const float> samples, int sample_rate = SAMPLE_RATE);

// Mean of each frame's channels; a single-channel run comes back unchanged.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, int channels);

// Level-based speech segmenter: collects an utterance with a short pre-roll and
// hands it on as WAV once the speaker pauses.
class VadProcessor {
 public:
  VadProcessor(SegmentCallback on_segment, QString source, LevelCallback on_level = {},
               double vad_threshold = DEFAULT_VAD_THRESHOLD, double silence_seconds = DEFAULT_SILENCE_SECONDS,
               double min_segment_seconds = DEFAULT_MIN_SEGMENT_SECONDS,
               double max_segment_seconds = DEFAULT_MAX_SEGMENT_SECONDS);
  VadProcessor(const VadProcessor&) = delete;
  VadProcessor& operator=(const VadProcessor&) = delete;

  // One block of mono float samples at 16 kHz, on the capture thread.
  void feed(std::span<const float> block);
  // Emits the segment being collected when it is long enough, else drops it.
  void flush();

  const QString& source() const { return source_; }
  double vad_threshold() const { return vad_threshold_; }
  double silence_seconds() const { return silence_seconds_; }
  double min_segment_seconds() const { return min_segment_seconds_; }
  double max_segment_seconds() const { return max_segment_seconds_; }

  // Blocks the pre-roll ring holds: 0.3 s of 30 ms blocks.
  static constexpr int PREROLL_BLOCKS = static_cast<int>(0.3 * SAMPLE_RATE / BLOCK_SAMPLES);

 private:
  void push_preroll_locked(std::span<const float> block);
  void emit_locked();
  void reset_locked();

  SegmentCallback on_segment_;
  QString source_;
  LevelCallback on_level_;
  double vad_threshold_;
  double silence_seconds_;
  double min_segment_seconds_;
  double max_segment_seconds_;

  std::mutex mutex_;
  // The segment's samples, joined as they arrive; reserved for the longest
  // segment, so the audio thread does not allocate while collecting.
  std::vector<float> buffer_;
  long long voiced_samples_ = 0;
  long long silent_samples_ = 0;
  bool is_voiced_ = false;
  // Ring of the latest idle blocks; slots keep their storage.
  std::array<std::vector<float>, PREROLL_BLOCKS> preroll_;
  int preroll_head_ = 0;
  int preroll_count_ = 0;
};

}  // namespace lumora
