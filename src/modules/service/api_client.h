#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace lumora {

// A failure raised by the client or by a reply stream: no open session, service
// unreachable, reply broken off, an image that cannot be opened, a reply that is
// not what was expected. what() holds the UTF-8 text shown to the user.
class ClientError : public std::runtime_error {
 public:
  explicit ClientError(const QString& text);
  QString text() const { return QString::fromUtf8(what()); }
};

class ClientState;
class ReplyTransfer;

// The streamed body of one service reply, read piece by piece on one thread.
//
// Nothing is sent until the first next(); the request runs on the reading
// thread. next() blocks until the transfer delivers the next non-empty piece of
// the body and returns it as it came (pieces are not cut on character
// boundaries: decode them with Utf8StreamDecoder). It returns nullopt once the
// body has ended. A reply with a status other than 200 is one piece,
// "ERROR:" + format_http_error(status, body). Failures (no open session, an image
// that cannot be opened, connect or send failure, a body that breaks off, the
// read time-out) are thrown from next() as ClientError.
//
// Dropping the stream before its end abandons the request and releases its
// connection; nothing is reported. A stream may be moved to another thread
// before its first read or after send(), but is only ever used by one thread at
// a time.
class ReplyStream {
 public:
  ReplyStream();
  ~ReplyStream();
  ReplyStream(ReplyStream&&) noexcept;
  ReplyStream& operator=(ReplyStream&&) noexcept;
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  // Sends the request now instead of with the first next(), without waiting
  // for the reply; the stream may then be moved to the thread that reads it.
  // A request that cannot be made is reported by that next().
  void send();
  std::optional<QByteArray> next();
  // True once next() has returned nullopt or thrown.
  bool at_end() const;

  // A stream that yields the given pieces and ends; no request is made.
  static ReplyStream from_pieces(const QList<QByteArray>& pieces);

 private:
  friend class LumoraClient;
  explicit ReplyStream(std::unique_ptr<ReplyTransfer> transfer);
  std::unique_ptr<ReplyTransfer> transfer_;
};

// What an error piece of a reply stream begins with.
inline constexpr char ERROR_PREFIX[] = "ERROR:";

// The readable one-line text of a failed reply.
QString format_http_error(int status, const QString& body_text);

// The one client of the Lumora service. Blocking calls: use them from
// background threads only. Shared by every thread that talks to the service;
// credentials and profile are written on the interface thread only.
class LumoraClient {
 public:
  // base_url defaults to SERVER_API(); every trailing "/" is removed.
  explicit LumoraClient(const QString& base_url = QString());
  ~LumoraClient();
  LumoraClient(const LumoraClient&) = delete;
  LumoraClient& operator=(const LumoraClient&) = delete;

  QString base() const;
  QString username() const;
  // The bearer token; it never goes into a log line, an error text or a file.
  QString api_key() const;
  std::optional<QString> session_id() const;
  QString last_start_error() const;
  // Why the last end_session() returned false; "" after one that succeeded.
  QString last_end_error() const;

  void set_credentials(const QString& username, const QString& token);
  bool has_credentials() const;
  // An argument left out (nullopt) changes nothing; an empty age, gender or
  // language is stored as none, an empty mode as "interview".
  void set_profile(const std::optional<QString>& age = std::nullopt,
                   const std::optional<QString>& gender = std::nullopt,
                   const std::optional<QString>& language = std::nullopt,
                   const std::optional<QString>& mode = std::nullopt);
  std::optional<QString> age() const;
  std::optional<QString> gender() const;
  std::optional<QString> language() const;
  QString mode() const;

  // GET base + "/" within 4 s; true only for status 200.
  bool ping();
  // True when a session is open afterwards; otherwise last_start_error() says
  // why. Throws ClientError for a 200 reply that is not a JSON object.
  bool start_session();
  // Closes the session and saves its transcript; the session id is gone
  // afterwards in every case. False when the service refused or failed.
  bool end_session();

  // The four streaming calls. Nothing is sent before the stream's first read.
  ReplyStream stream_audio(const QByteArray& wav_bytes, const QString& source = QStringLiteral("speaker"),
                           bool short_answer = false, const QString& custom_prompt = QString());
  ReplyStream stream_text(const QString& transcription, bool short_answer = false,
                          const QString& custom_prompt = QString());
  ReplyStream stream_multi_images(const QStringList& image_paths, const QString& text = QString());
  ReplyStream stream_session_summary();

  // Test hooks: closes every idle pooled connection; replaces every call's
  // time-out (nullopt restores them).
  void drop_idle_connections();
  void set_timeouts_for_testing(std::optional<std::chrono::milliseconds> timeout);

 private:
  std::shared_ptr<ClientState> state_;
};

}  // namespace lumora
