#include "modules/audio/transcriber.h"

#include "modules/audio/audio_capture.h"
#include "modules/audio/speech_reply.h"
#include "modules/core/logging.h"
#include "modules/core/settings_keys.h"
#include "modules/core/settings_store.h"
#include "modules/service/api_client.h"
#include "platform/default_device_watch.h"
#include "platform/loopback_source.h"
#include "platform/os.h"

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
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

// Makes a segment's request and sends it at once, on the thread that hands the
// segment over: the reply is on its way while the reading thread starts.
// Nothing without an open session.
std::optional<ReplyStream> send_segment(TranscriberCore& core, const QByteArray& wav, const QString& source) {
  std::optional<ReplyStream> stream;
  {
    std::lock_guard lock(core.mutex);
    if (!core.owner || !core.client->session_id().has_value()) return std::nullopt;
    const bool short_answer = core.settings->get_bool(keys::SHORT_ANSWERS);
    const QString custom_prompt = core.settings->get_string(keys::CUSTOM_PROMPT);
    stream.emplace(core.client->stream_audio(wav, source, short_answer, custom_prompt));
  }
  // The stream holds what it needs; other segments' threads need not wait.
  stream->send();
  return stream;
}

// Reads one segment's reply: the transcription line first, then the answer.
void stream_segment(TranscriberCore& core, int id, std::optional<ReplyStream>& stream, const QString& source,
                    const CancelFlag& cancelled) {
  if (!stream) {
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

void process_segment(std::shared_ptr<TranscriberCore> core, int id, std::optional<ReplyStream> stream, QString source,
                     CancelFlag cancelled) {
  try {
    stream_segment(*core, id, stream, source, cancelled);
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

// What capture and opener threads reach the transcriber through. They may
// outlive it: once `owner` is null nothing reaches it any more.
struct CaptureLink {
  std::shared_mutex mutex;
  Transcriber* owner = nullptr;

  template <typename F>
  void with_owner(F f) {
    std::shared_lock lock(mutex);
    if (owner) f(*owner);
  }
};

// One recorder's life, shared with the thread that opens it.
struct Transcriber::Capture {
  std::uint64_t id = 0;
  std::shared_ptr<Recorder> recorder;
  std::mutex mutex;
  bool abandoned = false;  // given up on while opening; whoever holds it last stops it
};

namespace {

enum class Phase {
  Off,
  Opening,  // asked for by a start, or moving to another device
  Running,
  Lost,        // ended by itself; tried again until the window closes
  Recovering,  // lost, with a new try under way
};

// A source that ends again this soon after a move is reported, not moved again.
constexpr qint64 RESCUE_GAP_MS = 5000;

QString start_failure(bool mic) {
  return mic ? QStringLiteral("Could not start the microphone.")
             : QStringLiteral("Could not start system-audio capture.");
}

QString stopped_prefix(bool mic) {
  return mic ? QStringLiteral("Microphone capture stopped: ") : QStringLiteral("System audio capture stopped: ");
}

QString source_name(bool mic) { return mic ? QStringLiteral("microphone") : QStringLiteral("system audio"); }

}  // namespace

struct Transcriber::Slot {
  bool mic = false;
  Phase phase = Phase::Off;
  OpenKind kind = OpenKind::Start;
  std::shared_ptr<Capture> capture;
  QTimer open_timer;
  QElapsedTimer lost;                  // since the loss
  QElapsedTimer moved_after_end;       // the last move made because the capture ended
  std::optional<QString> ended_early;  // ended before its opening was handled
  QString end_reason;                  // why a move after an end was needed
  QString switched_to;                 // the default last moved to
};

Transcriber::Transcriber(LumoraClient& client, SettingsStore& settings, QObject* parent)
    : QObject(parent),
      client_(client),
      settings_(settings),
      core_(std::make_shared<TranscriberCore>()),
      link_(std::make_shared<CaptureLink>()) {
  core_->owner = this;
  core_->client = &client_;
  core_->settings = &settings_;
  link_->owner = this;
  for (size_t i = 0; i < slots_.size(); ++i) {
    slots_[i] = std::make_unique<Slot>();
    Slot* slot = slots_[i].get();
    slot->mic = i == 0;
    slot->open_timer.setSingleShot(true);
    connect(&slot->open_timer, &QTimer::timeout, this, [this, slot] { on_open_timeout(*slot); });
  }
  retry_timer_.setInterval(RETRY_INTERVAL_MS);
  connect(&retry_timer_, &QTimer::timeout, this, &Transcriber::on_retry_tick);
}

Transcriber::~Transcriber() {
  // No capture callback reaches this object once the recorders are stopped.
  release_all();
  retry_timer_.stop();
  watch_.reset();
  {
    std::unique_lock lock(link_->mutex);
    link_->owner = nullptr;
  }
  std::lock_guard lock(core_->mutex);
  core_->owner = nullptr;
  core_->client = nullptr;
  core_->settings = nullptr;
}

bool Transcriber::is_running() const {
  for (const auto& slot : slots_) {
    if (slot->phase == Phase::Opening || slot->phase == Phase::Running) return true;
  }
  return false;
}

bool Transcriber::start() {
  if (is_running()) return true;
  // Sources still being tried again give way to this start.
  release_all();
  retry_timer_.stop();
  choices_.vad_threshold = settings_.get_double(keys::VAD_THRESHOLD);
  choices_.silence_seconds = settings_.get_double(keys::SILENCE_SECONDS);
  choices_.min_segment_seconds = settings_.get_double(keys::MIN_SEGMENT_SECONDS);
  choices_.mic_device = mic_device_setting(settings_);
  choices_.speaker_device = speaker_device_setting(settings_);
  const bool mic_enabled = settings_.get_bool(keys::MIC_ENABLED);
  const bool speaker_enabled = settings_.get_bool(keys::SPEAKER_ENABLED);

  if (!mic_enabled && !speaker_enabled) {
    update_watch();
    Q_EMIT error(
        0, QStringLiteral("No audio source enabled — turn on the microphone or speaker capture in Settings → Audio."));
    return false;
  }
  for (const auto& slot : slots_) {
    slot->switched_to.clear();
    slot->moved_after_end.invalidate();
  }
  if (mic_enabled) open_source(*slots_[0], OpenKind::Start);
  if (speaker_enabled) open_source(*slots_[1], OpenKind::Start);
  update_watch();
  return is_running();
}

void Transcriber::stop() {
  release_all();
  retry_timer_.stop();
  update_watch();
  listening_ = false;
  Q_EMIT listening_changed(false);
}

void Transcriber::release_all() {
  // Stopping flushes the segmenters, so speech in progress may be dispatched here.
  for (const auto& slot : slots_) release(*slot);
}

void Transcriber::release(Slot& slot) {
  slot.open_timer.stop();
  if (slot.capture) {
    if (slot.phase == Phase::Running) {
      try {
        slot.capture->recorder->stop();
      } catch (const std::exception& e) {
        LOG.warning(source_name(slot.mic) + QStringLiteral(" stop: ") + QString::fromUtf8(e.what()));
      }
    } else {
      std::lock_guard lock(slot.capture->mutex);
      slot.capture->abandoned = true;
    }
    slot.capture.reset();
  }
  slot.phase = Phase::Off;
  slot.ended_early.reset();
  slot.end_reason.clear();
}

bool Transcriber::follows_default(const Slot& slot) const {
  return slot.mic ? !choices_.mic_device.has_value() : !choices_.speaker_device.has_value();
}

Transcriber::Slot* Transcriber::slot_of(std::uint64_t capture_id) {
  for (const auto& slot : slots_) {
    if (slot->capture && slot->capture->id == capture_id) return slot.get();
  }
  return nullptr;
}

void Transcriber::open_source(Slot& slot, OpenKind kind) {
  auto capture = std::make_shared<Capture>();
  capture->id = ++next_capture_id_;
  const std::uint64_t id = capture->id;
  std::shared_ptr<CaptureLink> link = link_;
  try {
    auto segment = [link](const QByteArray& wav, const QString& source) {
      link->with_owner([&](Transcriber& t) { t.on_segment(wav, source); });
    };
    auto level = [link](double value) { link->with_owner([&](Transcriber& t) { t.on_level(value); }); };
    const Choices& c = choices_;
    if (slot.mic) {
      capture->recorder = std::make_shared<MicRecorder>(segment, level, c.mic_device, c.vad_threshold,
                                                        c.silence_seconds, c.min_segment_seconds);
    } else {
      capture->recorder = std::make_shared<LoopbackRecorder>(segment, level, c.speaker_device, c.vad_threshold,
                                                             c.silence_seconds, c.min_segment_seconds);
    }
    capture->recorder->set_on_ended([link, id](const QString& reason) {
      link->with_owner([&](Transcriber& t) {
        QMetaObject::invokeMethod(
            &t, [&t, id, reason] { t.on_capture_ended(id, reason); }, Qt::QueuedConnection);
      });
    });
  } catch (const std::exception& e) {
    LOG.exception(source_name(slot.mic) + QStringLiteral(" start failed"), e);
    open_failed(slot, kind, QString::fromUtf8(e.what()), false);
    return;
  }

  slot.capture = capture;
  slot.kind = kind;
  slot.phase = kind == OpenKind::Recover ? Phase::Recovering : Phase::Opening;
  slot.ended_early.reset();
  slot.open_timer.start(OPEN_TIMEOUT_MS);
  // Opening again without the user's word needs the sound server itself: with
  // it gone the audio library would fall back to a raw device and hold it.
  const bool needs_server = kind != OpenKind::Start && !platform::is_macos();
  try {
    std::thread([link, capture, needs_server] {
      bool ok = false;
      QString reason;
      try {
        if (!needs_server || platform::loopback_available(&reason)) {
          ok = capture->recorder->start();
          if (!ok) reason = capture->recorder->last_error().value_or(QStringLiteral("the device could not be opened"));
        }
      } catch (const std::exception& e) {
        reason = QString::fromUtf8(e.what());
      } catch (...) {
        reason = QStringLiteral("unknown error");
      }
      std::lock_guard lock(capture->mutex);
      // Given up on: dropping the last hold below stops what was opened.
      if (capture->abandoned) return;
      link->with_owner([&](Transcriber& t) {
        QMetaObject::invokeMethod(
            &t, [&t, capture, ok, reason] { t.on_opened(capture, ok, reason); }, Qt::QueuedConnection);
      });
    }).detach();
  } catch (const std::exception& e) {
    LOG.exception(source_name(slot.mic) + QStringLiteral(" start failed"), e);
    slot.open_timer.stop();
    slot.capture.reset();
    open_failed(slot, kind, QString::fromUtf8(e.what()), false);
  }
}

void Transcriber::on_opened(const std::shared_ptr<Capture>& capture, bool ok, const QString& reason) {
  Slot* slot = slot_of(capture->id);
  {
    std::lock_guard lock(capture->mutex);
    if (!slot || capture->abandoned) return;
  }
  slot->open_timer.stop();
  const OpenKind kind = slot->kind;
  if (!ok) {
    slot->capture.reset();
    open_failed(*slot, kind, reason, false);
    return;
  }
  slot->phase = Phase::Running;
  const QString device = capture->recorder->recorded_device();
  LOG.info(source_name(slot->mic) + QStringLiteral(" capture running") +
           (device.isEmpty() ? QString() : QStringLiteral(" on ") + device));
  if (kind != OpenKind::Switch) {
    if (!listening_) {
      listening_ = true;
      Q_EMIT listening_changed(true);
    }
    // One word for sources lost together and back together.
    if (kind == OpenKind::Recover && !resume_told_) {
      resume_told_ = true;
      Q_EMIT listening_resumed();
    }
  }
  slot->end_reason.clear();
  if (slot->ended_early) {
    const QString why = *slot->ended_early;
    slot->ended_early.reset();
    source_ended(*slot, why);
    return;
  }
  follow_default(*slot);
  update_watch();
}

void Transcriber::on_open_timeout(Slot& slot) {
  if (slot.phase != Phase::Opening && slot.phase != Phase::Recovering) return;
  {
    std::lock_guard lock(slot.capture->mutex);
    slot.capture->abandoned = true;
  }
  slot.capture.reset();
  const QString reason = QStringLiteral("the sound server did not answer within %1 s").arg(OPEN_TIMEOUT_MS / 1000);
  LOG.error(source_name(slot.mic) + QStringLiteral(" start: ") + reason);
  open_failed(slot, slot.kind, reason, true);
}

void Transcriber::open_failed(Slot& slot, OpenKind kind, const QString& reason, bool timed_out) {
  switch (kind) {
    case OpenKind::Start: {
      slot.phase = Phase::Off;
      // A hang is new to the user, so its reason is shown; the usual failures keep the short text.
      QString message = start_failure(slot.mic);
      if (timed_out) message.replace(message.size() - 1, 1, QStringLiteral(": ") + reason + QLatin1Char('.'));
      Q_EMIT error(0, message);
      if (!is_running()) listening_ended();
      break;
    }
    case OpenKind::Switch:
      source_lost(slot, slot.end_reason.isEmpty() ? reason : slot.end_reason);
      break;
    case OpenKind::Recover:
      slot.phase = Phase::Lost;
      break;
  }
  update_watch();
}

void Transcriber::on_capture_ended(std::uint64_t capture_id, const QString& reason) {
  Slot* slot = slot_of(capture_id);
  if (!slot) return;
  if (slot->phase == Phase::Opening || slot->phase == Phase::Recovering) {
    slot->ended_early = reason;
    return;
  }
  if (slot->phase == Phase::Running) source_ended(*slot, reason);
}

void Transcriber::source_ended(Slot& slot, const QString& reason) {
  LOG.warning(source_name(slot.mic) + QStringLiteral(" capture ended: ") + reason);
  // Following the default, the device that went away is often replaced at
  // once (a headset that drops hands over to the speakers): try the default
  // as it is now before telling anyone. Not twice in a row, so a device that
  // fails as soon as it opens is still reported.
  if (follows_default(slot) && (!slot.moved_after_end.isValid() || slot.moved_after_end.elapsed() > RESCUE_GAP_MS)) {
    slot.moved_after_end.start();
    release(slot);
    slot.end_reason = reason;
    open_source(slot, OpenKind::Switch);
    return;
  }
  source_lost(slot, reason);
}

void Transcriber::source_lost(Slot& slot, QString reason) {
  release(slot);
  slot.phase = Phase::Lost;
  slot.lost.start();
  resume_told_ = false;
  Q_EMIT error(0, stopped_prefix(slot.mic) + reason);
  if (!retry_timer_.isActive()) retry_timer_.start();
  if (!is_running()) listening_ended();
  update_watch();
}

void Transcriber::listening_ended() {
  listening_ = false;
  Q_EMIT listening_changed(false);
}

void Transcriber::on_retry_tick() {
  bool waiting = false;
  for (const auto& slot : slots_) {
    if (slot->phase == Phase::Recovering) {
      waiting = true;
      continue;
    }
    if (slot->phase != Phase::Lost) continue;
    if (slot->lost.elapsed() >= RETRY_WINDOW_MS) {
      slot->phase = Phase::Off;
      LOG.warning(source_name(slot->mic) + QStringLiteral(" did not come back; no more tries"));
      continue;
    }
    waiting = true;
    open_source(*slot, OpenKind::Recover);
  }
  if (!waiting) retry_timer_.stop();
  update_watch();
}

void Transcriber::on_defaults(const platform::DefaultDevices& now) {
  defaults_ = std::make_unique<platform::DefaultDevices>(now);
  for (const auto& slot : slots_) follow_default(*slot);
}

void Transcriber::follow_default(Slot& slot) {
  if (slot.phase != Phase::Running || !defaults_ || !follows_default(slot)) return;
  const QString wanted = slot.mic ? defaults_->source : defaults_->sink;
  const QString current = slot.capture->recorder->recorded_device();
  if (wanted.isEmpty() || current.isEmpty() || wanted == current || wanted == slot.switched_to) return;
  LOG.info(source_name(slot.mic) + QStringLiteral(" follows the default device to ") + wanted);
  slot.switched_to = wanted;
  release(slot);  // flushes the segment in progress first
  open_source(slot, OpenKind::Switch);
}

void Transcriber::update_watch() {
  bool needed = false;
  for (const auto& slot : slots_) {
    if (slot->phase != Phase::Off && follows_default(*slot)) needed = true;
  }
  if (!needed) {
    watch_.reset();
    defaults_.reset();
    return;
  }
  if (watch_) return;
  try {
    std::shared_ptr<CaptureLink> link = link_;
    watch_ = std::make_unique<platform::DefaultDeviceWatch>([link](const platform::DefaultDevices& now) {
      link->with_owner([&](Transcriber& t) {
        QMetaObject::invokeMethod(
            &t, [&t, now] { t.on_defaults(now); }, Qt::QueuedConnection);
      });
    });
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("cannot follow the default devices: ") + QString::fromUtf8(e.what()));
  }
}

void Transcriber::cancel_all() {
  std::lock_guard lock(core_->cancel_mutex);
  for (auto& [id, flag] : core_->flags) flag->store(true);
}

void Transcriber::on_segment(const QByteArray& wav, const QString& source) {
  const qint64 ended_ns = std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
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
  // Announced once its request is out: the bubbles the announcement makes
  // would otherwise hold the processor while the request is made and sent.
  bool announced = false;
  try {
    std::optional<ReplyStream> stream = send_segment(*core_, wav, source);
    Q_EMIT segment_started(id, source, ended_ns);
    announced = true;
    std::thread(process_segment, core_, id, std::move(stream), source, flag).detach();
  } catch (const std::exception& e) {
    // Without its request or thread the segment still ends the way every
    // segment does.
    LOG.exception(QStringLiteral("voice segment %1 failed").arg(id), e);
    if (!announced) Q_EMIT segment_started(id, source, ended_ns);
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
