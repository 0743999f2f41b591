/*
 * Hands out replies as streams of byte pieces that a reader pulls one at a time. A ReplyStream
 * owns one ReplyTransfer and passes next() and at_end() on to it; from_pieces() builds a stream
 * over a list already in memory. The client's stream calls answer with a one-piece stream whose
 * text starts with "ERROR:", so that outcome reaches the caller as data and not as an exception.
 */
#include "modules/api_client.h"

#include "modules/config.h"

namespace lumora {

// The text is kept as UTF-8, so what() has to be read back with QString::fromUtf8().
ClientError::ClientError(const QString& text) : std::runtime_error(text.toStdString()) {}

class ClientState {
 public:
  QString base;
};

// The source behind a ReplyStream. The virtual destructor matters because the stream deletes it
// through this base type.
class ReplyTransfer {
 public:
  virtual ~ReplyTransfer() = default;
  virtual std::optional<QByteArray> next() = 0;
  virtual bool at_end() const = 0;
};

namespace {
class PiecesTransfer : public ReplyTransfer {
 public:
  explicit PiecesTransfer(QList<QByteArray> pieces) : pieces_(std::move(pieces)) {}
  std::optional<QByteArray> next() override {
    // Empty pieces are passed over, so a piece that is returned has at least one byte: "a", "",
    // "b" comes out as "a", "b", then nullopt.
    while (index_ < pieces_.size()) {
      const QByteArray piece = pieces_.at(index_++);
      if (!piece.isEmpty()) return piece;
    }
    // Set when a call finds nothing left, not when the last piece is handed out: after "b" above,
    // at_end() is still false until next() is called once more.
    ended_ = true;
    return std::nullopt;
  }
  bool at_end() const override { return ended_; }

 private:
  QList<QByteArray> pieces_;
  qsizetype index_ = 0;
  bool ended_ = false;
};
}  // namespace

ReplyStream::ReplyStream() = default;
// Defined here, where ReplyTransfer is a complete type; a unique_ptr cannot delete an incomplete
// one.
ReplyStream::~ReplyStream() = default;
ReplyStream::ReplyStream(ReplyStream&&) noexcept = default;
ReplyStream& ReplyStream::operator=(ReplyStream&&) noexcept = default;
ReplyStream::ReplyStream(std::unique_ptr<ReplyTransfer> transfer) : transfer_(std::move(transfer)) {}

std::optional<QByteArray> ReplyStream::next() {
  // A default-constructed or moved-from stream has no transfer and reads as one that has ended.
  if (!transfer_) return std::nullopt;
  return transfer_->next();
}

bool ReplyStream::at_end() const { return !transfer_ || transfer_->at_end(); }

// The transfer keeps its own list, so the caller's may change or go away while the stream is read.
ReplyStream ReplyStream::from_pieces(const QList<QByteArray>& pieces) {
  return ReplyStream(std::make_unique<PiecesTransfer>(pieces));
}

// A status of 404 gives "HTTP 404".
QString format_http_error(int status, const QString&) { return QStringLiteral("HTTP %1").arg(status); }
std::optional<QString> read_resume() { return std::nullopt; }
std::optional<QString> read_job_description() { return std::nullopt; }

LumoraClient::LumoraClient(const QString&) : state_(std::make_shared<ClientState>()) {}
LumoraClient::~LumoraClient() = default;
QString LumoraClient::base() const { return state_->base; }
QString LumoraClient::username() const { return {}; }
QString LumoraClient::api_key() const { return {}; }
std::optional<QString> LumoraClient::session_id() const { return std::nullopt; }
QString LumoraClient::last_start_error() const { return {}; }
void LumoraClient::set_credentials(const QString&, const QString&) {}
bool LumoraClient::has_credentials() const { return false; }
void LumoraClient::set_profile(const std::optional<QString>&, const std::optional<QString>&,
                               const std::optional<QString>&, const std::optional<QString>&) {}
std::optional<QString> LumoraClient::age() const { return std::nullopt; }
std::optional<QString> LumoraClient::gender() const { return std::nullopt; }
std::optional<QString> LumoraClient::language() const { return std::nullopt; }
QString LumoraClient::mode() const { return QStringLiteral("interview"); }
bool LumoraClient::ping() { return false; }
bool LumoraClient::start_session() { return false; }
bool LumoraClient::end_session() { return true; }
ReplyStream LumoraClient::stream_audio(const QByteArray&, const QString&, bool, const QString&) {
  return ReplyStream::from_pieces({QByteArrayLiteral("ERROR:not implemented")});
}
ReplyStream LumoraClient::stream_text(const QString&, bool, const QString&) {
  return ReplyStream::from_pieces({QByteArrayLiteral("ERROR:not implemented")});
}
ReplyStream LumoraClient::stream_multi_images(const QStringList&, const QString&) {
  return ReplyStream::from_pieces({QByteArrayLiteral("ERROR:not implemented")});
}
ReplyStream LumoraClient::stream_session_summary() {
  return ReplyStream::from_pieces({QByteArrayLiteral("ERROR:not implemented")});
}
void LumoraClient::drop_idle_connections() {}

QString save_conversation(const QString&, const nlohmann::ordered_json&) { return {}; }

}  // namespace lumora
