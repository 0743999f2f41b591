// Speech segmenter, level and WAV encoding.
#include "modules/audio/audio_capture.h"
#include "support/audio_fixtures.h"

#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <stdexcept>

using namespace lumora;
using lumora::test::constant_block;
using lumora::test::parse_wav;

namespace {

// The two levels lie well apart on either side of the 0.012 threshold used by run_script, so
// rounding in the level calculation cannot turn a quiet block into a loud one.
constexpr float QUIET = 0.001f;
constexpr float LOUD = 0.1f;

// Plays a script such as "q20 L1 q19 F" into a segmenter: q quiet blocks,
// L loud blocks, T blocks exactly at the threshold, F a flush; "L1x8000"
// gives the block size.
std::vector<int> run_script(const QString& script, double silence_seconds) {
  std::vector<int> lengths;
  const float at_threshold = 0.05f;
  // For scripts with T the threshold is computed by rms() from the very block that is fed later.
  // Both sides of the comparison then carry the same rounding, which a literal 0.05 would not
  // guarantee.
  const double threshold = script.contains(QLatin1Char('T')) ? rms(constant_block(at_threshold)) : 0.012;
  // The handler writes to a local by reference, and run_script returns that local right after the
  // loop, so a segment has to be delivered before feed() or flush() returns.
  VadProcessor vad(
      [&](const QByteArray& wav, const QString&) { lengths.push_back(int(parse_wav(wav).samples.size())); },
      QStringLiteral("mic"), {}, threshold, silence_seconds);
  static const QRegularExpression token(QStringLiteral("^([qLTF])(\\d*)(?:x(\\d+))?$"));
  for (const QString& part : script.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    const auto m = token.match(part);
    if (!m.hasMatch()) throw std::runtime_error("bad script token");
    const QChar kind = m.captured(1).at(0);
    if (kind == QLatin1Char('F')) {
      vad.flush();
      continue;
    }
    // A kind without digits feeds nothing, because toInt() gives 0 for an empty string; a single
    // block has to be written as "L1".
    const int count = m.captured(2).toInt();
    const int size = m.captured(3).isEmpty() ? 480 : m.captured(3).toInt();
    const float value = kind == QLatin1Char('q') ? QUIET : kind == QLatin1Char('L') ? LOUD : at_threshold;
    const std::vector<float> block = constant_block(value, size);
    for (int i = 0; i < count; ++i) vad.feed(block);
  }
  return lengths;
}

}  // namespace

class TestVad : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // QtTest runs segmentation() once per row. Expected lengths are in samples, and at 16000 samples
  // a second the 0.55 s limit is 8800 samples: 19 blocks of 480 give 9120 and reach it, 18 give
  // 8640 and do not.
  void segmentation_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<double>("silence");
    QTest::addColumn<QList<int>>("expected");

    // 9 pre-roll blocks, the loud one, and the 19 quiet blocks that reach 8800.
    QTest::newRow("pre-roll and trailing quiet") << "q20 L1 q30" << 0.55 << QList<int>{13920};
    QTest::newRow("18 quiet blocks do not end it") << "q20 L1 q18" << 0.55 << QList<int>{};
    QTest::newRow("first block loud has no pre-roll") << "L1 q19" << 0.55 << QList<int>{9600};
    // The limit is 1600 samples here, so the fourth quiet block (1920) ends the segment. Its 5 *
    // 480 = 2400 samples are too few to be delivered, and the flush finds nothing left over.
    QTest::newRow("short speech after 0.1 s of quiet is dropped") << "L1 q4 F" << 0.1 << QList<int>{};
    // A loud block has to restart the count of quiet samples. If the two pauses were added up, the
    // segment would end at the first quiet block after the second loud run.
    QTest::newRow("pauses shorter than the limit keep one segment")
        << "q9 L10 q18 L10 q19" << 0.55 << QList<int>{(9 + 10 + 18 + 10 + 19) * 480};
    // 834 blocks are the first to reach 400000 samples; the rest starts anew.
    QTest::newRow("cut at the maximum") << "q9 L900 F" << 0.55 << QList<int>{400320, 75 * 480};
    QTest::newRow("level equal to the threshold is loud") << "T1 q19" << 0.55 << QList<int>{9600};
    QTest::newRow("flush while idle") << "q30 F" << 0.55 << QList<int>{};
    QTest::newRow("flush while collecting 0.5 s") << "L1x8000 F" << 0.55 << QList<int>{8000};
    QTest::newRow("flush drops what is too short") << "L1 F" << 0.55 << QList<int>{};
    // Silence is counted in samples, not blocks: 9 blocks of 1000 pass 8800 where 8 do not, which
    // gives 3 + 1 + 9 blocks in the segment.
    QTest::newRow("blocks of other lengths") << "q3x1000 L1x1000 q9x1000" << 0.55 << QList<int>{13000};
  }

  void segmentation() {
    QFETCH(QString, script);
    QFETCH(double, silence);
    QFETCH(QList<int>, expected);
    const std::vector<int> got = run_script(script, silence);
    QCOMPARE(QList<int>(got.begin(), got.end()), expected);
  }

  // The pre-roll holds the 10 latest idle blocks, oldest first, loud one last;
  // a segment that follows right after another holds no audio from before it.
  void preroll_order_and_reset() {
    std::vector<QByteArray> segments;
    VadProcessor vad(
        [&](const QByteArray& wav, const QString& source) {
          // A failed QCOMPARE returns from this lambda only, so the segment is not stored and the
          // size check further down fails too.
          QCOMPARE(source, QStringLiteral("speaker"));
          segments.push_back(wav);
        },
        QStringLiteral("speaker"));
    // Each idle block has its own amplitude, so a sample value tells which block it came from.
    for (int k = 1; k <= 12; ++k) vad.feed(constant_block(0.0003f * float(k)));
    vad.feed(constant_block(0.5f));
    for (int k = 0; k < 19; ++k) vad.feed(constant_block(0.0f));
    QCOMPARE(segments.size(), size_t(1));
    const auto samples = parse_wav(segments[0]).samples;
    QCOMPARE(samples.size(), size_t(29 * 480));
    // The loud block takes one of the 10 places, leaving blocks 4 to 12 of the 12 idle ones. For b
    // = 0 the value is 0.0012 * 32767 = 39.3, stored as 39.
    for (int b = 0; b < 9; ++b) QCOMPARE(samples[size_t(b * 480)], qint16(0.0003f * float(b + 4) * 32767.0));
    QCOMPARE(samples[9 * 480], qint16(0.5 * 32767.0));

    vad.feed(constant_block(0.0001f));
    vad.feed(constant_block(0.5f));
    for (int k = 0; k < 19; ++k) vad.feed(constant_block(0.0f));
    QCOMPARE(segments.size(), size_t(2));
    // One quiet block, the loud one and 19 trailing blocks make 21. Any audio kept from the first
    // segment would make this one longer.
    QCOMPARE(parse_wav(segments[1]).samples.size(), size_t(21 * 480));
  }

  // Both handlers record their call before throwing, so the counts show that feed() went on. The
  // second round proves that a failed delivery still leaves the segmenter ready for a new segment.
  void callbacks_fail_without_harm() {
    lumora::test::LogCapture log;
    std::vector<double> levels;
    int calls = 0;
    VadProcessor vad(
        [&](const QByteArray&, const QString&) {
          ++calls;
          throw std::runtime_error("boom");
        },
        QStringLiteral("mic"),
        [&](double level) {
          levels.push_back(level);
          throw std::runtime_error("level");
        });
    for (int round = 0; round < 2; ++round) {
      vad.feed(constant_block(LOUD));
      for (int k = 0; k < 19; ++k) vad.feed(constant_block(QUIET));
    }
    QCOMPARE(calls, 2);
    // The level handler is called for each block, loud or quiet: 2 rounds of 1 + 19 blocks.
    QCOMPARE(levels.size(), size_t(40));
    QCOMPARE(levels[0], rms(constant_block(LOUD)));
    QVERIFY(log.contains(QStringLiteral("[ERROR] modules.audio_capture: on_segment handler error: boom")));
  }

  void level_data() {
    QTest::addColumn<QList<float>>("block");
    QTest::addColumn<double>("expected");
    QTest::newRow("empty") << QList<float>{} << 0.0;
    // The signs differ so that a plain mean (0.167) would fail, while the root of the mean square
    // is 0.5.
    QTest::newRow("constant") << QList<float>{0.5f, -0.5f, 0.5f} << 0.5;
    QTest::newRow("mixed") << QList<float>{3.0f, 4.0f} << std::sqrt(12.5);
  }
  void level() {
    QFETCH(QList<float>, block);
    QFETCH(double, expected);
    QCOMPARE(rms(std::span<const float>(block.constData(), size_t(block.size()))), expected);
  }

  void wav_header() {
    const auto wav = to_wav_bytes(std::vector<float>(8000, 0.25f));
    QCOMPARE(wav.size(), 44 + 16000);
    const auto info = parse_wav(wav);
    QVERIFY(info.valid);
    // The RIFF size leaves out the first 8 bytes, the tag and the size field itself: 16044 - 8 =
    // 16036.
    QCOMPARE(info.riff_size, qint64(wav.size() - 8));
    QCOMPARE(info.format, 1);
    QCOMPARE(info.channels, 1);
    QCOMPARE(info.sample_rate, 16000);
    QCOMPARE(info.byte_rate, 32000);
    QCOMPARE(info.block_align, 2);
    QCOMPARE(info.bits, 16);
    QCOMPARE(info.data_size, qint64(16000));
    QCOMPARE(to_wav_bytes({}).size(), 44);
    QCOMPARE(parse_wav(to_wav_bytes({}, 44100)).byte_rate, 88200);
  }

  void wav_samples_data() {
    QTest::addColumn<float>("sample");
    QTest::addColumn<int>("expected");
    QTest::newRow("above 1 clips") << 1.5f << 32767;
    QTest::newRow("below -1 clips") << -1.5f << -32767;
    QTest::newRow("-1 is never -32768") << -1.0f << -32767;
    // Scaling by 32767 gives about 32766.67, so rounding to nearest would yield 32767 and fail.
    QTest::newRow("truncated, positive") << 0.99999f << 32766;
    QTest::newRow("truncated toward zero, negative") << -0.5f << -16383;
    // Converting NaN to an integer is undefined in C++, so the encoder cannot leave this case to
    // the cast.
    QTest::newRow("not a number is silence") << std::nanf("") << 0;
  }
  void wav_samples() {
    QFETCH(float, sample);
    QFETCH(int, expected);
    const std::vector<float> one{sample};
    QCOMPARE(int(parse_wav(to_wav_bytes(one)).samples.at(0)), expected);
  }

  void downmix() {
    const std::vector<float> stereo{0.2f, 0.4f, -0.2f, 0.0f};
    const auto mono = downmix_to_mono(stereo, 2);
    QCOMPARE(mono.size(), size_t(2));
    // Each interleaved pair is averaged, (0.2 + 0.4) / 2 and (-0.2 + 0.0) / 2; the comparison is
    // fuzzy because float arithmetic may miss the last digit.
    QVERIFY(qFuzzyCompare(mono[0], 0.3f));
    QVERIFY(qFuzzyCompare(mono[1], -0.1f));
    QCOMPARE(downmix_to_mono(stereo, 1), stereo);
  }
};

QTEST_GUILESS_MAIN(TestVad)
#include "test_vad.moc"
