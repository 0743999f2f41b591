/*
 * Gives audio tests sample blocks, WAV files, places to collect segments and log text, and sound
 * servers to talk to. Generated samples become a file through to_wav_bytes, and paplay feeds a
 * file into a sink of the server in use. Both server classes point PULSE_SERVER at their own
 * socket through a ScopedEnv, which is how the pactl, paplay and libpulse helpers reach them
 * without being told an address. The helper programs run synchronously under a time limit and
 * succeed only on a normal exit with code 0.
 */
#include "support/audio_fixtures.h"

#include "modules/audio/segmenter.h"
#include "modules/core/logging.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QtEndian>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumora::test {

std::vector<float> constant_block(float value, int samples) {
  return std::vector<float>(static_cast<size_t>(samples), value);
}

// The phase starts at zero in each call, so blocks placed end to end join smoothly only when each
// holds whole periods. At 440 Hz a period is 16000 / 440, about 36.4 samples.
std::vector<float> sine_block(double frequency, double amplitude, int samples) {
  std::vector<float> out(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    out[static_cast<size_t>(i)] =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / 16000.0));
  }
  return out;
}

// Reads fixed offsets, so the 16-byte fmt chunk must be followed directly by data; another chunk
// between them leaves valid false. Because valid is set last, a result can have its header fields
// filled in and still be invalid.
WavInfo parse_wav(const QByteArray& bytes) {
  WavInfo info;
  if (bytes.size() < 44) return info;
  const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
  if (bytes.mid(0, 4) != "RIFF" || bytes.mid(8, 4) != "WAVE" || bytes.mid(12, 4) != "fmt " ||
      bytes.mid(36, 4) != "data" || qFromLittleEndian<quint32>(p + 16) != 16) {
    return info;
  }
  info.riff_size = qFromLittleEndian<quint32>(p + 4);
  info.format = qFromLittleEndian<quint16>(p + 20);
  info.channels = qFromLittleEndian<quint16>(p + 22);
  info.sample_rate = static_cast<int>(qFromLittleEndian<quint32>(p + 24));
  info.byte_rate = static_cast<int>(qFromLittleEndian<quint32>(p + 28));
  info.block_align = qFromLittleEndian<quint16>(p + 32);
  info.bits = qFromLittleEndian<quint16>(p + 34);
  info.data_size = qFromLittleEndian<quint32>(p + 40);
  // The stored size must match what follows the header, which also keeps the loop below inside the
  // buffer. 480 samples of 16 bits make 960 data bytes, so the whole must be 1004 bytes long.
  if (info.data_size != bytes.size() - 44) return info;
  for (qint64 i = 0; i + 1 < info.data_size; i += 2) info.samples.push_back(qFromLittleEndian<qint16>(p + 44 + i));
  info.valid = true;
  return info;
}

void SegmentSink::add(const QByteArray& wav, const QString& source) {
  std::lock_guard lock(mutex_);
  segments_.push_back({wav, source});
}

// Hands out a copy made under the lock, so a test can walk it while other threads go on adding.
std::vector<SegmentSink::Segment> SegmentSink::segments() const {
  std::lock_guard lock(mutex_);
  return segments_;
}

size_t SegmentSink::count() const {
  std::lock_guard lock(mutex_);
  return segments_.size();
}

// dir_ is a member, so it exists before this body runs and is removed after the destructor body
// has shut logging down.
LogCapture::LogCapture() { setup_logging(dir_.filePath(QStringLiteral("app.log"))); }

LogCapture::~LogCapture() { shutdown_logging(); }

// Reads the file afresh on each call, so a test can poll for a line; a file that cannot be opened
// reads as empty text.
QString LogCapture::text() const {
  QFile f(dir_.filePath(QStringLiteral("app.log")));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

QString make_speech_wav(const QString& text, const QString& folder) {
  const QString path = QDir(folder).filePath(QStringLiteral("speech.wav"));
  QProcess espeak;
  espeak.start(QStringLiteral("espeak-ng"),
               {QStringLiteral("-s"), QStringLiteral("150"), QStringLiteral("-w"), path, text});
  // waitForFinished is also false when the program could not be started, so a missing espeak-ng
  // ends here too.
  if (!espeak.waitForFinished(30000) || espeak.exitStatus() != QProcess::NormalExit || espeak.exitCode() != 0)
    return {};
  return QFile::exists(path) ? path : QString();
}

QString make_tone_wav(double seconds, const QString& folder) {
  const QString path = QDir(folder).filePath(QStringLiteral("tone.wav"));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {};
  // The sample count is cut to a whole number: 0.5 seconds gives 8000 samples.
  file.write(to_wav_bytes(sine_block(440.0, 0.5, static_cast<int>(seconds * 16000))));
  return file.error() == QFileDevice::NoError ? path : QString();
}

// Blocks while the file plays. After 60 seconds it returns false, and the QProcess destructor
// kills the player.
bool play_into_sink(const QString& path, const QString& sink) {
  QProcess player;
  player.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + sink, path});
  return player.waitForFinished(60000) && player.exitStatus() == QProcess::NormalExit && player.exitCode() == 0;
}

// Pass ok to tell a failed run from one that printed nothing, as both return an empty string.
QString pactl(const QStringList& args, bool* ok) {
  QProcess process;
  process.start(QStringLiteral("pactl"), args);
  const bool done =
      process.waitForFinished(15000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  if (ok) *ok = done;
  return done ? QString::fromUtf8(process.readAllStandardOutput()) : QString();
}

// Drives a libpulse main loop by hand on the calling thread: connect, wait until ready, list the
// recording streams, then kill them one by one. The result is the number listed, so 0 means the
// server answered and had none.
int kill_recording_streams() {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "lumora-test");
  int result = -1;
  // Turns the loop until the operation stops running, then drops its reference. A null operation
  // is skipped, and a loop error ends the wait.
  auto run = [&](pa_operation* op) {
    while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
    }
    if (op) pa_operation_unref(op);
  };
  // The null server name leaves the choice to libpulse, which honours PULSE_SERVER. NOAUTOSPAWN
  // keeps it from launching a server when none answers.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    // A failed or terminated context is no longer good, so an unreachable server ends this loop
    // instead of hanging it.
    while (pa_context_get_state(context) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      pa_mainloop_iterate(loop, 1, nullptr);
    }
    if (pa_context_get_state(context) == PA_CONTEXT_READY) {
      std::vector<uint32_t> indexes;
      // The callback is a plain C function pointer and cannot capture, so the vector travels as
      // user data. It runs once per stream and once more with eol set. The kills start after the
      // list is complete.
      run(pa_context_get_source_output_info_list(
          context,
          [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
            if (!eol && info) static_cast<std::vector<uint32_t>*>(user)->push_back(info->index);
          },
          &indexes));
      for (const uint32_t index : indexes) run(pa_context_kill_source_output(context, index, nullptr, nullptr));
      result = static_cast<int>(indexes.size());
    }
  }
  // The context works through the loop's API, so it has to go before the loop is freed.
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return result;
}

namespace {

QByteArray socket_address(const QTemporaryDir& dir) {
  return "unix:" + QFile::encodeName(dir.filePath(QStringLiteral("native")));
}

}  // namespace

// dir_ is declared before server_, so its path is ready when the socket address is built from it.
PrivateSoundServer::PrivateSoundServer() : server_("PULSE_SERVER", socket_address(dir_)) {
  QDir(dir_.path()).mkpath(QStringLiteral("run"));
  QDir(dir_.path()).mkpath(QStringLiteral("state"));
  QFile script(dir_.filePath(QStringLiteral("default.pa")));
  if (script.open(QIODevice::WriteOnly)) {
    script.write("load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                 QFile::encodeName(dir_.filePath(QStringLiteral("native"))) + "\n");
    script.write(
        "load-module module-null-sink sink_name=lumora_null sink_properties=device.description=Lumora_Null_Sink\n"
        "set-default-sink lumora_null\n"
        "set-default-source lumora_null.monitor\n");
    script.close();
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir_.filePath(QStringLiteral("run")));
  env.insert(QStringLiteral("PULSE_STATE_PATH"), dir_.filePath(QStringLiteral("state")));
  // The environment's own server holds the session bus name a second one would ask for.
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  process_.setProcessEnvironment(env);
  process_.setStandardOutputFile(QProcess::nullDevice());
  // Append keeps the output of earlier runs when the server is started again.
  process_.setStandardErrorFile(dir_.filePath(QStringLiteral("pulseaudio.log")), QIODevice::Append);
  start();
}

PrivateSoundServer::~PrivateSoundServer() { kill(); }

// On a server that already runs, this skips the launch and just waits for it to answer.
bool PrivateSoundServer::start() {
  if (!running()) {
    // With -n and -F, default.pa replaces the usual startup script. Staying in the foreground
    // keeps the server a child of process_, so running() and kill() act on the real server, and an
    // idle time of -1 stops it from quitting without clients.
    process_.start(QStringLiteral("pulseaudio"),
                   {QStringLiteral("-n"), QStringLiteral("-F"), dir_.filePath(QStringLiteral("default.pa")),
                    QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--daemonize=no"),
                    QStringLiteral("--use-pid-file=no"), QStringLiteral("--disallow-exit"),
                    QStringLiteral("--log-target=stderr")});
    if (!process_.waitForStarted(10000)) {
      qWarning("pulseaudio did not start: %s", qPrintable(process_.errorString()));
      return false;
    }
  }
  // Ready once it lists its default sink.
  for (int i = 0; i < 300 && running(); ++i) {
    bool ok = false;
    if (pactl({QStringLiteral("info")}, &ok).contains(QStringLiteral("Default Sink: lumora_null"))) return true;
    QTest::qWait(50);
  }
  QFile log(dir_.filePath(QStringLiteral("pulseaudio.log")));
  if (log.open(QIODevice::ReadOnly)) qWarning("pulseaudio did not come up:\n%s", log.readAll().constData());
  return false;
}

void PrivateSoundServer::kill() {
  if (!running()) return;
  process_.kill();
  // Waits for the process to be gone, so that a following start() sees it as not running and
  // launches a new one.
  process_.waitForFinished(10000);
}

// Listens but does not call accept: the kernel completes connections into the backlog, so clients
// connect and then wait for an answer.
SilentSoundServer::SilentSoundServer() {
  const QByteArray path = QFile::encodeName(dir_.filePath(QStringLiteral("native")));
  fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that a zero byte of the cleared struct still ends
  // it.
  if (fd_ < 0 || size_t(path.size()) >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Set once the socket listens; a failed setup leaves PULSE_SERVER alone.
  server_ = std::make_unique<ScopedEnv>("PULSE_SERVER", "unix:" + path);
}

SilentSoundServer::~SilentSoundServer() {
  // The variable is restored before the socket closes, so new clients are no longer sent here.
  server_.reset();
  // Closing ends the connections that waited, so whatever still waits on them gives up.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace lumora::test
