// macOS system-audio capture: every rule around ScreenCaptureKit, against a
// fake of the system calls (this machine has no ScreenCaptureKit).
#include "modules/audio/audio_capture.h"
#include "modules/audio/mac_audio_capture.h"
#include "platform/mac_sck.h"
#include "platform/os.h"
#include "support/audio_fixtures.h"

#include <QTest>

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace lumora;
using namespace lumora::platform;
using lumora::test::LogCapture;
using lumora::test::parse_wav;
using lumora::test::SegmentSink;

namespace {

// How an asynchronous call of the fake ends. Never drops the completion handler, which leaves the
// recorder to its own timeout.
enum class Reply { Answer, Error, Never };

// Stands in for ScreenCaptureKit and friends. Completion handlers run on
// threads of their own, as the system's queues would run them.
class FakeSck : public MacScreenCapture {
 public:
  // The handlers use members of the fake, so their threads are joined before those members go
  // away. The mutex is held meanwhile, so a handler still running at this point must not call
  // later().
  ~FakeSck() override {
    std::lock_guard lock(mutex);
    for (auto& t : threads) t.join();
  }

  // What the fake answers.
  QString version = QStringLiteral("14.2.1");
  // While set, loading throws this text; without a value it succeeds. The Quartz error below works
  // the same way for the permission calls.
  std::optional<QString> load_error;
  std::optional<QString> quartz_error;
  bool permission = true;
  bool request_answer = false;
  bool request_throws = false;
  Reply content_reply = Reply::Answer;
  int displays = 1;
  bool no_content = false;
  bool filter_throws = false;
  bool config_throws = false;
  int attach = 1;  // 1 yes, 0 refused, -1 raises
  Reply start_reply = Reply::Answer;
  // Handed to the completion handler of stop_capture(); no value means that stopping went well.
  std::optional<QString> stop_error;

  // What the fake saw.
  std::mutex mutex;
  // Counts attempts, so loads that throw are included.
  int loads = 0;
  int registrations = 0;
  int content_requests = 0;
  int streams = 0;
  int stop_calls = 0;
  // Tells whether a delivered buffer was looked at at all, or turned away before its samples were
  // asked for.
  int buffer_list_calls = 0;
  std::vector<long> attached;
  std::optional<MacStreamConfiguration> config;
  // Kept so that a test can play the system and deliver buffers or a stop, even after the recorder
  // has given up the stream. It belongs to the stream created last.
  std::shared_ptr<MacStreamDelegate> delegate;
  // A list rather than a count: comparing it exactly shows that the right block was given back,
  // and given back once.
  std::vector<const void*> released;
  // Keyed by the address of a FakeBuffer. Asking for one that was not entered throws.
  std::map<const void*, MacAudioBufferList> buffers;
  std::vector<std::thread> threads;

  void later(std::function<void()> f) {
    std::lock_guard lock(mutex);
    // The threads are kept because a std::thread that is destroyed while joinable ends the
    // program.
    threads.emplace_back(std::move(f));
  }

  QString product_version() override { return version; }
  void load_screencapturekit() override {
    ++loads;
    if (load_error) throw std::runtime_error(load_error->toStdString());
  }
  void load_quartz() override {
    if (quartz_error) throw std::runtime_error(quartz_error->toStdString());
  }
  bool preflight_screen_capture_access() override { return permission; }
  bool request_screen_capture_access() override {
    if (request_throws) throw std::runtime_error("not allowed");
    return request_answer;
  }
  void register_delegate_class() override { ++registrations; }

  void get_shareable_content(
      std::function<void(std::optional<MacShareableContent>, std::optional<QString>)> done) override {
    ++content_requests;
    // Returning without calling done plays a system that never answers.
    if (content_reply == Reply::Never) return;
    later([this, done] {
      // Three endings differ here: an error, neither content nor error, and content. With displays
      // at 0 the content does arrive, but its list is empty.
      if (content_reply == Reply::Error) return done(std::nullopt, QStringLiteral("user declined"));
      if (no_content) return done(std::nullopt, std::nullopt);
      MacShareableContent content;
      // The objects are mere handles. Their int means nothing to the recorder, and the filter made
      // from a display is that display itself.
      for (int i = 0; i < displays; ++i) content.displays.push_back(std::make_shared<int>(i));
      done(content, std::nullopt);
    });
  }
  MacObject make_content_filter(const MacObject& display) override {
    if (filter_throws) throw std::runtime_error("bad filter");
    return display;
  }
  MacObject make_configuration(const MacStreamConfiguration& c) override {
    if (config_throws) throw std::runtime_error("bad config");
    // Recorded only when the call succeeds, so a configuration that throws leaves the field empty.
    config = c;
    return std::make_shared<int>(0);
  }

  // Keeps its settings and counters in the fake, so a test can read them after the recorder has
  // dropped the stream. The fake has to outlive its streams because they hold only a reference.
  class Stream : public MacCaptureStream {
   public:
    explicit Stream(FakeSck& fake) : fake_(fake) {}
    bool add_stream_output(long type) override {
      // Noted before the answer is chosen, so refused and raising attempts are listed too.
      fake_.attached.push_back(type);
      if (fake_.attach < 0) throw std::runtime_error("no audio output");
      return fake_.attach > 0;
    }
    void start_capture(std::function<void(std::optional<QString>)> done) override {
      if (fake_.start_reply == Reply::Never) return;
      // The outcome is fixed before the thread starts. The handler then depends neither on this
      // stream nor on later changes to the settings; stop_capture() copies its error for the same
      // reason.
      const bool fails = fake_.start_reply == Reply::Error;
      fake_.later([done, fails] { done(fails ? std::optional<QString>(QStringLiteral("declined")) : std::nullopt); });
    }
    void stop_capture(std::function<void(std::optional<QString>)> done) override {
      ++fake_.stop_calls;
      const auto error = fake_.stop_error;
      fake_.later([done, error] { done(error); });
    }

   private:
    FakeSck& fake_;
  };

  std::shared_ptr<MacCaptureStream> create_stream(const MacObject&, const MacObject&,
                                                  std::shared_ptr<MacStreamDelegate> d) override {
    ++streams;
    // Stored as soon as the stream exists, even if attaching or starting it fails afterwards.
    // start_failures() needs it to deliver a buffer to a failed recorder.
    delegate = std::move(d);
    return std::make_shared<Stream>(*this);
  }

  MacAudioBufferList get_audio_buffer_list(MacSampleBuffer buffer) override {
    ++buffer_list_calls;
    auto it = buffers.find(buffer);
    if (it == buffers.end()) throw std::runtime_error("unknown buffer");
    return it->second;
  }
  void release(const void* object) override { released.push_back(object); }
};

// A delivered buffer: samples as the system hands them over.
struct FakeBuffer {
  std::vector<float> samples;
  int block = 0;  // stands for the retained block buffer
  // The address is the identity, so a buffer must stay in place from its registration to its last
  // delivery.
  MacSampleBuffer key() const { return this; }
};

// Only borrows from the buffer: data points into its vector and block_buffer at its member, so the
// buffer has to outlive the list. The size is in bytes, 16000 floats giving 64000.
MacAudioBufferList buffer_list(const FakeBuffer& b, uint32_t channels, int32_t status = 0, uint32_t count = 1) {
  MacAudioBufferList list;
  list.status = status;
  list.number_buffers = count;
  list.number_channels = channels;
  list.data = b.samples.data();
  list.data_byte_size = uint32_t(b.samples.size() * sizeof(float));
  list.block_buffer = &b.block;
  return list;
}

const QString PERMISSION_TEXT = QStringLiteral(
    "Screen Recording permission is required for system-audio capture. Open Settings, toggle the speaker checkbox "
    "to grant permission, then restart Lumora.");

}  // namespace

class TestMacAudio : public QObject {
  Q_OBJECT

  std::shared_ptr<FakeSck> fake_;

 private Q_SLOTS:
  void init() {
    // A new fake for each test and each data row, so counters start at zero and no setting carries
    // over.
    fake_ = std::make_shared<FakeSck>();
    set_mac_screen_capture(fake_);
    set_os_override(Os::MacOS);
  }
  void cleanup() {
    set_os_override(std::nullopt);
    // Drops the installed reference before the test gives up its own. Whichever goes last destroys
    // the fake, and that waits for its threads.
    set_mac_screen_capture(nullptr);
    fake_.reset();
  }

  void version_parsing_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::newRow("three parts") << "14.2.1" << 14 << 2;
    QTest::newRow("two parts") << "13.0" << 13 << 0;
    QTest::newRow("major only") << "15" << 15 << 0;
    QTest::newRow("empty") << "" << 0 << 0;
    QTest::newRow("not a number") << "Sonoma" << 0 << 0;
    // A minor part that cannot be read spoils the whole result: "14.x" gives 0, 0 and not 14, 0. A
    // missing minor, as in "15", simply counts as 0.
    QTest::newRow("minor not a number") << "14.x" << 0 << 0;
  }
  void version_parsing() {
    QFETCH(QString, text);
    QFETCH(int, major);
    QFETCH(int, minor);
    QCOMPARE(parse_macos_version(text), std::make_pair(major, minor));
  }

  void availability_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("loads");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<int>("load_attempts");
    QTest::newRow("macOS 14") << "14.2.1" << true << true << 1;
    QTest::newRow("macOS 13.0") << "13.0" << true << true << 1;
    // The version is examined first, so on an older system the framework is not even tried. An
    // unreadable version is treated the same way.
    QTest::newRow("macOS 12 never loads the framework") << "12.7.4" << true << false << 0;
    QTest::newRow("framework missing") << "14.0" << false << false << 1;
    QTest::newRow("unreadable version") << "?" << true << false << 0;
  }
  void availability() {
    QFETCH(QString, version);
    QFETCH(bool, loads);
    QFETCH(bool, expected);
    QFETCH(int, load_attempts);
    fake_->version = version;
    if (!loads) fake_->load_error = QStringLiteral("not found");
    QCOMPARE(is_available(), expected);
    // Compared before loopback_supported() is called, since that call may try to load again.
    QCOMPARE(fake_->loads, load_attempts);
    QCOMPARE(loopback_supported(), expected);
  }

  void unavailable_elsewhere() {
    // The fake is still installed and would grant permission, so the operating system alone
    // decides these three answers.
    set_os_override(Os::Linux);
    QVERIFY(!is_available());
    QVERIFY(!has_permission());
    QVERIFY(!request_permission());
    set_os_override(Os::MacOS);
    // Now the opposite case: the system is macOS, but there is nothing to make the system calls.
    set_mac_screen_capture(nullptr);
    LogCapture log;
    QVERIFY(!is_available());
    QVERIFY(!loopback_supported());
    QVERIFY(!has_permission());
    QVERIFY(
        log.contains(QStringLiteral("[WARNING] modules.mac_audio_capture: has_permission: Quartz import failed: ")));
  }

  void permissions() {
    LogCapture log;
    QVERIFY(has_permission());
    // The settings build up from here on, and each later step works with what the earlier ones
    // left.
    fake_->permission = false;
    QVERIFY(!has_permission());
    fake_->quartz_error = QStringLiteral("no Quartz");
    QVERIFY(!has_permission());
    QVERIFY(log.contains(
        QStringLiteral("[WARNING] modules.mac_audio_capture: has_permission: Quartz import failed: no Quartz")));
    QVERIFY(!request_permission());
    // Has to be cleared first; otherwise the next request would still fail on Quartz and never
    // reach the answer set below.
    fake_->quartz_error.reset();
    fake_->request_answer = true;
    QVERIFY(request_permission());
    fake_->request_throws = true;
    QVERIFY(!request_permission());
    QVERIFY(log.contains(
        QStringLiteral("[WARNING] modules.mac_audio_capture: CGRequestScreenCaptureAccess failed: not allowed")));
  }

  void start_failures_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("error");
    // Shows how far start() got: 0 when it failed before a stream was created, 1 when it failed
    // while attaching or starting one.
    QTest::addColumn<int>("streams");

    // An empty error text makes the test look for "macOS 13" in the message instead of comparing
    // it whole.
    QTest::newRow("macOS 12") << "old"
                              << "" << 0;
    QTest::newRow("no permission") << "permission" << PERMISSION_TEXT << 0;
    QTest::newRow("content error") << "content_error"
                                   << "SCShareableContent error: user declined" << 0;
    QTest::newRow("no content") << "no_content"
                                << "No displays available for ScreenCaptureKit capture." << 0;
    QTest::newRow("no display") << "no_display"
                                << "No displays available for ScreenCaptureKit capture." << 0;
    QTest::newRow("configuration fails") << "config"
                                         << "SCStreamConfiguration setup failed: bad config" << 0;
    QTest::newRow("anything else raised") << "filter"
                                          << "ScreenCaptureKit start failed: bad filter" << 0;
    QTest::newRow("attaching raises") << "attach_raises"
                                      << "addStreamOutput failed: no audio output" << 1;
    QTest::newRow("attaching refused") << "attach_refused"
                                       << "ScreenCaptureKit refused to attach the audio output." << 1;
    QTest::newRow("start error") << "start_error"
                                 << "ScreenCaptureKit start error — most likely Screen Recording permission is "
                                    "denied. (declined)"
                                 << 1;
    // This row and the next last as long as the recorder's own timeouts, because the fake never
    // calls back.
    QTest::newRow("content never comes") << "content_never"
                                         << "Timed out fetching SCShareableContent." << 0;
    QTest::newRow("start never confirmed") << "start_never"
                                           << "Timed out starting ScreenCaptureKit stream." << 1;
  }
  void start_failures() {
    QFETCH(QString, setup);
    QFETCH(QString, error);
    QFETCH(int, streams);
    LogCapture log;
    FakeSck& f = *fake_;
    if (setup == "old") f.version = QStringLiteral("12.6");
    if (setup == "permission") f.permission = false;
    if (setup == "content_error") f.content_reply = Reply::Error;
    if (setup == "content_never") f.content_reply = Reply::Never;
    if (setup == "no_content") f.no_content = true;
    if (setup == "no_display") f.displays = 0;
    if (setup == "config") f.config_throws = true;
    if (setup == "filter") f.filter_throws = true;
    if (setup == "attach_raises") f.attach = -1;
    if (setup == "attach_refused") f.attach = 0;
    if (setup == "start_error") f.start_reply = Reply::Error;
    if (setup == "start_never") f.start_reply = Reply::Never;

    SegmentSink sink;
    auto vad = std::make_shared<VadProcessor>([&](const QByteArray& w, const QString& s) { sink.add(w, s); },
                                              QStringLiteral("speaker"));
    ScreenCaptureKitRecorder recorder(vad);
    QVERIFY(!recorder.start());
    QVERIFY(!recorder.running());
    const QString got = recorder.last_error().value_or(QString());
    if (error.isEmpty()) {
      QVERIFY2(got.contains(QStringLiteral("macOS 13")), qPrintable(got));
      QCOMPARE(f.loads, 0);
    } else {
      QCOMPARE(got, error);
    }
    // Version and permission are settled before the system is asked for its displays.
    if (setup == "old" || setup == "permission") QCOMPARE(f.content_requests, 0);
    QCOMPARE(f.streams, streams);
    // Compared in both directions: only the exception nobody planned for is logged as a crash,
    // while the expected failures are told through last_error() alone.
    QCOMPARE(log.contains(QStringLiteral("[ERROR] modules.mac_audio_capture: ScreenCaptureKitRecorder.start crashed")),
             setup == "filter");
    // A stream that starts after all must not feed a segmenter nobody owns.
    if (f.delegate) {
      // One second at 16000 samples per second, loud enough to make a segment: loopback_recorder()
      // gets one from half of this at the same level.
      std::vector<float> loud(16000, 0.5f);
      FakeBuffer b{loud};
      f.buffers[b.key()] = buffer_list(b, 1);
      f.delegate->did_output_sample_buffer(b.key(), MAC_OUTPUT_AUDIO);
      // Pushes out whatever the segmenter may have gathered, so an empty sink really means that
      // nothing was fed.
      vad->flush();
      QCOMPARE(sink.count(), size_t(0));
    }
    recorder.stop();
    // A start that failed leaves no stream behind to be stopped, not even in the rows where one
    // had been created.
    QCOMPARE(f.stop_calls, 0);
  }

  void start_feed_and_stop() {
    LogCapture log;
    FakeSck& f = *fake_;
    // Declared before the segmenter, whose callback refers to it, so it is destroyed after it.
    SegmentSink sink;
    auto vad = std::make_shared<VadProcessor>([&](const QByteArray& w, const QString& s) { sink.add(w, s); },
                                              QStringLiteral("speaker"));
    ScreenCaptureKitRecorder recorder(vad);
    QStringList ends;
    // Gathers every call instead of the last one, so a second report would show.
    recorder.set_on_ended([&ends](const QString& reason) { ends << reason; });
    QVERIFY(recorder.start());
    QVERIFY(recorder.running());
    QVERIFY(!recorder.last_error());
    QCOMPARE(f.attached, std::vector<long>{MAC_OUTPUT_AUDIO});
    QVERIFY(f.config);
    QVERIFY(f.config->captures_audio);
    QVERIFY(f.config->excludes_current_process_audio);
    QCOMPARE(f.config->sample_rate, 16000);
    QCOMPARE(f.config->channel_count, 1);
    // The picture is not used, so it is kept tiny: 2 by 2 pixels and, with an interval of 1/1
    // second, at most one frame per second.
    QCOMPARE(f.config->width, 2);
    QCOMPARE(f.config->height, 2);
    QCOMPARE(f.config->minimum_frame_interval_value, 1);
    QCOMPARE(f.config->minimum_frame_interval_timescale, 1);

    // Video is ignored; audio is fed in the lengths it comes in.
    std::vector<float> stereo;
    // 8000 frames of two channels make 16000 floats, half a second of sound.
    for (int i = 0; i < 8000; ++i) stereo.insert(stereo.end(), {0.4f, 0.2f});
    FakeBuffer b{stereo};
    f.buffers[b.key()] = buffer_list(b, 2);
    f.delegate->did_output_sample_buffer(b.key(), MAC_OUTPUT_SCREEN);
    // A screen buffer is refused before its list is fetched, so no block is retained that would
    // have to be released.
    QCOMPARE(f.buffer_list_calls, 0);
    f.delegate->did_output_sample_buffer(b.key(), MAC_OUTPUT_AUDIO);
    QCOMPARE(f.released, std::vector<const void*>{&b.block});

    // The system stopping the stream is logged and reported once; the recorder no longer runs.
    f.delegate->did_stop_with_error(QStringLiteral("display went away"));
    QVERIFY(log.contains(QStringLiteral("[WARNING] modules.mac_audio_capture: SCStream stopped: display went away")));
    QCOMPARE(ends, QStringList{QStringLiteral("display went away")});
    QVERIFY(!recorder.running());
    // The stream has already ended for the recorder, so a second notice must not reach the owner.
    f.delegate->did_stop_with_error(QStringLiteral("again"));
    QCOMPARE(ends.size(), 1);

    auto delegate = f.delegate;
    f.stop_error = QStringLiteral("already stopped");
    recorder.stop();
    QVERIFY(!recorder.running());
    // The stream is told to stop although the system had ended it already. The error this brings
    // is logged and goes no further.
    QCOMPARE(f.stop_calls, 1);
    QVERIFY(log.contains(QStringLiteral("[WARNING] modules.mac_audio_capture: SCStream.stop failed: already stopped")));
    recorder.stop();
    QCOMPARE(f.stop_calls, 1);
    // Buffers still on their way after stop feed nothing.
    delegate->did_output_sample_buffer(b.key(), MAC_OUTPUT_AUDIO);
    // Still 1 from the first audio delivery: the late buffer was turned away before its samples
    // were fetched.
    QCOMPARE(f.buffer_list_calls, 1);

    vad->flush();
    QCOMPARE(sink.count(), size_t(1));
    const auto samples = parse_wav(sink.segments()[0].wav).samples;
    QCOMPARE(samples.size(), size_t(8000));
    // Each frame is averaged, (0.4 + 0.2) / 2 = 0.3, which is why 16000 floats became 8000
    // samples. Scaled, 0.3 * 32767 = 9830.1 is cut to 9830.
    QCOMPARE(samples[0], qint16(0.3f * 32767.0));
  }

  void delegate_class_registered_once() {
    auto vad = std::make_shared<VadProcessor>([](const QByteArray&, const QString&) {}, QStringLiteral("speaker"));
    ScreenCaptureKitRecorder first(vad);
    ScreenCaptureKitRecorder second(vad);
    QVERIFY(first.start());
    first.stop();
    QVERIFY(first.start());
    QVERIFY(second.start());
    // One registration has to serve a restart as well as a second recorder. It also has to be
    // remembered per installed fake: recorders in earlier tests have registered too, yet this new
    // fake expects its own.
    QCOMPARE(fake_->registrations, 1);
    // Three starts, three streams: a restart makes a new stream instead of waking the old one.
    QCOMPARE(fake_->streams, 3);
  }

  void stop_without_start() {
    auto vad = std::make_shared<VadProcessor>([](const QByteArray&, const QString&) {}, QStringLiteral("speaker"));
    ScreenCaptureKitRecorder recorder(vad);
    recorder.stop();
    QCOMPARE(fake_->stop_calls, 0);
  }

  void conversion_data() {
    QTest::addColumn<QList<float>>("data");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("buffers");
    QTest::addColumn<QList<float>>("expected");
    // Averaged frame by frame: (0.2 + 0.4) / 2 = 0.3 and (-0.2 + 0.0) / 2 = -0.1.
    QTest::newRow("interleaved stereo") << QList<float>{0.2f, 0.4f, -0.2f, 0.0f} << 2 << 0 << 1
                                        << QList<float>{0.3f, -0.1f};
    // Five values do not divide into frames of two, so nothing is averaged and the values at 0, 2
    // and 4 are taken.
    QTest::newRow("not whole frames: every 2nd") << QList<float>{1, 2, 3, 4, 5} << 2 << 0 << 1 << QList<float>{1, 3, 5};
    QTest::newRow("mono") << QList<float>{0.5f, -0.5f} << 1 << 0 << 1 << QList<float>{0.5f, -0.5f};
    // Zero channels could not be divided by, so the data is read as mono.
    QTest::newRow("zero channels count as one") << QList<float>{0.25f} << 0 << 0 << 1 << QList<float>{0.25f};
    // The samples are present but must be ignored once the status is not zero.
    QTest::newRow("failed status") << QList<float>{0.5f} << 1 << -12731 << 1 << QList<float>{};
    QTest::newRow("no buffers") << QList<float>{0.5f} << 1 << 0 << 0 << QList<float>{};
    QTest::newRow("no data") << QList<float>{} << 1 << 0 << 1 << QList<float>{};
  }
  void conversion() {
    QFETCH(QList<float>, data);
    QFETCH(int, channels);
    QFETCH(int, status);
    QFETCH(int, buffers);
    QFETCH(QList<float>, expected);
    FakeBuffer b{std::vector<float>(data.begin(), data.end())};
    fake_->buffers[b.key()] = buffer_list(b, uint32_t(channels), status, uint32_t(buffers));
    const std::vector<float> got = convert_sample_buffer(*fake_, b.key());
    QCOMPARE(got.size(), size_t(expected.size()));
    // qFuzzyCompare() judges relative to the size of the values and is of no use against 0, so the
    // expected columns hold no zero.
    for (size_t i = 0; i < got.size(); ++i) QVERIFY(qFuzzyCompare(got[i], expected[int(i)]));
    // The retained block buffer is given back on every path.
    QCOMPARE(fake_->released, std::vector<const void*>{&b.block});
  }

  // The macOS road of LoopbackRecorder.
  void loopback_recorder_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("logged");
    QTest::newRow("backend missing")
        << "missing" << false
        << "ScreenCaptureKit support is unavailable. Install Lumora's macOS extras (the ScreenCaptureKit bridge) to "
           "capture speaker audio."
        << "[ERROR] modules.audio_capture: LoopbackRecorder.start (mac import): macOS screen-capture support is not "
           "part of this build";
    QTest::newRow("macOS 12") << "old" << false << "Speaker capture requires macOS 13 (Ventura) or later."
                              << "[ERROR] modules.audio_capture: Speaker capture requires macOS 13 (Ventura) or later.";
    // The empty last column means that the log is not checked for this row.
    QTest::newRow("backend fails") << "permission" << false << PERMISSION_TEXT << "";
    QTest::newRow("runs") << "" << true << ""
                          << "";
  }
  void loopback_recorder() {
    QFETCH(QString, setup);
    QFETCH(bool, started);
    QFETCH(QString, error);
    QFETCH(QString, logged);
    LogCapture log;
    // Only the installed reference goes; the test still holds the fake, so its counters stay
    // readable.
    if (setup == "missing") set_mac_screen_capture(nullptr);
    if (setup == "old") fake_->version = QStringLiteral("12.7");
    if (setup == "permission") fake_->permission = false;
    SegmentSink sink;
    LoopbackRecorder recorder([&](const QByteArray& w, const QString& s) { sink.add(w, s); });
    QString ended;
    recorder.set_on_ended([&ended](const QString& reason) { ended = reason; });
    QCOMPARE(recorder.start(), started);
    QCOMPARE(recorder.running(), started);
    QCOMPARE(recorder.last_error().value_or(QString()), error);
    if (!logged.isEmpty()) QVERIFY(log.contains(logged));
    if (setup == "old") QCOMPARE(fake_->content_requests, 0);
    // The failing rows end here, since without a stream there is no delegate to deliver anything
    // to.
    if (!started) return;

    std::vector<float> loud(8000, 0.5f);
    FakeBuffer b{loud};
    fake_->buffers[b.key()] = buffer_list(b, 1);
    fake_->delegate->did_output_sample_buffer(b.key(), MAC_OUTPUT_AUDIO);
    // The system ending the capture reaches the owner; stop() still flushes.
    fake_->delegate->did_stop_with_error(QStringLiteral("display went away"));
    QCOMPARE(ended, QStringLiteral("display went away"));
    QVERIFY(!recorder.running());
    recorder.stop();
    // The stream is still stopped exactly once, although running() was false before stop() was
    // called.
    QCOMPARE(fake_->stop_calls, 1);
    QCOMPARE(sink.count(), size_t(1));
    // The test passed no source name, so the recorder itself labels what it captures.
    QCOMPARE(sink.segments()[0].source, QStringLiteral("speaker"));
    QCOMPARE(parse_wav(sink.segments()[0].wav).samples.size(), size_t(8000));
  }
};

QTEST_GUILESS_MAIN(TestMacAudio)
#include "test_mac_audio.moc"
