// The listening pipeline against a service on 127.0.0.1 that streams its
// replies in small pieces, and against the test environment's PulseAudio.
#include "modules/service/api_client.h"
#include "modules/audio/audio_capture.h"
#include "modules/core/settings_store.h"
#include "modules/audio/transcriber.h"
#include "support/audio_fixtures.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

using namespace lumora;
using namespace lumora::test;
using namespace std::chrono_literals;

namespace {

// One recorded signal. Fields that a kind does not use keep their defaults. An id of 0 means that
// the event belongs to no segment, except for "listening", where id holds the new state as 1 or 0.
struct Event {
  QString kind;
  int id = 0;
  QString text;
  QString source;
};

// Every signal of a transcriber, in the order it reached the test's thread.
class Events : public QObject {
  Q_OBJECT
 public:
  // Passing this as the context object makes signals emitted on a segment's thread arrive queued
  // on the test's thread, so the list needs no lock. It also means that such events show up only
  // while the event loop runs, which is why the tests wait with QTRY macros.
  explicit Events(Transcriber& t) {
    connect(&t, &Transcriber::segment_started, this, [this](int id, const QString& source) {
      add({QStringLiteral("started"), id, {}, source});
    });
    connect(&t, &Transcriber::transcription_received, this, [this](int id, const QString& text, const QString& source) {
      add({QStringLiteral("transcript"), id, text, source});
    });
    connect(&t, &Transcriber::tip_chunk, this, [this](int id, const QString& text) {
      add({QStringLiteral("chunk"), id, text, {}});
    });
    connect(&t, &Transcriber::tip_complete, this, [this](int id) { add({QStringLiteral("complete"), id, {}, {}}); });
    connect(&t, &Transcriber::error, this, [this](int id, const QString& text) {
      add({QStringLiteral("error"), id, text, {}});
    });
    connect(&t, &Transcriber::listening_changed, this, [this](bool on) {
      add({QStringLiteral("listening"), on ? 1 : 0, {}, {}});
    });
    connect(&t, &Transcriber::listening_resumed, this, [this] { add({QStringLiteral("resumed"), 0, {}, {}}); });
  }

  QList<Event> all;

  // Events of one segment in arrival order, all kinds unless one is named. "listening" has to be
  // left out: its id is an on/off value, so a switch to on would otherwise pass for an event of
  // segment 1.
  QList<Event> of(int id, const QString& kind = QString()) const {
    QList<Event> out;
    for (const Event& e : all) {
      if (e.id == id && e.kind != QLatin1String("listening") && (kind.isEmpty() || e.kind == kind)) out.append(e);
    }
    return out;
  }
  bool completed(int id) const { return !of(id, QStringLiteral("complete")).isEmpty(); }
  // Joins the chunks in the order they came. The result does not depend on how the reply was cut,
  // so tests compare whole answers.
  QString answer(int id) const {
    QString text;
    for (const Event& e : of(id, QStringLiteral("chunk"))) text += e.text;
    return text;
  }
  // Returns 0 before the first dispatch, which works as "none yet" because segment ids start above
  // 0.
  int last_started() const {
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->kind == QLatin1String("started")) return it->id;
    }
    return 0;
  }
  // Every listening_changed value, in order.
  QList<int> listening() const {
    QList<int> out;
    for (const Event& e : all) {
      if (e.kind == QLatin1String("listening")) out.append(e.id);
    }
    return out;
  }
  int count(const QString& kind) const {
    int n = 0;
    for (const Event& e : all) n += e.kind == kind ? 1 : 0;
    return n;
  }
  // Texts of the errors not tied to a segment, from position `from` on.
  QStringList listening_errors(int from = 0) const {
    QStringList out;
    for (int i = from; i < all.size(); ++i) {
      if (all[i].kind == QLatin1String("error") && all[i].id == 0) out.append(all[i].text);
    }
    return out;
  }
  // The -1 for "not found" sorts before every real position, so an order check with < means
  // something only once the event is known to exist. The tests establish that first, by count or
  // content.
  int last_index_of(const QString& kind) const {
    for (int i = int(all.size()) - 1; i >= 0; --i) {
      if (all[i].kind == kind) return i;
    }
    return -1;
  }
  int index_of(int id, const QString& kind) const {
    for (int i = 0; i < all.size(); ++i) {
      if (all[i].id == id && all[i].kind == kind) return i;
    }
    return -1;
  }

 private:
  void add(const Event& e) { all.append(e); }
};

// A WAV of the given number of samples at a constant level. The count is what matters: the "echo"
// reply sends it back, which ties an answer to the audio it came from.
QByteArray segment_of(int samples) { return to_wav_bytes(constant_block(0.1f, samples)); }

}  // namespace

// Runs transcribers against a local HTTP server whose reply is picked by the custom_prompt
// setting, and against real PulseAudio servers for the device tests. The fixtures are rebuilt for
// every test. A test's transcriber is a local variable, so it is gone before cleanup() destroys
// the client and settings it was built from.
class TestTranscriber : public QObject {
  Q_OBJECT

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<HttpTestServer> server_;
  std::unique_ptr<LumoraClient> client_;
  std::unique_ptr<SettingsStore> settings_;
  // Guards script_, which the test's thread writes and the server's request handler reads on
  // another thread.
  std::mutex script_mutex_;
  std::vector<std::string> script_;

  // Each entry is later handed over as a piece of its own. The bytes go through std::string
  // undecoded, so characters cut in half and invalid bytes reach the transcriber as written.
  void set_script(const QList<QByteArray>& pieces) {
    std::lock_guard lock(script_mutex_);
    script_.clear();
    for (const QByteArray& p : pieces) script_.push_back(p.toStdString());
  }

  // The reply is chosen by the custom prompt the transcriber sends along.
  void answer_audio(const httplib::Request& req, httplib::Response& res) {
    const std::string mode = req.get_param_value("custom_prompt");
    // A 44-byte header and two bytes per sample: an upload of 3244 bytes gives (3244 - 44) / 2 =
    // 1600. Without an upload the result is -1, which no expected transcript matches.
    const long samples =
        req.has_file("audio_file") ? long(req.get_file_value("audio_file").content.size() - 44) / 2 : -1;
    // The sample count comes back as the transcript "n=1600" and then as eight pieces "1600.",
    // spread out in time so that two replies can overlap.
    if (mode == "echo") {
      const std::string n = std::to_string(samples);
      std::vector<std::string> pieces{"TRANSCRIPTION:n=" + n + "\n"};
      for (int i = 0; i < 8; ++i) pieces.push_back(n + ".");
      reply_in_pieces(res, pieces, 30ms);
    } else if (mode == "slow") {
      // The provider below goes on running after this handler has returned, so it captures what it
      // needs by value: the server pointer and its own counter.
      HttpTestServer* server = server_.get();
      res.set_chunked_content_provider("text/plain", [server, sent = 0](size_t, httplib::DataSink& sink) mutable {
        if (sent == 0) {
          ++sent;
          return sink.write("TRANSCRIPTION:slow\n", 19);
        }
        std::this_thread::sleep_for(50ms);
        // The counter rises first, so at 401 nothing more is written and the reply ends properly
        // after 399 "x" pieces, about 20 seconds. A failed write means the client has gone;
        // returning false then aborts the reply. Both ways are recorded through
        // note_reply_ended(), which the cancel tests wait for.
        if (++sent > 400 || !sink.write("x", 1)) {
          server->note_reply_ended();
          if (sent > 400) sink.done();
          return sent > 400;
        }
        return true;
      });
    } else if (mode == "unauthorized") {
      res.status = 401;
      res.set_content(R"({"detail": "Token expired"})", "application/json");
    } else if (mode == "broken") {
      // The transcript and the start of the answer go out in one write, so the client already
      // holds usable text when the connection drops.
      res.set_chunked_content_provider("text/plain", [sent = false](size_t, httplib::DataSink& sink) mutable {
        if (sent) return false;  // the connection drops in the middle of the body
        sent = true;
        return sink.write("TRANSCRIPTION:x\nPart", 20);
      });
    } else {
      // Any other mode, including the "script" that init() sets, plays back the pieces given to
      // set_script().
      std::lock_guard lock(script_mutex_);
      reply_in_pieces(res, script_, 15ms);
    }
  }

  // Needed before any segment can reach the service; without it a segment fails with "No active
  // session" and no request is sent. Tests that only look at devices and listening leave it out.
  void open_session() {
    client_->set_credentials(QStringLiteral("tester"), QStringLiteral("secret-token"));
    QVERIFY(client_->start_session());
  }

  // Can be called while a transcriber exists: the setting takes effect with the next segment
  // dispatched, as the cancel test relies on.
  void use_mode(const char* mode) { settings_->set(QStringLiteral("custom_prompt"), mode); }

  // A second null sink "second" (described "Second"); its module number.
  static QString load_second_sink() {
    bool ok = false;
    const QString module =
        pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=second"),
               QStringLiteral("sink_properties=device.description=Second")},
              &ok)
            .trimmed();
    // QVERIFY expands to a plain return, which does not compile in a function that returns a
    // value, so it sits in a lambda called on the spot. A failure is recorded, but this function
    // carries on.
    [&] { QVERIFY(ok); }();
    return module;
  }

  // Plays speech into a sink until a segment dispatched from position `from`
  // on comes back with its transcript: a device opened a moment ago may take a
  // second or two to deliver. The segment's id, or 0.
  static int play_until_heard(const Events& events, int from, const QString& speech, const QString& sink) {
    // The starting position stays the same for all three tries, so a transcript that arrives late
    // from an earlier try still counts.
    for (int tries = 0; tries < 3; ++tries) {
      QProcess player;
      player.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + sink, speech});
      int id = 0;
      // Waiting this way keeps the event loop turning; without that the queued signals would not
      // arrive and the list would not grow.
      QTest::qWaitFor([&] { return (id = last_completed_transcript(events, from)) != 0; }, 15000);
      // The player is let finish even after a hit, so a further try does not mix with this one and
      // no sound runs on into the caller's next step.
      player.waitForFinished();
      if (id) return id;
    }
    return 0;
  }

  // The id of the last segment dispatched from position `from` on that has a
  // transcript and is done; 0 when there is none yet.
  static int last_completed_transcript(const Events& events, int from) {
    // Only the "started" event has to lie at or after the given position. This keeps segments from
    // before a device change out, even if their transcripts arrive afterwards. The "n=" prefix
    // ties this search to the "echo" mode.
    for (int i = int(events.all.size()) - 1; i >= from; --i) {
      const Event& e = events.all[i];
      // value(0) gives an empty Event when the segment has no transcript, so the prefix test is
      // simply false then.
      if (e.kind == QLatin1String("started") && events.completed(e.id) &&
          events.of(e.id, QStringLiteral("transcript")).value(0).text.startsWith(QStringLiteral("n="))) {
        return e.id;
      }
    }
    return 0;
  }

  // Dispatches one segment and waits until its thread is done.
  int run_segment(Transcriber& t, Events& events, int samples = 8000, const QString& source = "speaker") {
    t.on_segment(segment_of(samples), source);
    // Reading the id straight away works because on_segment() emits segment_started on the calling
    // thread before it returns. Were that signal queued, this would return the previous id or 0.
    const int id = events.last_started();
    // In a lambda because the macro returns without a value. After a timeout the test is marked
    // failed, but the id is still returned.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(events.completed(id), 15000); }();
    return id;
  }

 private Q_SLOTS:
  // Runs before every test and every data row, so request counts and stored settings start afresh.
  void init() {
    home_ = std::make_unique<TempHome>();
    server_ = std::make_unique<HttpTestServer>();
    server_->post("/start_session", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"session_id": "sess-1"})", "application/json");
    });
    server_->post("/process_audio",
                  [this](const httplib::Request& req, httplib::Response& res) { answer_audio(req, res); });
    QVERIFY(server_->start());
    client_ = std::make_unique<LumoraClient>(server_->url());
    settings_ = std::make_unique<SettingsStore>(home_->file(QStringLiteral("settings.json")));
    settings_->set(QStringLiteral("custom_prompt"), "script");
  }

  void cleanup() {
    // The client goes before the server it talks to, and the settings before the temporary home
    // that holds their file.
    client_.reset();
    server_.reset();
    settings_.reset();
    home_.reset();
  }

  void splitting_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    // A QVariant, to tell two cases apart: an invalid one expects no transcript signal at all,
    // while a valid empty one expects exactly one signal with empty text.
    QTest::addColumn<QVariant>("transcript");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("error");
    const QVariant none;

    QTest::newRow("one piece") << QList<QByteArray>{"TRANSCRIPTION: hello \nHi there"} << QVariant("hello")
                               << "Hi there" << QString();
    // The prefix is matched on the joined text, not per piece: "TRANS" is held back until
    // "CRIPTION:hel" completes it, and the transcript ends only at the line feed in the third
    // piece.
    QTest::newRow("prefix cut across pieces")
        << QList<QByteArray>{"TRANS", "CRIPTION:hel", "lo\nAnswer"} << QVariant("hello") << "Answer" << QString();
    // When the reply ends before a line feed, what has come so far still counts as the transcript,
    // and the answer is empty.
    QTest::newRow("no line feed at all") << QList<QByteArray>{"TRANSCRIPTION:hello"} << QVariant("hello") << ""
                                         << QString();
    QTest::newRow("empty transcript") << QList<QByteArray>{"TRANSCRIPTION:\n"} << QVariant("") << "" << QString();
    QTest::newRow("no transcription line") << QList<QByteArray>{"The answer"} << none << "The answer" << QString();
    // "T" could begin "TRANSCRIPTION:", so it cannot be passed on yet. Once "he answer" rules that
    // out, the held letter has to come out with the rest.
    QTest::newRow("looks like the prefix at first")
        << QList<QByteArray>{"T", "he answer"} << none << "The answer" << QString();
    // The error text is the whole rest of the reply, however the transport cut it.
    QTest::newRow("error after answer text")
        << QList<QByteArray>{"TRANSCRIPTION:hi\nGood ", "start", "ERROR:Rate ", "limited"} << QVariant("hi")
        << "Good start"
        << "ERROR:Rate limited";
    // "ERR" may open "ERROR:", so it must not be shown as answer text. The expected answer is
    // empty: everything from the marker on goes into the one error.
    QTest::newRow("error instead of a reply")
        << QList<QByteArray>{"ERR", "OR:Rate lim", "ited, try ", "later"} << none << ""
        << "ERROR:Rate limited, try later";
    // The opposite case: "ER" is held as a possible marker, "ase" disproves it, and the answer
    // must come out whole as "ERase the board".
    QTest::newRow("answer that begins like an error")
        << QList<QByteArray>{"ER", "ase the board"} << none << "ERase the board" << QString();
    // Characters cut between pieces, in the transcript and in the answer.
    QTest::newRow("multi-byte characters cut across pieces")
        << QList<QByteArray>{"TRANSCRIPTION:caf\xc3",
                             "\xa9 ok\nVoil\xc3",
                             "\xa0 \xe2\x82",
                             "\xac"
                             "5 \xf0\x9f",
                             "\x98",
                             "\x80!"}
        << QVariant(QStringLiteral("café ok")) << QStringLiteral("Voilà €5 😀!") << QString();
    // 0xFF and 0xFE cannot occur in UTF-8. They vanish without a replacement character, and the
    // text around them joins up. The literal is split after \xff because the following b would
    // otherwise be read as another hex digit.
    QTest::newRow("invalid bytes are dropped")
        << QList<QByteArray>{"TRANSCRIPTION:a\xff" "b\nc\xfe", "d"} << QVariant("ab") << "cd" << QString();
  }

  void splitting() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QVariant, transcript);
    QFETCH(QString, answer);
    QFETCH(QString, error);
    open_session();
    set_script(pieces);
    Transcriber t(*client_, *settings_);
    Events events(t);
    const int id = run_segment(t, events, 8000, QStringLiteral("speaker"));

    const auto transcripts = events.of(id, QStringLiteral("transcript"));
    if (transcript.isValid()) {
      QCOMPARE(transcripts.size(), 1);
      QCOMPARE(transcripts[0].text, transcript.toString());
      QCOMPARE(transcripts[0].source, QStringLiteral("speaker"));
    } else {
      QCOMPARE(transcripts.size(), 0);
    }
    QCOMPARE(events.answer(id), answer);
    // Text that is held back, such as half a character or a possible marker, must not show up as
    // an empty chunk.
    for (const Event& e : events.of(id, QStringLiteral("chunk"))) QVERIFY(!e.text.isEmpty());
    const auto errors = events.of(id, QStringLiteral("error"));
    QCOMPARE(errors.size(), error.isEmpty() ? 0 : 1);
    if (!error.isEmpty()) QCOMPARE(errors[0].text, error);
    // started first, complete last, exactly once each.
    const auto all = events.of(id);
    QCOMPARE(all.first().kind, QStringLiteral("started"));
    QCOMPARE(all.last().kind, QStringLiteral("complete"));
    QCOMPARE(events.of(id, QStringLiteral("complete")).size(), 1);
    // What was sent: the segment as audio.wav, with its source tag.
    const RecordedRequest req = server_->last_request();
    QCOMPARE(req.path, std::string("/process_audio"));
    QVERIFY(req.query.find("source=speaker") != std::string::npos);
    QVERIFY(req.file("audio_file"));
    // 8000 samples of two bytes make 16000 bytes after the 44-byte header.
    QCOMPARE(req.file("audio_file")->content.size(), size_t(44 + 16000));
  }

  void service_failures_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("logged");
    // A status reply from the service reaches the user with its detail text, but it does not count
    // as a failure worth an error line in the log.
    QTest::newRow("error status") << "unauthorized"
                                  << "ERROR:Token expired"
                                  << "" << false;
    // An empty expected error means that the wording is left open, since it comes from the
    // transport. There must still be one error with some text, and the "Part" received before the
    // break is kept.
    QTest::newRow("connection breaks off") << "broken"
                                           << ""
                                           << "Part" << true;
  }
  void service_failures() {
    QFETCH(QString, mode);
    QFETCH(QString, error);
    QFETCH(QString, answer);
    QFETCH(bool, logged);
    LogCapture log;
    open_session();
    use_mode(mode.toUtf8().constData());
    Transcriber t(*client_, *settings_);
    Events events(t);
    const int id = run_segment(t, events);
    const auto errors = events.of(id, QStringLiteral("error"));
    QCOMPARE(errors.size(), 1);
    QVERIFY(!errors[0].text.isEmpty());
    if (!error.isEmpty()) QCOMPARE(errors[0].text, error);
    QCOMPARE(events.answer(id), answer);
    QCOMPARE(events.of(id).last().kind, QStringLiteral("complete"));
    QCOMPARE(log.contains(QStringLiteral("[ERROR] modules.transcriber: voice segment %1 failed").arg(id)), logged);
  }

  void no_open_session() {
    Transcriber t(*client_, *settings_);
    Events events(t);
    const int id = run_segment(t, events);
    const auto all = events.of(id);
    // Even without a session the usual frame holds: started, error, complete. Anything that waits
    // for "complete" therefore does not hang.
    QCOMPARE(all.size(), 3);
    QCOMPARE(all[1].kind, QStringLiteral("error"));
    QCOMPARE(all[1].text, QStringLiteral("No active session"));
    QCOMPARE(server_->request_count(), size_t(0));
  }

  // Two segments stream at the same time; each keeps its own id and text.
  void concurrent_segments_stay_apart() {
    open_session();
    use_mode("echo");
    Transcriber t(*client_, *settings_);
    Events events(t);
    // Different lengths give different replies: 1600 and 3200 samples come back as "n=1600" and
    // "n=3200", so text delivered under the wrong id would show.
    t.on_segment(segment_of(1600), QStringLiteral("speaker"));
    const int a = events.last_started();
    t.on_segment(segment_of(3200), QStringLiteral("mic"));
    const int b = events.last_started();
    QCOMPARE(b, a + 1);
    QTRY_VERIFY_WITH_TIMEOUT(events.completed(a) && events.completed(b), 15000);

    QCOMPARE(events.of(a, QStringLiteral("transcript")).value(0).text, QStringLiteral("n=1600"));
    QCOMPARE(events.of(a, QStringLiteral("transcript")).value(0).source, QStringLiteral("speaker"));
    QCOMPARE(events.of(b, QStringLiteral("transcript")).value(0).text, QStringLiteral("n=3200"));
    QCOMPARE(events.of(b, QStringLiteral("transcript")).value(0).source, QStringLiteral("mic"));
    QCOMPARE(events.answer(a), QStringLiteral("1600.").repeated(8));
    QCOMPARE(events.answer(b), QStringLiteral("3200.").repeated(8));
    // They overlapped: b's answer began before a was done.
    QVERIFY(events.index_of(b, QStringLiteral("chunk")) < events.index_of(a, QStringLiteral("complete")));
    QCOMPARE(events.of(a, QStringLiteral("error")).size() + events.of(b, QStringLiteral("error")).size(), 0);

    // Ids keep counting over the run.
    const int c = run_segment(t, events);
    QCOMPARE(c, b + 1);
  }

  void cancel_all_stops_segments_in_flight() {
    open_session();
    use_mode("slow");
    Transcriber t(*client_, *settings_);
    Events events(t);
    t.on_segment(segment_of(8000), QStringLiteral("speaker"));
    const int id = events.last_started();
    // Cancelling only once a chunk has arrived makes sure that a reply is really streaming and not
    // merely requested.
    QTRY_VERIFY_WITH_TIMEOUT(!events.of(id, QStringLiteral("chunk")).isEmpty(), 15000);
    t.cancel_all();
    QTRY_VERIFY_WITH_TIMEOUT(events.completed(id), 15000);
    // The pieces are one character each, sent at least 50 ms apart, so fewer than 50 means the
    // reply was cut short; a full one has 399. A cancelled segment still completes and reports no
    // error.
    QVERIFY(events.answer(id).size() < 50);
    QVERIFY(events.of(id, QStringLiteral("error")).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(server_->replies_ended() >= 1, 15000);

    // A segment dispatched afterwards is not affected.
    use_mode("echo");
    // Cancelling applies to the segments in flight at that moment and leaves no lasting state in
    // the transcriber.
    const int next = run_segment(t, events, 1600);
    QCOMPARE(events.answer(next), QStringLiteral("1600.").repeated(8));
  }

  // A transcriber destroyed while its segments stream: the threads end quietly.
  void destroyed_while_streaming() {
    open_session();
    use_mode("slow");
    {
      Transcriber t(*client_, *settings_);
      // Declared after the transcriber and so destroyed before it: by the time the transcriber
      // shuts down its segments, nobody is listening to its signals any more.
      Events events(t);
      t.on_segment(segment_of(8000), QStringLiteral("speaker"));
      QTRY_VERIFY_WITH_TIMEOUT(!events.of(events.last_started(), QStringLiteral("chunk")).isEmpty(), 15000);
    }
    // Left alone, the slow reply would go on for about 20 seconds. Seeing it end within 15 shows
    // that the connection was really dropped.
    QTRY_VERIFY_WITH_TIMEOUT(server_->replies_ended() >= 1, 15000);
  }

  void start_without_sources() {
    settings_->set(QStringLiteral("mic_enabled"), false);
    settings_->set(QStringLiteral("speaker_enabled"), false);
    Transcriber t(*client_, *settings_);
    Events events(t);
    // With both sources off the refusal is immediate: start() returns false, and the one error is
    // already there without a turn of the event loop. No listening change is reported.
    QVERIFY(!t.start());
    QVERIFY(!t.is_running());
    QCOMPARE(events.all.size(), 1);
    QCOMPARE(events.all[0].kind, QStringLiteral("error"));
    QCOMPARE(events.all[0].id, 0);
    QCOMPARE(
        events.all[0].text,
        QStringLiteral("No audio source enabled — turn on the microphone or speaker capture in Settings → Audio."));
  }

  // A stored microphone that no longer exists fails alone; system audio starts.
  // Sources open off the calling thread, so the outcome arrives as signals.
  void start_with_broken_microphone() {
    QVERIFY2(in_test_env(), "needs tests/support/test-env (PulseAudio with a null sink)");
    settings_->set(QStringLiteral("mic_enabled"), true);
    settings_->set(QStringLiteral("mic_device"), 999);
    settings_->set(QStringLiteral("speaker_enabled"), true);
    Transcriber t(*client_, *settings_);
    Events events(t);
    QVERIFY(t.start());
    QVERIFY(t.is_running());
    // The error and the listening change may come in either order, since each source opens on its
    // own; only their number is awaited here.
    QTRY_COMPARE(events.all.size(), 2);
    QCOMPARE(events.listening_errors(), QStringList{QStringLiteral("Could not start the microphone.")});
    QCOMPARE(events.listening(), QList<int>{1});
    QVERIFY(t.is_running());
    // Starting again while running succeeds and changes nothing: no further event is recorded.
    QVERIFY(t.start());
    QCOMPARE(events.all.size(), 2);
    t.stop();
    QVERIFY(!t.is_running());
    QCOMPARE(events.all.last().kind, QStringLiteral("listening"));
    QCOMPARE(events.all.last().id, 0);
  }

  // No source starts: the failure, then listening is reported off again.
  void start_with_missing_speaker() {
    QVERIFY2(in_test_env(), "needs tests/support/test-env (PulseAudio with a null sink)");
    settings_->set(QStringLiteral("mic_enabled"), false);
    settings_->set(QStringLiteral("speaker_enabled"), true);
    settings_->set(QStringLiteral("speaker_device"), "Unplugged Headphones");
    Transcriber t(*client_, *settings_);
    Events events(t);
    // The result is not looked at, because a missing device is found out only after start() has
    // returned.
    t.start();
    QTRY_COMPARE(events.all.size(), 2);
    QCOMPARE(events.all[0].text, QStringLiteral("Could not start system-audio capture."));
    QCOMPARE(events.all[1].kind, QStringLiteral("listening"));
    QCOMPARE(events.all[1].id, 0);
    QVERIFY(!t.is_running());
  }

  // Spoken audio through the whole pipeline: null sink, loopback, segmenter, service.
  void speech_end_to_end() {
    QVERIFY2(in_test_env(), "needs tests/support/test-env (PulseAudio with a null sink)");
    QTemporaryDir dir;
    const QString speech = make_speech_wav(QStringLiteral("What would you say is your greatest strength?"), dir.path());
    QVERIFY(!speech.isEmpty());
    open_session();
    use_mode("echo");
    settings_->set(QStringLiteral("mic_enabled"), false);
    settings_->set(QStringLiteral("speaker_enabled"), true);
    Transcriber t(*client_, *settings_);
    Events events(t);
    int levels = 0;
    connect(&t, &Transcriber::level_changed, this, [&levels](double) { ++levels; });
    QVERIFY(t.start());
    // Levels show that capture is delivering. Speech played before that point would be lost.
    QTRY_VERIFY(levels > 5);
    QVERIFY(play_into_sink(speech));
    QTRY_VERIFY_WITH_TIMEOUT(events.last_started() > 0, 15000);
    const int id = events.last_started();
    QCOMPARE(events.of(id, QStringLiteral("started")).value(0).source, QStringLiteral("speaker"));
    // Stopping does not end a segment that is streaming.
    t.stop();
    QTRY_VERIFY_WITH_TIMEOUT(events.completed(id), 15000);
    const auto transcript = events.of(id, QStringLiteral("transcript"));
    QCOMPARE(transcript.size(), 1);
    QVERIFY(transcript[0].text.startsWith(QStringLiteral("n=")));
    const QString n = transcript[0].text.mid(2);
    // 6400 samples at 16000 Hz are 0.4 seconds, the least that a dispatched segment may hold here.
    QVERIFY(n.toInt() >= 6400);
    QCOMPARE(events.answer(id), (n + QLatin1Char('.')).repeated(8));
    const RecordedRequest req = server_->last_request();
    QVERIFY(req.query.find("source=speaker") != std::string::npos);
    const WavInfo wav = parse_wav(QByteArray::fromStdString(req.file("audio_file")->content));
    QVERIFY(wav.valid);
    QCOMPARE(wav.sample_rate, 16000);
    QCOMPARE(wav.channels, 1);
  }
  // The sound or the chosen output goes away while listening: each source says
  // why, the segment in progress is flushed, then listening ends. When it comes
  // back within the window, listening resumes by itself on the same choices.
  void lost_and_back_data() {
    QTest::addColumn<bool>("mic");
    QTest::addColumn<QString>("speaker_device");
    QTest::addColumn<QStringList>("errors");
    QTest::newRow("sound server restarts")
        << true << QString()
        << QStringList{QStringLiteral("Microphone capture stopped: "), QStringLiteral("System audio capture stopped: ")};
    QTest::newRow("chosen output unplugged and plugged in again")
        << false << "Second"
        << QStringList{QStringLiteral("System audio capture stopped: the sound server ended the recording")};
  }
  void lost_and_back() {
    QFETCH(bool, mic);
    QFETCH(QString, speaker_device);
    QFETCH(QStringList, errors);
    // An empty device name doubles as the switch between the two scenarios: the whole server is
    // killed, or only the chosen output is unloaded.
    const bool server_loss = speaker_device.isEmpty();
    const QString sink = server_loss ? QStringLiteral("lumora_null") : QStringLiteral("second");
    LogCapture log;
    // Declared before the transcriber, so it outlives it: capture is shut down before the server
    // object goes away.
    PrivateSoundServer server;
    QVERIFY(server.running());
    QString module;
    if (!server_loss) module = load_second_sink();
    QTemporaryDir dir;
    const QString tone = make_tone_wav(10, dir.path());
    const QString speech = make_speech_wav(QStringLiteral("Tell me about your last role."), dir.path());
    QVERIFY(!tone.isEmpty() && !speech.isEmpty());
    open_session();
    use_mode("echo");
    settings_->set(QStringLiteral("mic_enabled"), mic);
    settings_->set(QStringLiteral("speaker_enabled"), true);
    if (!server_loss) settings_->set(QStringLiteral("speaker_device"), speaker_device.toStdString());
    Transcriber t(*client_, *settings_);
    Events events(t);
    // Counts the blocks at tone level from all sources together. At 30 ms a block, 40 are 1.2
    // seconds for one source; with the microphone on as well, two sources share the count, hence
    // 80 further down.
    int loud = 0;
    connect(&t, &Transcriber::level_changed, this, [&loud](double level) { loud += level >= 0.1 ? 1 : 0; });

    QVERIFY(t.start());
    // Each source is awaited through its own log line because listening is reported only once,
    // however many sources are running.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("system audio capture running")), 15000);
    if (mic) QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("microphone capture running")), 15000);
    QCOMPARE(events.listening(), QList<int>{1});

    // A tone is a segment in progress for as long as it plays.
    QProcess player;
    player.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + sink, tone});
    // Well past the shortest segment on every source that hears it (blocks of 30 ms).
    QTRY_VERIFY_WITH_TIMEOUT(loud >= (mic ? 80 : 40), 15000);
    // Marks where the loss begins, so that the checks on errors and on the flushed segment look
    // only at what came after it.
    const int before = int(events.all.size());
    bool ok = false;
    if (server_loss) {
      server.kill();
    } else {
      pactl({QStringLiteral("unload-module"), module}, &ok);
      QVERIFY(ok);
    }
    QTRY_COMPARE_WITH_TIMEOUT(events.listening(), (QList<int>{1, 0}), 15000);
    QVERIFY(!t.is_running());
    const QStringList reported = events.listening_errors(before);
    QCOMPARE(reported.size(), errors.size());
    // Prefixes are compared because the reason that follows may vary, and in any order because the
    // sources fail independently. With the equal counts above, an extra report would fail the
    // test.
    for (const QString& prefix : errors) {
      QVERIFY2(std::any_of(reported.begin(), reported.end(), [&](const QString& e) { return e.startsWith(prefix); }),
               qPrintable(reported.join(QStringLiteral(" | "))));
    }
    // The reports come first, then listening ends; the tone so far was flushed as a segment.
    QVERIFY(events.last_index_of(QStringLiteral("error")) < events.last_index_of(QStringLiteral("listening")));
    bool flushed = false;
    for (int i = before; i < events.last_index_of(QStringLiteral("listening")); ++i)
      flushed = flushed || events.all[i].kind == QLatin1String("started");
    QVERIFY(flushed);
    player.kill();
    player.waitForFinished();

    if (server_loss) {
      QVERIFY(server.start());
    } else {
      // Loading it again under the same name and description makes the stored choice "Second"
      // match once more.
      load_second_sink();
    }
    QTRY_COMPARE_WITH_TIMEOUT(events.count(QStringLiteral("resumed")), 1, 20000);
    QCOMPARE(events.listening(), (QList<int>{1, 0, 1}));
    // The "on" signal comes before "resumed", so whoever handles the latter already finds
    // listening switched on.
    QVERIFY(events.last_index_of(QStringLiteral("listening")) < events.last_index_of(QStringLiteral("resumed")));
    QVERIFY(t.is_running());

    // Speech played afterwards becomes a segment again, with its answer.
    QVERIFY(play_until_heard(events, int(events.all.size()), speech, sink));
    t.stop();
    QCOMPARE(events.listening().last(), 0);
  }

  // A Listen press while a lost source is being tried again starts afresh:
  // failures are reported as for any start, and nothing resumes later.
  void listen_press_while_retrying_starts_afresh() {
    LogCapture log;
    PrivateSoundServer server;
    QVERIFY(server.running());
    settings_->set(QStringLiteral("mic_enabled"), false);
    settings_->set(QStringLiteral("speaker_enabled"), true);
    Transcriber t(*client_, *settings_);
    Events events(t);
    QVERIFY(t.start());
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("system audio capture running")), 15000);
    server.kill();
    QTRY_COMPARE_WITH_TIMEOUT(events.listening(), (QList<int>{1, 0}), 15000);

    // The server is still down, so this fresh start has to fail, and that failure adds the second
    // 0 below.
    t.start();
    QTRY_COMPARE_WITH_TIMEOUT(events.listening(), (QList<int>{1, 0, 0}), 15000);
    // This is the wording for a failed start, not the "capture stopped" of a loss, so the press
    // was treated as a new start.
    QCOMPARE(events.listening_errors().last(), QStringLiteral("Could not start system-audio capture."));
    QVERIFY(server.start());
    // Nothing to wait for: no retry is left to bring listening back.
    QTest::qWait(3 * Transcriber::RETRY_INTERVAL_MS);
    // The server has been back for three retry intervals by now, so a retry left over from the
    // loss would have had time to succeed and show up here.
    QCOMPARE(events.count(QStringLiteral("resumed")), 0);
    QVERIFY(!t.is_running());
  }

  // When the settings leave the device to the system, capture moves with the
  // system's default; a device chosen by name stays where it is.
  void default_device_changes_data() {
    QTest::addColumn<bool>("mic");
    QTest::addColumn<QString>("device");
    // Arguments for pactl. The last one is the name of the new default device, which is also
    // looked up in the log to see that capture has moved.
    QTest::addColumn<QStringList>("change");
    QTest::addColumn<QString>("play_into");
    QTest::newRow("system audio follows the default output")
        << false << QString() << QStringList{QStringLiteral("set-default-sink"), QStringLiteral("second")} << "second";
    // The name differs in case from the sink "lumora_null" that the speech is played into. Hearing
    // it there after the default has moved shows that capture stayed.
    QTest::newRow("system audio stays on its chosen output")
        << false << "Lumora_Null_Sink" << QStringList{QStringLiteral("set-default-sink"), QStringLiteral("second")}
        << "lumora_null";
    // "second.monitor" is the PulseAudio source that carries whatever is played into "second", so
    // the speech reaches the microphone path without a real input.
    QTest::newRow("microphone follows the default input")
        << true << QString() << QStringList{QStringLiteral("set-default-source"), QStringLiteral("second.monitor")}
        << "second";
  }
  void default_device_changes() {
    QFETCH(bool, mic);
    QFETCH(QString, device);
    QFETCH(QStringList, change);
    QFETCH(QString, play_into);
    LogCapture log;
    PrivateSoundServer server;
    QVERIFY(server.running());
    QTemporaryDir dir;
    const QString speech = make_speech_wav(QStringLiteral("Why do you want to work here?"), dir.path());
    QVERIFY(!speech.isEmpty());
    open_session();
    use_mode("echo");
    settings_->set(QStringLiteral("mic_enabled"), mic);
    // Just one source is on, so the segment heard can only have come from the path under test.
    settings_->set(QStringLiteral("speaker_enabled"), !mic);
    if (!device.isEmpty()) settings_->set(QStringLiteral("speaker_device"), device.toStdString());
    Transcriber t(*client_, *settings_);
    Events events(t);
    QVERIFY(t.start());
    const QString running = mic ? QStringLiteral("microphone capture running") : QStringLiteral("system audio capture running");
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(running), 15000);

    // Loaded only once capture is running, so capture has opened on the old default and really has
    // to move.
    load_second_sink();
    bool ok = false;
    pactl(change, &ok);
    QVERIFY(ok);
    // A device chosen by name gives no move to wait for; that it stayed put shows only in the
    // speech heard below.
    if (device.isEmpty()) {
      const QString moved = running + QStringLiteral(" on ") + change.last();
      QTRY_VERIFY_WITH_TIMEOUT(log.contains(moved), 15000);
    }
    const int heard = play_until_heard(events, int(events.all.size()), speech, play_into);
    QVERIFY(heard);
    QCOMPARE(events.of(heard, QStringLiteral("started")).value(0).source, QString::fromLatin1(mic ? "mic" : "speaker"));
    // A move is not a loss: listening stays on without a break and no error is reported.
    QCOMPARE(events.listening(), QList<int>{1});
    QVERIFY(events.listening_errors().isEmpty());
    t.stop();
  }

  // Moving to a new default flushes the segment in progress first.
  void moving_flushes_speech_in_progress() {
    LogCapture log;
    PrivateSoundServer server;
    QVERIFY(server.running());
    QTemporaryDir dir;
    const QString tone = make_tone_wav(10, dir.path());
    QVERIFY(!tone.isEmpty());
    settings_->set(QStringLiteral("mic_enabled"), false);
    settings_->set(QStringLiteral("speaker_enabled"), true);
    Transcriber t(*client_, *settings_);
    Events events(t);
    int loud = 0;
    connect(&t, &Transcriber::level_changed, this, [&loud](double level) { loud += level >= 0.1 ? 1 : 0; });
    QVERIFY(t.start());
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("system audio capture running")), 15000);
    load_second_sink();
    QProcess player;
    player.start(QStringLiteral("paplay"), {QStringLiteral("--device=lumora_null"), tone});
    // 20 blocks of 30 ms are 0.6 seconds of tone, more than the 0.4 seconds that the speech test
    // takes as the least for a segment.
    QTRY_VERIFY_WITH_TIMEOUT(loud >= 20, 15000);
    // Nothing may have been dispatched yet, or the single "started" expected below could not be
    // put down to the move. No session is open, which does not matter: "started" comes even
    // without one.
    QCOMPARE(events.count(QStringLiteral("started")), 0);
    bool ok = false;
    pactl({QStringLiteral("set-default-sink"), QStringLiteral("second")}, &ok);
    QVERIFY(ok);
    // The tone goes on into the old output, so only the flush can end its segment.
    QTRY_COMPARE_WITH_TIMEOUT(events.count(QStringLiteral("started")), 1, 15000);
    QTRY_VERIFY(log.contains(QStringLiteral("system audio capture running on second")));
    QVERIFY(t.is_running());
    player.kill();
    player.waitForFinished();
    t.stop();
  }

  // A sound server that takes connections and never answers: start() returns
  // at once, the interface thread keeps running, and each source gives up in
  // bounded time with its reason.
  void silent_sound_server() {
    settings_->set(QStringLiteral("mic_enabled"), true);
    settings_->set(QStringLiteral("speaker_enabled"), true);
    Transcriber t(*client_, *settings_);
    Events events(t);
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    // A tick every 100 ms makes a blocked event loop visible: missed timeouts do not pile up, so a
    // long freeze would leave the count low.
    ticker.start(100);
    {
      // The inner scope decides when the server goes away: it has to stay until both sources have
      // given up, and be gone before the device list is asked for at the end.
      SilentSoundServer silent;
      QVERIFY(silent.listening());
      QVERIFY(t.start());
      QVERIFY(t.is_running());
      // The opening timeout plus slack. Listening is reported only after the last source has
      // failed, so both errors are in by then.
      QTRY_VERIFY_WITH_TIMEOUT(!events.listening().isEmpty(), Transcriber::OPEN_TIMEOUT_MS + 15000);
    }
    // A single "off" with no "on" before it: start() returned true, yet no source ever came up.
    QCOMPARE(events.listening(), QList<int>{0});
    QVERIFY(!t.is_running());
    const QStringList errors = events.listening_errors();
    QCOMPARE(errors.size(), 2);
    QVERIFY(errors.contains(QStringLiteral("Could not start system-audio capture.")));
    // The number of seconds comes from the constant, so changing the timeout does not break this
    // check. Only the microphone's message names the timeout; system audio reports its general
    // one.
    QVERIFY(errors.contains(QStringLiteral("Could not start the microphone: the sound server did not answer within %1 s.")
                                .arg(Transcriber::OPEN_TIMEOUT_MS / 1000)));
    // The event loop ran all along.
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
    // The abandoned opening lets go of the audio library once the server is gone.
    QTRY_VERIFY_WITH_TIMEOUT(!list_input_devices().empty(), 30000);
  }
};

// The tests need an event loop for timers and queued signals but no widgets, so they run on a
// QCoreApplication and need no display.
QTEST_GUILESS_MAIN(TestTranscriber)
#include "test_transcriber.moc"
