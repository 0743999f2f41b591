// Recorders and device lists against the test environment's PulseAudio server:
// real speech from espeak-ng played into the null sink.
#include "modules/audio/audio_capture.h"
#include "support/audio_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace lumora;
using namespace lumora::test;

namespace {

// Drives the microphone and loopback recorders end to end: a spoken sentence is played into the
// null sink, and what its monitor delivers comes back through the segment callbacks as WAV data.
// The level callbacks are counted as proof that audio flows, and tests wait for that count before
// they play or break something. The failure tests put a missing, silent or dying sound server in
// place and compare return values, last_error() and the captured log. The speech file is made once
// in initTestCase, so it must succeed before the others run.
const QString SENTENCE =
    QStringLiteral("Could you tell me about a project you are proud of, and what you learned from it along the way?");

// What the process writes to standard error while it lives.
class StderrCapture {
 public:
  // Redirects the descriptor itself, not just the stream, so text that C libraries write straight
  // to it is caught too. The flush first sends text buffered earlier to its old target. If the
  // file cannot be opened, nothing is redirected and saved_ stays -1.
  StderrCapture() {
    std::fflush(stderr);
    if (file_.open()) {
      saved_ = dup(STDERR_FILENO);
      dup2(file_.handle(), STDERR_FILENO);
    }
  }
  ~StderrCapture() { finish(); }
  // Puts the old standard error back and returns the captured text. Later calls, the destructor's
  // among them, find saved_ at -1 and only return the kept text, so a test may finish early and
  // one that returns on a failed check is still restored.
  QByteArray finish() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
      // The redirected descriptor shared this file's offset, which stands after the last write;
      // without the seek the read could start at the end.
      file_.seek(0);
      printed_ = file_.readAll();
    }
    return printed_;
  }

 private:
  QTemporaryFile file_;
  // Duplicate of the original standard error; -1 whenever no redirection is active.
  int saved_ = -1;
  QByteArray printed_;
};

// A failed check returns from this helper only; the test is marked as failed, but the caller goes
// on. At 16000 samples a second the length limits below are 0.4 s (6400) and 12 s (192000).
void check_speech_segment(const SegmentSink::Segment& segment, const char* source) {
  QCOMPARE(segment.source, QString::fromLatin1(source));
  const WavInfo info = parse_wav(segment.wav);
  QVERIFY(info.valid);
  QCOMPARE(info.sample_rate, 16000);
  QCOMPARE(info.channels, 1);
  QCOMPARE(info.bits, 16);
  // At least the minimum length; at most the whole sentence plus pre-roll and trailing quiet.
  QVERIFY2(info.samples.size() >= 6400 && info.samples.size() <= 16000 * 12,
           qPrintable(QString::number(info.samples.size())));
  qint16 peak = 0;
  for (const qint16 s : info.samples) peak = std::max<qint16>(peak, qint16(std::abs(s)));
  // 1000 is about 3% of the 16-bit full scale, so a segment of silence or faint noise fails even
  // when its format and length are right.
  QVERIFY2(peak > 1000, "the segment holds no speech");
}

}  // namespace

class TestAudioCapture : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  QString speech_;

 private Q_SLOTS:
  // Qt Test skips all test functions when this one fails, so a wrong sound setup shows up as one
  // clear message.
  void initTestCase() {
    QVERIFY2(in_test_env(), "needs tests/support/test-env (PulseAudio with a null sink)");
    bool ok = false;
    const QString info = pactl({QStringLiteral("info")}, &ok);
    QVERIFY2(ok && info.contains(QStringLiteral("Default Sink: lumora_null")), "PulseAudio with lumora_null");
    speech_ = make_speech_wav(SENTENCE, dir_.path());
    QVERIFY2(!speech_.isEmpty(), "espeak-ng could not make the speech fixture");
  }

  void device_lists() {
    const auto outputs = list_output_devices();
    QVERIFY(!outputs.empty());
    QCOMPARE(outputs.front().name, QStringLiteral("Lumora_Null_Sink"));
    // For outputs, id and name are the same string: the sink's description, not its server name
    // lumora_null. A loopback recorder is chosen by this string too.
    QCOMPARE(outputs.front().id, outputs.front().name);
    QVERIFY(loopback_supported());

    const auto inputs = list_input_devices();
    QVERIFY(!inputs.empty());
    for (const auto& d : inputs) QVERIFY(!d.name.isEmpty());
  }

  void loopback_records_speech_data() {
    QTest::addColumn<QVariant>("device");
    // An invalid QVariant leaves the optional name empty, which asks for the default output.
    QTest::newRow("default output") << QVariant();
    QTest::newRow("output by name") << QVariant(QStringLiteral("Lumora_Null_Sink"));
  }
  void loopback_records_speech() {
    QFETCH(QVariant, device);
    SegmentSink sink;
    std::atomic<int> blocks{0};
    std::optional<QString> name;
    if (device.isValid()) name = device.toString();
    LoopbackRecorder recorder([&](const QByteArray& wav, const QString& source) { sink.add(wav, source); },
                              [&](double) { ++blocks; }, name);
    QVERIFY(recorder.start());
    QVERIFY(recorder.running());
    QVERIFY(!recorder.last_error());
    // Playing starts only once blocks arrive, so the beginning of the sentence is not lost while
    // the stream is still opening.
    QTRY_VERIFY(blocks > 5);
    QVERIFY(play_into_sink(speech_));
    // The segment has to arrive while the recorder is still running; stop() comes later, so its
    // flush cannot be what produced it.
    QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= 1, 15000);
    recorder.stop();
    QVERIFY(!recorder.running());
    check_speech_segment(sink.segments().front(), "speaker");
  }

  // The default source is the null sink's monitor, so the microphone hears the speech.
  void microphone_records_speech() {
    SegmentSink sink;
    std::atomic<int> blocks{0};
    MicRecorder recorder([&](const QByteArray& wav, const QString& source) { sink.add(wav, source); },
                         [&](double) { ++blocks; });
    QVERIFY(recorder.start());
    QVERIFY(recorder.running());
    // Starting a recorder that already runs counts as success, not as an error.
    QVERIFY(recorder.start());
    QTRY_VERIFY(blocks > 5);
    QVERIFY(play_into_sink(speech_));
    QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= 1, 15000);
    recorder.stop();
    check_speech_segment(sink.segments().front(), "mic");
  }

  // Stopping while someone speaks hands on the speech so far.
  void stop_flushes_speech_in_progress() {
    SegmentSink sink;
    std::atomic<int> loud{0};
    MicRecorder recorder([&](const QByteArray& wav, const QString& source) { sink.add(wav, source); },
                         [&](double level) {
                           // Counts only blocks at or above the speech threshold, so the stop
                           // below falls within speech and not in the quiet before it.
                           if (level >= DEFAULT_VAD_THRESHOLD) ++loud;
                         });
    QVERIFY(recorder.start());
    QProcess player;
    player.start(QStringLiteral("paplay"), {QStringLiteral("--device=lumora_null"), speech_});
    QTRY_VERIFY_WITH_TIMEOUT(loud >= 20, 15000);
    // A pause in the sentence may already have closed a segment, so the flush is measured against
    // this count and not against zero.
    const size_t before = sink.count();
    recorder.stop();
    // Checked without waiting: stop() must have delivered the last segment, exactly one, by the
    // time it returns.
    QCOMPARE(sink.count(), before + 1);
    QVERIFY(parse_wav(sink.segments().back().wav).samples.size() >= 6400);
    player.kill();
    player.waitForFinished();
  }

  void stop_is_idempotent() {
    MicRecorder mic([](const QByteArray&, const QString&) {});
    // stop() must be harmless on a recorder that never started, and again when called twice after
    // a start.
    mic.stop();
    LoopbackRecorder loop([](const QByteArray&, const QString&) {});
    loop.stop();
    QVERIFY(loop.start());
    loop.stop();
    loop.stop();
    QVERIFY(!loop.running());
  }

  void bad_devices() {
    LogCapture log;
    MicRecorder mic([](const QByteArray&, const QString&) {}, {}, 999);
    QVERIFY(!mic.start());
    QVERIFY(!mic.running());
    QVERIFY(log.contains(QStringLiteral("[ERROR] modules.audio_capture: MicRecorder.start: Invalid device")));

    // An unknown name has to fail. Falling back to the default output would record something the
    // user did not choose.
    LoopbackRecorder loop([](const QByteArray&, const QString&) {}, {}, QStringLiteral("No Such Speakers"));
    QVERIFY(!loop.start());
    QVERIFY(!loop.running());
    QCOMPARE(loop.last_error().value_or(QString()), QStringLiteral("no output device named \"No Such Speakers\""));
    QVERIFY(
        log.contains(QStringLiteral("[ERROR] modules.audio_capture: LoopbackRecorder.start: no output device named")));
  }

  // The sound libraries' probing of ALSA devices and of a JACK server stays off
  // standard error, while a real failure is still logged.
  void probing_stays_off_standard_error() {
    LogCapture log;
    StderrCapture err;
    QVERIFY(!list_input_devices().empty());
    MicRecorder mic([](const QByteArray&, const QString&) {});
    QVERIFY(mic.start());
    mic.stop();
    // The real failure happens inside the capture too, so one run shows both that the noise is
    // kept away and that the error still reaches the log.
    MicRecorder bad([](const QByteArray&, const QString&) {}, {}, 999);
    QVERIFY(!bad.start());
    const QByteArray printed = err.finish();
    for (const char* noise : {"ALSA lib", "jack server", "Cannot connect to server", "JackShm"}) {
      QVERIFY2(!printed.contains(noise), printed.constData());
    }
    QVERIFY(log.contains(QStringLiteral("[ERROR] modules.audio_capture: MicRecorder.start: Invalid device")));
    // The probing must not simply move from standard error into the log.
    QVERIFY(!log.contains(QStringLiteral("jack")));
  }

  // No sound server: nothing crashes or hangs; each failure is reported.
  void sound_server_gone() {
    LogCapture log;
    // The PulseAudio client library reads this variable when it connects. No socket exists at the
    // path, so the connection fails at once, unlike the silent server below, which has to run into
    // a timeout.
    ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/lumora-test/native");
    QVERIFY(!loopback_supported());
    LoopbackRecorder loop([](const QByteArray&, const QString&) {});
    QVERIFY(!loop.start());
    QVERIFY(loop.last_error().value_or(QString()).contains(QStringLiteral("PulseAudio")));
    QVERIFY(log.contains(QStringLiteral("[ERROR] modules.audio_capture: Speaker capture needs")));

    MicRecorder mic([](const QByteArray&, const QString&) {});
    QVERIFY(!mic.start());
    QVERIFY(log.contains(QStringLiteral("[ERROR] modules.audio_capture: MicRecorder.start: ")));
    QVERIFY(list_input_devices().empty());
    QVERIFY(list_output_devices().empty());
    QVERIFY(log.contains(QStringLiteral("[WARNING] modules.audio_capture: list_output_devices: ")));
  }

  // A server socket that takes connections and never answers (a frozen sound
  // server): the loopback side gives up in bounded time.
  void sound_server_silent() {
    SilentSoundServer silent;
    QVERIFY(silent.listening());
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    QVERIFY(!loopback_supported());
    LoopbackRecorder loop([](const QByteArray&, const QString&) {});
    QVERIFY(!loop.start());
    QVERIFY(log.contains(QStringLiteral("no answer in time")));
    // The limit covers both attempts together, the loopback_supported() query and start(), each of
    // which meets the silent server.
    QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::seconds(15));
  }

  // A source that ends without stop() says so once, with its reason, and no
  // longer counts as running; stop() afterwards still flushes and ends it.
  void ends_by_itself_data() {
    QTest::addColumn<bool>("mic");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("how");
    // Matched as a substring, so the microphone row can use the looser "sound server" while the
    // loopback rows tell a lost connection from a stream the server ended.
    QTest::addColumn<QString>("reason");
    QTest::newRow("system audio, server gone")
        << false << QString() << "kill server" << "lost the connection to the sound server";
    QTest::newRow("system audio, stream ended by the server")
        << false << QString() << "kill streams" << "the sound server ended the recording";
    // Not moved to another input behind the user's back.
    QTest::newRow("system audio, chosen output removed")
        << false << "Second" << "remove second" << "the sound server ended the recording";
    QTest::newRow("microphone, server gone") << true << QString() << "kill server" << "sound server";
  }
  void ends_by_itself() {
    QFETCH(bool, mic);
    QFETCH(QString, device);
    QFETCH(QString, how);
    QFETCH(QString, reason);
    LogCapture log;
    // A server of its own, so killing it or its streams leaves the shared one intact for the other
    // tests.
    PrivateSoundServer server;
    QVERIFY(server.running());
    bool ok = false;
    // pactl prints the index of the loaded module. It is kept so that the "remove second" row can
    // unload exactly this sink.
    const QString module =
        pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=second"),
               QStringLiteral("sink_properties=device.description=Second")},
              &ok)
            .trimmed();
    QVERIFY(ok);

    std::mutex mutex;
    QStringList ends;
    auto ended_count = [&] {
      std::lock_guard lock(mutex);
      return ends.size();
    };
    std::atomic<int> blocks{0};
    // Declared after mutex, ends and blocks, so it is destroyed before the state its callbacks
    // use, also when a failed check returns early.
    std::unique_ptr<Recorder> recorder;
    auto on_segment = [](const QByteArray&, const QString&) {};
    auto on_level = [&](double) { ++blocks; };
    if (mic) {
      recorder = std::make_unique<MicRecorder>(on_segment, on_level);
    } else {
      std::optional<QString> name;
      if (!device.isEmpty()) name = device;
      recorder = std::make_unique<LoopbackRecorder>(on_segment, on_level, name);
    }
    // Set before start(), so an end that comes right after the start is not missed.
    recorder->set_on_ended([&](const QString& why) {
      std::lock_guard lock(mutex);
      ends << why;
    });
    QVERIFY(recorder->start());
    QVERIFY(recorder->running());
    // The device was chosen by its description "Second"; what is reported back is the sink's
    // server name "second".
    if (!device.isEmpty()) QCOMPARE(recorder->recorded_device(), QStringLiteral("second"));
    // Something playing keeps a freshly made sink busy, so its monitor delivers.
    QProcess player;
    if (!device.isEmpty()) player.start(QStringLiteral("paplay"), {QStringLiteral("--device=second"), speech_});
    // Audio must be flowing first, so that the steps below end a live recording and not one still
    // starting.
    QTRY_VERIFY_WITH_TIMEOUT(blocks > 2, 15000);

    if (how == QLatin1String("kill server")) {
      server.kill();
    } else if (how == QLatin1String("kill streams")) {
      QVERIFY(kill_recording_streams() >= 1);
    } else {
      pactl({QStringLiteral("unload-module"), module}, &ok);
      QVERIFY(ok);
    }
    QTRY_COMPARE_WITH_TIMEOUT(ended_count(), 1, 15000);
    {
      std::lock_guard lock(mutex);
      QVERIFY2(ends.front().contains(reason), qPrintable(ends.front()));
    }
    QVERIFY(!recorder->running());
    if (!mic) {
      QVERIFY(static_cast<LoopbackRecorder&>(*recorder).reading_finished());
      QVERIFY(log.contains(QStringLiteral("[WARNING] modules.audio_capture: loopback record() failed: ")));
    }
    recorder->stop();
    QVERIFY(!recorder->running());
    // Still one after stop(): an end already reported must not be announced again by the explicit
    // stop.
    QCOMPARE(ended_count(), 1);
    player.kill();
    player.waitForFinished();
  }

  // Without the sound server the loopback facility lists nothing; PortAudio's
  // outputs are the fallback. Here: a sink with no monitor is not listed, so
  // the fallback shows only when the server has no sinks at all.
  void outputs_fall_back_to_portaudio() {
    bool ok = false;
    // Given a module name instead of an index, pactl unloads every instance of it, which leaves
    // the server without the null sink.
    pactl({QStringLiteral("unload-module"), QStringLiteral("module-null-sink")}, &ok);
    QVERIFY(ok);
    const auto outputs = list_output_devices();
    // The sink is put back before outputs is checked, so an unexpected list cannot leave the
    // shared server without it.
    pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=lumora_null"),
           QStringLiteral("sink_properties=device.description=Lumora_Null_Sink")},
          &ok);
    QVERIFY(ok);
    // Reloading the module does not by itself ensure the old defaults. initTestCase expects this
    // default sink, and the microphone tests hear speech only through its monitor as default
    // source.
    pactl({QStringLiteral("set-default-sink"), QStringLiteral("lumora_null")}, &ok);
    QVERIFY(ok);
    pactl({QStringLiteral("set-default-source"), QStringLiteral("lumora_null.monitor")}, &ok);
    QVERIFY(ok);
    QVERIFY(!outputs.empty());
    // The null sink was gone while the list was made, so its name here would mean the entries did
    // not come from the fallback.
    for (const auto& d : outputs) QVERIFY2(d.name != QStringLiteral("Lumora_Null_Sink"), qPrintable(d.name));
  }
};

QTEST_GUILESS_MAIN(TestAudioCapture)
#include "test_audio_capture.moc"
