#include "modules/audio/transcriber.h"

#include "modules/service/api_client.h"
#include "modules/audio/audio_capture.h"
#include "modules/audio/speech_reply.h"
#include "modules/core/logging.h"
#include "modules/core/settings_keys.h"
#include "modules/core/settings_store.h"

#include <atomic>
#include <map>
#include <optional>
#include <thread>

namespace lumora {

namespace {

const Log LOG{"modules.transcriber"};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

std::optional<int> mic_device_setting(const SettingsStore& settings) {
  const Json value = settings.get(keys::MIC_DEVICE);
  if (value.is_number_integer()) return value.get<int>();
  return std::nullopt;
}

std::optional<QString> speaker_device_setting(const SettingsStore& settings) {
  const Json value = settings.get(keys::SPEAKER_DEVICE);
  if (value.is_string() && !value.get<std::string>().empty()) return QString::fromStdString(value.get<std::string>());
  return std::nullopt;
}

}  // namespace

// What segment threads share with the transcriber. The threads may outlive it:
// once `owner` is null they emit nothing and touch neither client nor settings.
struct TranscriberCore {
  std::mutex mutex;
  Transcriber* owner = nullptr;
  LumoraClient* client = nullptr;
  SettingsStore* settings = nullptr;

  // Never held together with the transcriber's id mutex.
  std::mutex cancel_mutex;
  std::map<int, CancelFlag> flags;

  // Runs `f` with the live transcriber; false once it is gone.
  template <typename F>
  bool with_owner(F f) {
    std::lock_guard lock(mutex);
    if (!owner) return false;
    f(*owner);
    return true;
  }
};

namespace {

// Reads one segment's reply: the transcription line first, then the answer.
void stream_segment(TranscriberCore& core, int id, const QByteArray& wav, const QString& source,
                    const CancelFlag& cancelled) {
  std::optional<ReplyStream> stream;
  bool has_session = false;
  {
    std::lock_guard lock(core.mutex);
    if (!core.owner) return;
    has_session = core.client->session_id().has_value();
    if (has_session) {
      const bool short_answer = core.settings->get_bool(keys::SHORT_ANSWERS);
      const QString custom_prompt = core.settings->get_string(keys::CUSTOM_PROMPT);
      stream.emplace(core.client->stream_audio(wav, source, short_answer, custom_prompt));
    }
  }
  if (!has_session) {
    core.with_owner([&](Transcriber& t) { Q_EMIT t.error(id, QStringLiteral("No active session")); });
    return;
  }

  SpeechReplySplitter splitter;
  // False once the transcriber is gone (nobody listens any more) or the reply
  // ended with an error.
  auto hand_on = [&](const SpeechReplySplitter::Step& step) {
    if (step.error) {
      core.with_owner([&](Transcriber& t) { Q_EMIT t.error(id, *step.error); });
      return false;
    }
    if (step.transcript &&
        !core.with_owner([&](Transcriber& t) { Q_EMIT t.transcription_received(id, *step.transcript, source); }))
      return false;
    if (step.answer.isEmpty()) return true;
    return core.with_owner([&](Transcriber& t) { Q_EMIT t.tip_chunk(id, step.answer); });
  };

  try {
    while (std::optional<QByteArray> chunk = stream->next()) {
      if (cancelled->load()) return;
      if (!hand_on(splitter.feed(*chunk))) return;
    }
    if (cancelled->load()) return;
    hand_on(splitter.finish());
  } catch (const std::exception& e) {
    if (cancelled->load()) return;
    if (splitter.in_error()) {
      // The server's own error text says more than the broken transfer.
      LOG.warning(QStringLiteral("The rest of an error reply of segment %1 broke off: %2")
                      .arg(id)
                      .arg(QString::fromUtf8(e.what())));
      const QString text = splitter.error_so_far();
      core.with_owner([&](Transcriber& t) { Q_EMIT t.error(id, text); });
      return;
    }
    LOG.exception(QStringLiteral("voice segment %1 failed").arg(id), e);
    const QString text = QString::fromUtf8(e.what());
    core.with_owner([&](Transcriber& t) { Q_EMIT t.error(id, text); });
  }
}

void process_segment(std::shared_ptr<TranscriberCore> core, int id, QByteArray wav, QString source,
                     CancelFlag cancelled) {
  try {
    stream_segment(*core, id, wav, source, cancelled);
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("voice segment %1 failed").arg(id), e);
  } catch (...) {
    LOG.error(QStringLiteral("voice segment %1 failed: unknown error").arg(id));
  }
  {
    std::lock_guard lock(core->cancel_mutex);
    core->flags.erase(id);
  }
  core->with_owner([&](Transcriber& t) { Q_EMIT t.tip_complete(id); });
}

}  // namespace

Transcriber::Transcriber(LumoraClient& client, SettingsStore& settings, QObject* parent)
    : QObject(parent), client_(client), settings_(settings), core_(std::make_shared<TranscriberCore>()) {
  core_->owner = this;
  core_->client = &client_;
  core_->settings = &settings_;
}

Transcriber::~Transcriber() {
  // No capture callback runs once the recorders are stopped.
  stop_recorders();
  std::lock_guard lock(core_->mutex);
  core_->owner = nullptr;
  core_->client = nullptr;
  core_->settings = nullptr;
}

bool Transcriber::is_running() const { return (mic_ && mic_->running()) || (speaker_ && speaker_->running()); }

bool Transcriber::start() {
  if (is_running()) return true;
  stop_recorders();
  const double vad_threshold = settings_.get_double(keys::VAD_THRESHOLD);
  const double silence_seconds = settings_.get_double(keys::SILENCE_SECONDS);
  const double min_segment_seconds =
      settings_.get_double(keys::MIN_SEGMENT_SECONDS);
  const bool mic_enabled = settings_.get_bool(keys::MIC_ENABLED);
  const bool speaker_enabled = settings_.get_bool(keys::SPEAKER_ENABLED);

  if (!mic_enabled && !speaker_enabled) {
    Q_EMIT error(
        0, QStringLiteral("No audio source enabled — turn on the microphone or speaker capture in Settings → Audio."));
    return false;
  }

  auto segment = [this](const QByteArray& wav, const QString& source) { on_segment(wav, source); };
  auto level = [this](double value) { on_level(value); };
  bool started = false;

  if (mic_enabled) {
    bool ok = false;
    try {
      mic_ = std::make_unique<MicRecorder>(segment, level, mic_device_setting(settings_), vad_threshold,
                                           silence_seconds, min_segment_seconds);
      ok = mic_->start();
    } catch (const std::exception& e) {
      LOG.exception(QStringLiteral("microphone start failed"), e);
    }
    if (ok) {
      started = true;
    } else {
      mic_.reset();
      Q_EMIT error(0, QStringLiteral("Could not start the microphone."));
    }
  }

  if (speaker_enabled) {
    bool ok = false;
    try {
      speaker_ = std::make_unique<LoopbackRecorder>(segment, level, speaker_device_setting(settings_), vad_threshold,
                                                    silence_seconds, min_segment_seconds);
      ok = speaker_->start();
    } catch (const std::exception& e) {
      LOG.exception(QStringLiteral("system-audio start failed"), e);
    }
    if (ok) {
      started = true;
    } else {
      speaker_.reset();
      Q_EMIT error(0, QStringLiteral("Could not start system-audio capture."));
    }
  }

  if (started) Q_EMIT listening_changed(true);
  return started;
}

void Transcriber::stop() {
  stop_recorders();
  Q_EMIT listening_changed(false);
}

void Transcriber::stop_recorders() {
  // Stopping flushes the segmenters, so speech in progress may be dispatched here.
  try {
    if (mic_) mic_->stop();
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("microphone stop: ") + QString::fromUtf8(e.what()));
  }
  mic_.reset();
  try {
    if (speaker_) speaker_->stop();
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("system-audio stop: ") + QString::fromUtf8(e.what()));
  }
  speaker_.reset();
}

void Transcriber::cancel_all() {
  std::lock_guard lock(core_->cancel_mutex);
  for (auto& [id, flag] : core_->flags) flag->store(true);
}

void Transcriber::on_segment(const QByteArray& wav, const QString& source) {
  int id = 0;
  {
    std::lock_guard lock(id_mutex_);
    id = next_id_++;
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(core_->cancel_mutex);
    core_->flags[id] = flag;
  }
  Q_EMIT segment_started(id, source);
  try {
    std::thread(process_segment, core_, id, wav, source, flag).detach();
  } catch (const std::exception& e) {
    // Without its thread the segment still ends the way every segment does.
    LOG.exception(QStringLiteral("voice segment %1 failed").arg(id), e);
    {
      std::lock_guard lock(core_->cancel_mutex);
      core_->flags.erase(id);
    }
    Q_EMIT error(id, QString::fromUtf8(e.what()));
    Q_EMIT tip_complete(id);
  }
}

void Transcriber::on_level(double level) { Q_EMIT level_changed(level); }

}  // namespace lumora
