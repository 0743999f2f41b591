#include "modules/window/conversation.h"

#include "modules/audio/segmenter.h"
#include "modules/audio/transcriber.h"
#include "modules/chat/chat_view.h"
#include "modules/chat/composer.h"
#include "modules/core/logging.h"
#include "modules/core/settings_keys.h"
#include "modules/core/settings_store.h"
#include "modules/service/api_client.h"
#include "modules/service/workers.h"

#include <QTextEdit>

#include <algorithm>

namespace lumora {

namespace {

// Logged under the window it serves.
const Log LOG{"modules.main_window"};

const QString ASSISTANT = QStringLiteral("Lumora");

}  // namespace

Conversation::Conversation(ChatView* chat, Composer* composer, std::shared_ptr<LumoraClient> client,
                           SettingsStore& settings, Transcriber& transcriber, QObject* parent)
    : QObject(parent),
      chat_(chat),
      composer_(composer),
      client_(std::move(client)),
      settings_(settings),
      transcriber_(transcriber) {}

void Conversation::send(const QString& raw_text, const QStringList& attachments) {
  if (!client_->session_id()) {
    Q_EMIT error(QStringLiteral("Start a session first."));
    return;
  }
  const QString text = raw_text.trimmed();
  if (text.isEmpty() && attachments.isEmpty()) return;

  auto record = std::make_shared<Pending>();
  record->kind = PendingKind::Text;
  record->user_text = text;
  record->user_bubble = chat_->add_bubble(QStringLiteral("You"), text.isEmpty() ? QStringLiteral("📎 attached") : text,
                                          {.attachments = attachments, .on_edit = [this, text, attachments] {
                                             composer_->text_edit()->setPlainText(text);
                                             for (const QString& path : attachments) composer_->add_attachment(path);
                                             composer_->focus_input();
                                           }});
  std::function<void()> on_regenerate;
  if (!text.isEmpty()) on_regenerate = [this, text, attachments] { send(text, attachments); };
  // The cancel action holds the record itself, so it works after the record left the list.
  record->ai_bubble = chat_->add_bubble(ASSISTANT, QString(),
                                        {.on_cancel =
                                             [record] {
                                               if (record->worker && !record->completed) record->worker->cancel();
                                             },
                                         .on_regenerate = on_regenerate,
                                         .streaming = true});

  const QStringList in_flight = collect_in_flight_user_texts();
  QString sent = text;
  if (!in_flight.isEmpty() && !text.isEmpty()) {
    sent = QStringLiteral("(Follow-up: previous question(s) still being answered: ") +
           in_flight.join(QStringLiteral(" | ")) + QStringLiteral(")\n\n") + text;
  }

  StreamFactory factory;
  if (attachments.isEmpty()) {
    factory = text_stream(*client_, sent, settings_.get_bool(keys::SHORT_ANSWERS),
                          settings_.get_string(keys::CUSTOM_PROMPT));
  } else {
    factory = multi_stream(*client_, attachments, sent);
  }
  auto* worker = new StreamWorker(std::move(factory), this);
  record->worker = worker;
  pending_text_.push_back(record);

  record->asked_at = std::chrono::steady_clock::now();
  connect(worker, &StreamWorker::chunk, this, [this, record](const QString& chunk) {
    // An answer's first piece is drawn inside append_text: timed once on screen.
    chat_->append_text(record->ai_bubble, chunk);
    note_first_piece(*record);
  });
  connect(worker, &StreamWorker::error, this, &Conversation::error);
  connect(worker, &StreamWorker::finished, this, [this, record] { finalize_text(record); });
  connect(worker, &StreamWorker::finished, worker, &QObject::deleteLater);
  worker->start();
  composer_->clear();
}

QStringList Conversation::collect_in_flight_user_texts() const {
  QStringList out;
  for (const auto& r : pending_text_) {
    if (!r->completed && r->user_text && !r->user_text->isEmpty()) out << *r->user_text;
  }
  for (const auto& [sid, r] : pending_voice_) {
    if (!r->completed && r->user_text && !r->user_text->isEmpty()) out << *r->user_text;
  }
  return out;
}

void Conversation::finalize_text(const std::shared_ptr<Pending>& record) {
  record->completed = true;
  if (record->ai_bubble) chat_->finalize(record->ai_bubble);
  std::erase_if(pending_text_, [](const std::shared_ptr<Pending>& r) { return r->completed; });
}

void Conversation::note_first_piece(Pending& record) {
  if (record.first_piece_seen) return;
  record.first_piece_seen = true;
  const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - record.asked_at).count();
  LOG.info(QStringLiteral("PERF answer first piece after %1 ms").arg(ms));
  if (record.kind == PendingKind::Voice) LOG.info(QStringLiteral("PERF end of speech to first answer piece: %1 ms").arg(ms));
}

std::shared_ptr<Pending> Conversation::voice_record(int sid) const {
  for (const auto& [id, r] : pending_voice_) {
    if (id == sid) return r;
  }
  return nullptr;
}

void Conversation::follow_transcriber() {
  Transcriber* t = &transcriber_;
  connect(t, &Transcriber::segment_started, this, &Conversation::on_voice_started, Qt::QueuedConnection);
  connect(t, &Transcriber::transcription_received, this, &Conversation::on_voice_transcription, Qt::QueuedConnection);
  connect(t, &Transcriber::tip_chunk, this, &Conversation::on_voice_tip, Qt::QueuedConnection);
  connect(t, &Transcriber::tip_complete, this, &Conversation::on_voice_complete, Qt::QueuedConnection);
}

void Conversation::on_voice_started(int sid, const QString& source, qint64 speech_ended_ns) {
  const bool mic = source == QLatin1String(SOURCE_MIC);
  auto record = std::make_shared<Pending>();
  record->kind = PendingKind::Voice;
  record->sid = sid;
  // The segment is handed over the moment speech ends, so this counts from there.
  if (speech_ended_ns > 0) {
    record->asked_at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(speech_ended_ns));
  }
  record->user_bubble = chat_->add_bubble(mic ? QStringLiteral("Me") : QStringLiteral("Interviewer"),
                                          QStringLiteral("(transcribing audio…)"));
  if (!mic) {
    record->ai_bubble =
        chat_->add_bubble(ASSISTANT, QString(), {.on_cancel = [this] { cancel_voice(); }, .streaming = true});
  }
  pending_voice_.emplace_back(sid, record);
}

void Conversation::cancel_voice() {
  try {
    transcriber_.cancel_all();
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Cancelling spoken answers failed"), e);
  }
}

void Conversation::on_voice_transcription(int sid, const QString& text, const QString&) {
  const auto record = voice_record(sid);
  if (!record) return;
  if (!text.isEmpty()) record->user_text = text;
  if (record->user_bubble) chat_->replace_text(record->user_bubble, text.isEmpty() ? QStringLiteral("(silence)") : text);
}

void Conversation::on_voice_tip(int sid, const QString& chunk) {
  const auto record = voice_record(sid);
  if (!record || !record->ai_bubble) return;
  chat_->append_text(record->ai_bubble, chunk);
  note_first_piece(*record);
}

void Conversation::on_voice_complete(int sid) {
  auto it = std::find_if(pending_voice_.begin(), pending_voice_.end(), [sid](const auto& p) { return p.first == sid; });
  if (it == pending_voice_.end()) return;
  const std::shared_ptr<Pending> record = it->second;
  pending_voice_.erase(it);
  record->completed = true;
  if (record->ai_bubble) chat_->finalize(record->ai_bubble);
}

bool Conversation::cancel_newest() {
  for (auto it = pending_text_.rbegin(); it != pending_text_.rend(); ++it) {
    if ((*it)->worker && !(*it)->completed) {
      (*it)->worker->cancel();
      return true;
    }
  }
  if (!pending_voice_.empty()) {
    transcriber_.cancel_all();
    return true;
  }
  return false;
}

void Conversation::cancel_all() {
  for (const auto& record : pending_text_) {
    if (record->worker && !record->completed) record->worker->cancel();
  }
  transcriber_.cancel_all();
}

}  // namespace lumora
