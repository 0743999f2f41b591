#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <mutex>

namespace lumora {

class LumoraClient;
class SettingsStore;
class MicRecorder;
class LoopbackRecorder;
struct TranscriberCore;

// The live listening pipeline: runs the enabled capture sources, numbers every
// speech segment, and sends each one to the service on a thread of its own,
// splitting the reply into the transcription line and the streamed answer.
//
// The client and the settings must outlive the transcriber; segment threads
// still running when it is destroyed stop emitting and never touch it again.
class Transcriber : public QObject {
  Q_OBJECT
 public:
  Transcriber(LumoraClient& client, SettingsStore& settings, QObject* parent = nullptr);
  ~Transcriber() override;

  bool is_running() const;
  // Starts the enabled sources; true when at least one started.
  bool start();
  // Stops both sources; segments already dispatched go on.
  void stop();
  // Asks every segment thread in flight to stop streaming.
  void cancel_all();

  // The recorders' segment and level callbacks, called on capture threads.
  // Public so that any capture source can feed the pipeline.
  void on_segment(const QByteArray& wav, const QString& source);
  void on_level(double level);

 Q_SIGNALS:
  void segment_started(int id, const QString& source);
  void transcription_received(int id, const QString& transcript, const QString& source);
  void tip_chunk(int id, const QString& text);
  void tip_complete(int id);
  void error(int id, const QString& message);
  void level_changed(double level);
  void listening_changed(bool listening);

 private:
  void stop_recorders();

  LumoraClient& client_;
  SettingsStore& settings_;
  std::unique_ptr<MicRecorder> mic_;
  std::unique_ptr<LoopbackRecorder> speaker_;
  std::mutex id_mutex_;
  int next_id_ = 1;
  std::shared_ptr<TranscriberCore> core_;
};

}  // namespace lumora
