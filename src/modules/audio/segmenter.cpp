/*
 * Cuts a stream of mono float audio into utterances by loudness and hands each one on as a WAV.
 * While idle, feed() keeps the latest blocks in a small ring; the first block at or above the
 * threshold turns that ring into the start of a segment, which then grows until a long enough
 * pause or the length limit. A segment that is too short by then is dropped, and flush() applies
 * the same test early. One mutex guards the collecting state and stays held while the segment
 * callback runs, so that callback must not call feed() or flush() on the same processor.
 */
#include "modules/audio/segmenter.h"

#include "modules/core/logging.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

namespace lumora {

namespace {

// Logged under the recorders' unit: the segmenter is their part of the pipeline.
const Log LOG{"modules.audio_capture"};

QString what_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

// Fractions of a sample are cut off: 0.5 s gives 8000.
long long samples_of(double seconds) { return static_cast<long long>(seconds * SAMPLE_RATE); }

}  // namespace

double rms(std::span<const float> block) {
  if (block.empty()) return 0.0;
  double sum = 0.0;
  for (const float s : block) sum += static_cast<double>(s) * static_cast<double>(s);
  return std::sqrt(sum / static_cast<double>(block.size()));
}

// The output is allocated uninitialised, so the header writes must fill exactly 44 bytes and the
// loop two bytes per sample. For 480 samples the data size is 960, the RIFF size 996 (all that
// follows its own field) and the whole array 1004 bytes.
QByteArray to_wav_bytes(std::span<const float> samples, int sample_rate) {
  const quint32 data_size = static_cast<quint32>(samples.size() * 2);
  QByteArray out(static_cast<qsizetype>(44 + data_size), Qt::Uninitialized);
  char* p = out.data();
  auto put_u32 = [&p](quint32 v) {
    qToLittleEndian(v, p);
    p += 4;
  };
  auto put_u16 = [&p](quint16 v) {
    qToLittleEndian(v, p);
    p += 2;
  };
  auto put_tag = [&p](const char* tag) {
    std::memcpy(p, tag, 4);
    p += 4;
  };
  put_tag("RIFF");
  put_u32(36 + data_size);
  put_tag("WAVE");
  put_tag("fmt ");
  put_u32(16);
  put_u16(1);  // PCM
  put_u16(1);  // mono
  put_u32(static_cast<quint32>(sample_rate));
  put_u32(static_cast<quint32>(sample_rate) * 2);
  put_u16(2);
  put_u16(16);
  put_tag("data");
  put_u32(data_size);
  // Clipping works on the bit pattern: integer compares let the compiler
  // vectorise the loop (float compares may trap, which blocks it), and the
  // encoding of every sample is part of the capture thread's cost.
  auto* pcm = reinterpret_cast<qint16*>(p);
  const size_t count = samples.size();
  for (size_t i = 0; i < count; ++i) {
    const quint32 bits = std::bit_cast<quint32>(samples[i]);
    const quint32 magnitude = bits & 0x7fffffffu;
    quint32 clipped = magnitude > 0x3f800000u ? 0x3f800000u : magnitude;  // |x| > 1.0 becomes 1.0
    // Tests the original magnitude, since the line above has already turned a NaN into 1.0.
    // Infinity is not above this bound and stays clipped to full scale.
    clipped = magnitude > 0x7f800000u ? 0u : clipped;                     // NaN is silence
    const float sample = std::bit_cast<float>((bits & 0x80000000u) | clipped);
    // The sign bit goes back on before scaling, so -2.0 ends as -32767 and 0.5 as 16383; -32768 is
    // never produced.
    pcm[i] = static_cast<qint16>(sample * 32767.0f);
  }
  if constexpr (Q_BYTE_ORDER == Q_BIG_ENDIAN) {
    for (size_t i = 0; i < count; ++i) pcm[i] = qToLittleEndian(pcm[i]);
  }
  return out;
}

std::vector<float> downmix_to_mono(std::span<const float> interleaved, int channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  const size_t width = static_cast<size_t>(channels);
  std::vector<float> mono;
  mono.reserve(interleaved.size() / width);
  // An incomplete last frame is left out: five stereo samples give two mono ones.
  for (size_t frame = 0; frame + width <= interleaved.size(); frame += width) {
    double sum = 0.0;
    for (size_t c = 0; c < width; ++c) sum += interleaved[frame + c];
    mono.push_back(static_cast<float>(sum / static_cast<double>(width)));
  }
  return mono;
}

// --- VadProcessor

VadProcessor::VadProcessor(SegmentCallback on_segment, QString source, LevelCallback on_level, double vad_threshold,
                           double silence_seconds, double min_segment_seconds, double max_segment_seconds)
    : on_segment_(std::move(on_segment)),
      source_(std::move(source)),
      on_level_(std::move(on_level)),
      vad_threshold_(vad_threshold),
      silence_seconds_(silence_seconds),
      min_segment_seconds_(min_segment_seconds),
      max_segment_seconds_(max_segment_seconds) {
  // Room for the longest segment up front: growing the buffer on the audio
  // thread would copy it and fault in fresh pages in the middle of speech.
  const long long longest = std::clamp<long long>(samples_of(max_segment_seconds_), 0, samples_of(60.0));
  // The extra blocks leave room for the one that crosses the limit, as length is checked only
  // after a block is appended. At 25 s this reserves 400000 + 1920 samples.
  buffer_.reserve(static_cast<size_t>(longest) + 4 * BLOCK_SAMPLES);
}

void VadProcessor::feed(std::span<const float> block) {
  const double level = rms(block);
  if (on_level_) {
    // Runs before the lock is taken, and a throwing level handler must not cost the segmenter its
    // block.
    try {
      on_level_(level);
    } catch (...) {
    }
  }
  const auto count = static_cast<long long>(block.size());

  std::lock_guard lock(mutex_);
  if (!is_voiced_) {
    // Stored before the threshold test, so the block that starts a segment is itself the newest
    // ring entry and is copied with the rest. Hence the return below: going on would append it
    // twice.
    push_preroll_locked(block);
    if (level >= vad_threshold_) {
      is_voiced_ = true;
      buffer_.clear();
      for (int i = 0; i < preroll_count_; ++i) {
        const std::vector<float>& slot = preroll_[static_cast<size_t>((preroll_head_ + i) % PREROLL_BLOCKS)];
        buffer_.insert(buffer_.end(), slot.begin(), slot.end());
      }
      // Pre-roll counts towards both the minimum and maximum length; a full ring of 480-sample
      // blocks starts the count at 4800.
      voiced_samples_ = static_cast<long long>(buffer_.size());
      silent_samples_ = 0;
    }
    return;
  }

  buffer_.insert(buffer_.end(), block.begin(), block.end());
  voiced_samples_ += count;
  // Only an unbroken run of quiet counts as a pause, as one loud block restarts it. With a 0.5 s
  // pause and 480-sample blocks, the 17th quiet block in a row (8160 samples) ends the segment.
  if (level < vad_threshold_) {
    silent_samples_ += count;
  } else {
    silent_samples_ = 0;
  }
  if (silent_samples_ >= samples_of(silence_seconds_) || voiced_samples_ >= samples_of(max_segment_seconds_)) {
    // The length compared here includes the trailing silence as well as the pre-roll.
    if (voiced_samples_ >= samples_of(min_segment_seconds_)) {
      emit_locked();
    } else {
      reset_locked();
    }
  }
}

void VadProcessor::flush() {
  std::lock_guard lock(mutex_);
  if (is_voiced_ && voiced_samples_ >= samples_of(min_segment_seconds_)) {
    emit_locked();
  } else {
    reset_locked();
  }
}

void VadProcessor::push_preroll_locked(std::span<const float> block) {
  size_t slot;
  // While filling, blocks go behind the newest; once full, the oldest slot at the head is
  // overwritten and the head moves on, so reading from the head is always oldest first.
  if (preroll_count_ < PREROLL_BLOCKS) {
    slot = static_cast<size_t>((preroll_head_ + preroll_count_) % PREROLL_BLOCKS);
    ++preroll_count_;
  } else {
    slot = static_cast<size_t>(preroll_head_);
    preroll_head_ = (preroll_head_ + 1) % PREROLL_BLOCKS;
  }
  preroll_[slot].assign(block.begin(), block.end());
}

void VadProcessor::emit_locked() {
  try {
    const QByteArray wav = to_wav_bytes(buffer_);
    // Caught separately so the log tells a failing handler from failing encoding. Either way the
    // segment is reset below and not offered again.
    try {
      on_segment_(wav, source_);
    } catch (const std::exception& e) {
      LOG.error(QStringLiteral("on_segment handler error: ") + what_of(e));
    } catch (...) {
      LOG.error(QStringLiteral("on_segment handler error: unknown error"));
    }
  } catch (const std::exception& e) {
    LOG.error(QStringLiteral("segment encoding failed: ") + what_of(e));
  }
  reset_locked();
}

void VadProcessor::reset_locked() {
  // Clearing keeps the vector's capacity, so the constructor's reservation serves later segments
  // too.
  buffer_.clear();
  is_voiced_ = false;
  voiced_samples_ = 0;
  silent_samples_ = 0;
  // The next segment's pre-roll is audio fed after this one ended, never
  // audio from before it.
  preroll_count_ = 0;
  preroll_head_ = 0;
}

}  // namespace lumora
