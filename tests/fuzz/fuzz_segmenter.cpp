// The speech segmenter fed random blocks of any length, level and content
// (NaN and infinities included): every segment is a well-formed WAV file, none
// is longer than its limit allows, and the segments are exactly the audio a
// plain reading of the rules cuts out — no sample lost, repeated or moved.
#include "fuzz_check.h"
#include "modules/audio/segmenter.h"

#include <QtEndian>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

using namespace lumora;

namespace {

using Pcm = std::vector<qint16>;

qint16 pcm_of(float s) {
  if (std::isnan(s)) return 0;
  return static_cast<qint16>(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
}

// The segmenting rules, written out plainly: a ring of the last 10 idle blocks,
// a segment from the first loud block until enough quiet or the maximum, kept
// when long enough. After a segment the ring starts empty.
struct Model {
  double threshold;
  long long silence_limit, max_limit, min_limit;
  std::deque<std::vector<float>> ring;
  std::vector<float> buffer;
  long long voiced = 0, silent = 0;
  bool collecting = false;
  std::vector<Pcm> segments;

  static double level(const std::vector<float>& block) {
    if (block.empty()) return 0.0;
    double sum = 0.0;
    for (const float s : block) sum += double(s) * double(s);
    return std::sqrt(sum / double(block.size()));
  }
  void end(bool keep) {
    if (keep) {
      Pcm pcm;
      for (const float s : buffer) pcm.push_back(pcm_of(s));
      segments.push_back(std::move(pcm));
    }
    buffer.clear();
    collecting = false;
    voiced = silent = 0;
    ring.clear();
  }
  void feed(const std::vector<float>& block) {
    const double l = level(block);
    if (!collecting) {
      ring.push_back(block);
      if (ring.size() > 10) ring.pop_front();
      if (l >= threshold) {
        collecting = true;
        buffer.clear();
        for (const auto& b : ring) buffer.insert(buffer.end(), b.begin(), b.end());
        voiced = static_cast<long long>(buffer.size());
        silent = 0;
      }
      return;
    }
    buffer.insert(buffer.end(), block.begin(), block.end());
    voiced += static_cast<long long>(block.size());
    if (l < threshold) {
      silent += static_cast<long long>(block.size());
    } else {
      silent = 0;
    }
    if (silent >= silence_limit || voiced >= max_limit) end(voiced >= min_limit);
  }
  void flush() { end(collecting && voiced >= min_limit); }
};

Pcm samples_of_wav(const QByteArray& wav) {
  FUZZ_CHECK(wav.size() >= 44);
  const char* p = wav.constData();
  FUZZ_CHECK(std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WAVEfmt ", 8) == 0);
  FUZZ_CHECK(std::memcmp(p + 36, "data", 4) == 0);
  const quint32 riff = qFromLittleEndian<quint32>(p + 4);
  const quint32 data = qFromLittleEndian<quint32>(p + 40);
  FUZZ_CHECK(riff == quint32(wav.size()) - 8 && data == quint32(wav.size()) - 44);
  FUZZ_CHECK(qFromLittleEndian<quint16>(p + 20) == 1 && qFromLittleEndian<quint16>(p + 22) == 1);
  FUZZ_CHECK(qFromLittleEndian<quint32>(p + 24) == quint32(SAMPLE_RATE));
  Pcm pcm(data / 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = qFromLittleEndian<qint16>(p + 44 + 2 * i);
  return pcm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const double threshold = in.ConsumeFloatingPointInRange(0.001, 0.5);
  const double silence = in.ConsumeFloatingPointInRange(0.03, 2.0);
  const double min_seconds = in.ConsumeFloatingPointInRange(0.0, 2.0);
  // Maxima shorter than the default, so that speech reaches them within one input.
  const double max_seconds = in.ConsumeFloatingPointInRange(1.0, 8.0);
  const auto whole = [](double seconds) { return static_cast<long long>(seconds * SAMPLE_RATE); };

  std::vector<Pcm> emitted;
  VadProcessor vad([&](const QByteArray& wav, const QString&) { emitted.push_back(samples_of_wav(wav)); },
                   QStringLiteral("speaker"), {}, threshold, silence, min_seconds, max_seconds);
  Model model{threshold, whole(silence), whole(max_seconds), whole(min_seconds), {}, {}, 0, 0, false, {}};

  // Blocks up to 0.1 s: the pre-roll then stays below the shortest maximum.
  constexpr size_t LARGEST_BLOCK = 1600;
  long long fed = 0;
  while (in.remaining_bytes() > 0 && fed < 12 * SAMPLE_RATE) {
    std::vector<float> block(in.ConsumeIntegralInRange<size_t>(0, LARGEST_BLOCK));
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0:  // quiet
        break;
      case 1: {  // a steady tone at some level
        const float amplitude = in.ConsumeFloatingPointInRange(0.0f, 1.5f);
        for (size_t i = 0; i < block.size(); ++i) block[i] = (i % 2 ? amplitude : -amplitude);
        break;
      }
      case 2: {  // noise from the input
        for (float& s : block) s = (in.ConsumeIntegral<int8_t>() / 128.0f) * 1.2f;
        break;
      }
      case 3: {  // raw floats, NaN and infinities included
        for (float& s : block) s = std::bit_cast<float>(in.ConsumeIntegral<uint32_t>());
        break;
      }
      default: {  // a block repeated: long speech or long silence
        const size_t repeats = in.ConsumeIntegralInRange<size_t>(1, 100);
        const float amplitude = in.ConsumeBool() ? 0.0f : in.ConsumeFloatingPointInRange(0.0f, 1.0f);
        std::fill(block.begin(), block.end(), amplitude);
        for (size_t r = 1; r < repeats; ++r) {
          vad.feed(block);
          model.feed(block);
          fed += static_cast<long long>(block.size());
        }
        break;
      }
    }
    vad.feed(block);
    model.feed(block);
    fed += static_cast<long long>(block.size());
  }
  vad.flush();
  model.flush();

  FUZZ_CHECK(emitted.size() == model.segments.size());
  for (size_t i = 0; i < emitted.size(); ++i) {
    FUZZ_CHECK(static_cast<long long>(emitted[i].size()) < model.max_limit + static_cast<long long>(LARGEST_BLOCK));
    FUZZ_CHECK(emitted[i] == model.segments[i]);
  }
  return 0;
}
