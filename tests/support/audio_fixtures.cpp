#include "support/audio_fixtures.h"

#include "modules/core/logging.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtEndian>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <cmath>
#include <numbers>

namespace lumora::test {

std::vector<float> constant_block(float value, int samples) {
  return std::vector<float>(static_cast<size_t>(samples), value);
}

std::vector<float> sine_block(double frequency, double amplitude, int samples) {
  std::vector<float> out(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    out[static_cast<size_t>(i)] =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / 16000.0));
  }
  return out;
}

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
  if (info.data_size != bytes.size() - 44) return info;
  for (qint64 i = 0; i + 1 < info.data_size; i += 2) info.samples.push_back(qFromLittleEndian<qint16>(p + 44 + i));
  info.valid = true;
  return info;
}

void SegmentSink::add(const QByteArray& wav, const QString& source) {
  std::lock_guard lock(mutex_);
  segments_.push_back({wav, source});
}

std::vector<SegmentSink::Segment> SegmentSink::segments() const {
  std::lock_guard lock(mutex_);
  return segments_;
}

size_t SegmentSink::count() const {
  std::lock_guard lock(mutex_);
  return segments_.size();
}

LogCapture::LogCapture() { setup_logging(dir_.filePath(QStringLiteral("app.log"))); }

LogCapture::~LogCapture() { shutdown_logging(); }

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
  if (!espeak.waitForFinished(30000) || espeak.exitStatus() != QProcess::NormalExit || espeak.exitCode() != 0)
    return {};
  return QFile::exists(path) ? path : QString();
}

bool play_into_sink(const QString& path, const QString& sink) {
  QProcess player;
  player.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + sink, path});
  return player.waitForFinished(60000) && player.exitStatus() == QProcess::NormalExit && player.exitCode() == 0;
}

QString pactl(const QStringList& args, bool* ok) {
  QProcess process;
  process.start(QStringLiteral("pactl"), args);
  const bool done =
      process.waitForFinished(15000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  if (ok) *ok = done;
  return done ? QString::fromUtf8(process.readAllStandardOutput()) : QString();
}

int kill_recording_streams() {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "lumora-test");
  int result = -1;
  auto run = [&](pa_operation* op) {
    while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
    }
    if (op) pa_operation_unref(op);
  };
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    while (pa_context_get_state(context) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      pa_mainloop_iterate(loop, 1, nullptr);
    }
    if (pa_context_get_state(context) == PA_CONTEXT_READY) {
      std::vector<uint32_t> indexes;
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
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return result;
}

}  // namespace lumora::test
