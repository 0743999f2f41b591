#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace lumora {

class LumoraClient;
class SettingsStore;
struct TranscriberCore;
struct CaptureLink;

namespace platform {
class DefaultDeviceWatch;
struct DefaultDevices;
}  // namespace platform

// The live listening pipeline: runs the enabled capture sources, numbers every
// speech segment, and sends each one to the service on a thread of its own,
// splitting the reply into the transcription line and the streamed answer.
//
// Sources open off the interface thread: start() returns at once and the
// outcome arrives as signals (listening_changed, error). A source that ends by
// itself is reported and tried again for a while; a source that follows the
// system's default device moves with it.
//
// The client and the settings must outlive the transcriber; segment threads
// still running when it is destroyed stop emitting and never touch it again.
class Transcriber : public QObject {
  Q_OBJECT
 public:
  // An opening source that has not answered by then counts as failed.
  static constexpr int OPEN_TIMEOUT_MS = 10000;
  // A lost source is tried again this often, for this long after the loss.
  static constexpr int RETRY_INTERVAL_MS = 1000;
  static constexpr int RETRY_WINDOW_MS = 60000;

  Transcriber(LumoraClient& client, SettingsStore& settings, QObject* parent = nullptr);
  ~Transcriber() override;

  // A source captures, or is being opened because listening was asked for.
  bool is_running() const;
  // Starts opening the enabled sources; false when none is enabled. Each
  // source that fails is reported through `error`; listening_changed(true)
  // follows the first one that captures, listening_changed(false) a start in
  // which none does.
  bool start();
  // Stops both sources and any retry; segments already dispatched go on.
  void stop();
  // Asks every segment thread in flight to stop streaming.
  void cancel_all();

  // The recorders' segment and level callbacks, called on capture threads.
  // Public so that any capture source can feed the pipeline.
  void on_segment(const QByteArray& wav, const QString& source);
  void on_level(double level);

 Q_SIGNALS:
  // speech_ended_ns: when the segmenter handed the segment over, on the
  // process's steady clock (0: not known, count from arrival).
  void segment_started(int id, const QString& source, qint64 speech_ended_ns = 0);
  void transcription_received(int id, const QString& transcript, const QString& source);
  void tip_chunk(int id, const QString& text);
  void tip_complete(int id);
  void error(int id, const QString& message);
  void level_changed(double level);
  void listening_changed(bool listening);
  // A source lost by itself captures again without anyone asking.
  void listening_resumed();

 private:
  enum class OpenKind { Start, Switch, Recover };
  struct Capture;
  struct Slot;

  // The settings a run was started with; retries and moves reuse them.
  struct Choices {
    double vad_threshold = 0;
    double silence_seconds = 0;
    double min_segment_seconds = 0;
    std::optional<int> mic_device;
    std::optional<QString> speaker_device;
  };

  bool follows_default(const Slot& slot) const;
  void open_source(Slot& slot, OpenKind kind);
  void on_opened(const std::shared_ptr<Capture>& capture, bool ok, const QString& reason);
  void on_open_timeout(Slot& slot);
  void open_failed(Slot& slot, OpenKind kind, const QString& reason, bool timed_out);
  void on_capture_ended(std::uint64_t capture_id, const QString& reason);
  void source_ended(Slot& slot, const QString& reason);
  // Takes the reason by value: it may be the slot's own, which release() clears.
  void source_lost(Slot& slot, QString reason);
  void on_retry_tick();
  void on_defaults(const platform::DefaultDevices& now);
  void follow_default(Slot& slot);
  void release(Slot& slot);
  void release_all();
  void update_watch();
  void listening_ended();
  Slot* slot_of(std::uint64_t capture_id);

  LumoraClient& client_;
  SettingsStore& settings_;
  std::mutex id_mutex_;
  int next_id_ = 1;
  std::shared_ptr<TranscriberCore> core_;
  std::shared_ptr<CaptureLink> link_;
  Choices choices_;
  std::array<std::unique_ptr<Slot>, 2> slots_;  // microphone, system audio
  QTimer retry_timer_;
  std::unique_ptr<platform::DefaultDeviceWatch> watch_;
  std::unique_ptr<platform::DefaultDevices> defaults_;
  std::uint64_t next_capture_id_ = 0;
  bool listening_ = false;
  bool resume_told_ = false;  // listening_resumed already sent since the last loss
};

}  // namespace lumora
