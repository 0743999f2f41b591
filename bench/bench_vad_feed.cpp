// Segmenter cost per 30 ms block, beside its floor: a bare RMS loop over the
// same blocks. Budget: feed <= 1.5x the floor.
#include "modules/audio/audio_capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <vector>

using namespace lumora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int BLOCKS_PER_ROUND = 4000;
constexpr int ROUNDS = 25;
constexpr double BUDGET = 1.5;

// The floor: what any level detector has to do for a block.
[[gnu::noinline]] double bare_rms(const float* samples, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
  return std::sqrt(sum / static_cast<double>(n));
}

std::vector<std::vector<float>> make_blocks(double amplitude) {
  std::vector<std::vector<float>> blocks(64, std::vector<float>(BLOCK_SAMPLES));
  unsigned seed = 12345;
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (int i = 0; i < BLOCK_SAMPLES; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.2;
      const double tone =
          std::sin(2.0 * std::numbers::pi * 220.0 * (static_cast<double>(b) * BLOCK_SAMPLES + i) / SAMPLE_RATE);
      blocks[b][static_cast<size_t>(i)] = static_cast<float>(amplitude * (tone + noise));
    }
  }
  return blocks;
}

// Best time per block over the rounds, in nanoseconds; `setup` runs before
// each round, outside the clock.
double best_ns_per_block(const std::function<void(int)>& one_block, const std::function<void()>& setup = {},
                         int blocks = BLOCKS_PER_ROUND) {
  double best = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    if (setup) setup();
    const auto start = Clock::now();
    for (int i = 0; i < blocks; ++i) one_block(i);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / blocks;
    best = std::min(best, ns);
  }
  return best;
}

}  // namespace

int main() {
  const auto quiet = make_blocks(0.002);
  const auto loud = make_blocks(0.2);
  volatile double sink = 0.0;

  const double floor_ns = best_ns_per_block([&](int i) {
    const auto& b = loud[static_cast<size_t>(i) % loud.size()];
    sink = sink + bare_rms(b.data(), b.size());
  });

  long segments = 0;
  double level_sum = 0.0;
  VadProcessor idle([&](const QByteArray&, const QString&) { ++segments; }, QStringLiteral("mic"),
                    [&](double level) { level_sum += level; });
  const double idle_ns = best_ns_per_block([&](int i) { idle.feed(quiet[static_cast<size_t>(i) % quiet.size()]); });

  // Collecting: 800 blocks (24 s) of one utterance, just short of the 25 s
  // cut; the flush between rounds, and its encoding, stay off the clock.
  VadProcessor talk([&](const QByteArray&, const QString&) { ++segments; }, QStringLiteral("mic"),
                    [&](double level) { level_sum += level; });
  const double collect_ns = best_ns_per_block([&](int i) { talk.feed(loud[static_cast<size_t>(i) % loud.size()]); },
                                              [&] { talk.flush(); }, 800);

  // Speech: 1.2 s of talk, 0.75 s of pause, over and over; every pause ends a
  // segment, so the WAV encoding and the callback are spread over its blocks.
  VadProcessor speech([&](const QByteArray& wav, const QString&) { segments += wav.size() > 44; },
                      QStringLiteral("mic"), [&](double level) { level_sum += level; });
  const double speech_ns = best_ns_per_block([&](int i) {
    const size_t k = static_cast<size_t>(i);
    const bool talking = (k % 65) < 40;
    speech.feed(talking ? loud[k % loud.size()] : quiet[k % quiet.size()]);
  });

  const double steady = std::max(idle_ns, collect_ns);
  const double block_ns = BLOCK_MS * 1e6;
  std::printf("bench_vad_feed: VadProcessor::feed, one %d-sample block (best of %d rounds x %d blocks)\n",
              BLOCK_SAMPLES, ROUNDS, BLOCKS_PER_ROUND);
  std::printf("  floor  bare RMS loop                %8.3f us/block\n", floor_ns / 1000.0);
  std::printf("  feed   idle (quiet)                 %8.3f us/block   %.2fx floor\n", idle_ns / 1000.0,
              idle_ns / floor_ns);
  std::printf("  feed   collecting an utterance      %8.3f us/block   %.2fx floor\n", collect_ns / 1000.0,
              collect_ns / floor_ns);
  std::printf(
      "  feed   speech, segment ends spread  %8.3f us/block   %.2fx floor   (%ld segments, WAV encoding included)\n",
      speech_ns / 1000.0, speech_ns / floor_ns, segments);
  std::printf("  real-time factor                    %8.0fx          (%d ms of audio per block, speech case)\n",
              block_ns / speech_ns, BLOCK_MS);
  std::printf("  budget per-block feed <= %.1fx floor: %s (%.2fx); with segment ends spread: %.2fx\n", BUDGET,
              steady / floor_ns <= BUDGET ? "within" : "OVER", steady / floor_ns, speech_ns / floor_ns);
  return sink < 0 || level_sum < 0 ? 1 : 0;
}
