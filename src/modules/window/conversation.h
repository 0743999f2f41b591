#pragma once

#include <QElapsedTimer>

#include <chrono>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace lumora {

class ChatView;
class Composer;
class LumoraClient;
class SettingsStore;
class StreamWorker;
class Transcriber;
struct Bubble;

enum class PendingKind { Text, Voice };

// One question in flight and the bubbles that belong to it.
struct Pending {
  PendingKind kind = PendingKind::Text;
  std::optional<QString> user_text;
  std::shared_ptr<Bubble> user_bubble;
  std::shared_ptr<Bubble> ai_bubble;
  QPointer<StreamWorker> worker;
  std::optional<int> sid;
  bool completed = false;
  // Sending, or the end of speech; the first piece of the answer is timed from here.
  std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now();
  bool first_piece_seen = false;
};

// The questions in flight: typed and image questions sent from the composer,
// and spoken segments coming from the transcriber, each with its bubbles.
// Interface thread only.
class Conversation : public QObject {
  Q_OBJECT
 public:
  Conversation(ChatView* chat, Composer* composer, std::shared_ptr<LumoraClient> client, SettingsStore& settings,
               Transcriber& transcriber, QObject* parent);

  // A typed question with its attachments; refused without an open session.
  void send(const QString& text, const QStringList& attachments);

  // Takes the transcriber's spoken segments from now on: their bubbles,
  // transcriptions and answers, through queued calls.
  void follow_transcriber();

  void on_voice_started(int sid, const QString& source, qint64 speech_ended_ns = 0);
  void on_voice_transcription(int sid, const QString& text, const QString& source);
  void on_voice_tip(int sid, const QString& chunk);
  void on_voice_complete(int sid);

  // Stops the newest typed answer still streaming, else every spoken answer.
  // False when nothing was in flight.
  bool cancel_newest();
  // Stops every typed and spoken answer; used when quitting.
  void cancel_all();

  const std::vector<std::shared_ptr<Pending>>& pending_text() const { return pending_text_; }
  const std::vector<std::pair<int, std::shared_ptr<Pending>>>& pending_voice() const { return pending_voice_; }

 Q_SIGNALS:
  void error(const QString& message);

 private:
  QStringList collect_in_flight_user_texts() const;
  void finalize_text(const std::shared_ptr<Pending>& record);
  void cancel_voice();
  void note_first_piece(Pending& record);
  std::shared_ptr<Pending> voice_record(int sid) const;

  ChatView* chat_;
  Composer* composer_;
  std::shared_ptr<LumoraClient> client_;
  SettingsStore& settings_;
  Transcriber& transcriber_;
  std::vector<std::shared_ptr<Pending>> pending_text_;
  std::vector<std::pair<int, std::shared_ptr<Pending>>> pending_voice_;
};

}  // namespace lumora
