/*
 * Talks to the service over HTTP. Ping, session start and session end wait for the whole reply,
 * while the stream_ methods return a ReplyStream that is read piece by piece. Credentials, profile
 * and session id live in a mutex-guarded ClientState that streams share, so a stream can outlive
 * its client. A stream_ method only packs a closure; the request is built by the first send() or
 * next(), on that caller's thread, with the session open at that moment. start_session must
 * therefore have stored an id before a stream is read, and end_session drops it again.
 */
#include "modules/service/api_client.h"

#include "modules/core/config.h"
#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "modules/core/profile_choices.h"
#include "modules/core/settings_store.h"
#include "modules/service/http_pool.h"
#include "modules/service/resume_reader.h"
#include "modules/service/transcript_store.h"
#include "modules/service/utf8_stream.h"
#include "platform/os.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>
#include <mutex>

namespace lumora {

namespace {

const Log LOG{"modules.api_client"};

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// These reach a request through ClientState::timeout, where a test override replaces them.
constexpr auto PING_TIMEOUT = 4s;
constexpr auto START_TIMEOUT = 15s;
constexpr auto END_TIMEOUT = 10s;
constexpr auto STREAM_TIMEOUT = 180s;
constexpr auto IMAGES_TIMEOUT = 300s;
constexpr int CUSTOM_PROMPT_LIMIT = 2000;
// An error body is only read for its message; a runaway one is cut here.
constexpr qsizetype ERROR_BODY_LIMIT = 256 * 1024;

// Gives one "name: value" line in UTF-8; a value of "ab\r\ncd" comes out as "abcd".
std::string header_line(const char* name, const QString& value) {
  // Line breaks in a value would start a new header.
  QString clean = value;
  clean.remove(QLatin1Char('\r'));
  clean.remove(QLatin1Char('\n'));
  return std::string(name) + ": " + clean.toStdString();
}

// The last argument turns exceptions off: empty or malformed input gives a discarded value, for
// which is_object() and is_string() are both false. Callers test the type instead of catching.
Json parse_json(const QByteArray& bytes) {
  return Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

// The first `limit` characters, counting a surrogate pair as one.
QString first_characters(const QString& text, int limit) {
  // For a letter, a surrogate pair and another letter with limit 2, i goes 0, 1, 3, and left(3)
  // keeps the pair whole. A text shorter than the limit comes back in full.
  qsizetype i = 0;
  for (int n = 0; n < limit && i < text.size(); ++n) {
    i += (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
  }
  return text.left(i);
}

}  // namespace

// what() holds the text as UTF-8, which end_session relies on when it reads it back with fromUtf8.
ClientError::ClientError(const QString& text) : std::runtime_error(text.toStdString()) {}

// Everything a request needs, shared with the streams so that they stay valid
// on their threads whatever happens to the client object.
class ClientState {
 public:
  std::shared_ptr<http::Pool> pool = std::make_shared<http::Pool>();
  // Written only in the client's constructor, so it is read without the mutex.
  QString base;
  std::optional<std::chrono::milliseconds> timeout_override;

  // Guards the fields below. It is not recursive, and redact() and the header methods lock it
  // themselves, so they must not be called while it is held.
  mutable std::mutex mutex;
  QString username;
  QString api_key;
  // None means not set. set_profile never stores an empty text here, so testing for presence is
  // enough.
  std::optional<QString> age, gender, language;
  QString mode = DEFAULT_MODE;
  // Stored by start_session and cleared by end_session; session_header() refuses to build a header
  // without it.
  std::optional<QString> session_id;
  QString last_start_error;
  QString last_end_error;

  std::chrono::milliseconds timeout(std::chrono::milliseconds normal) const {
    return timeout_override ? *timeout_override : normal;
  }

  // Server text that goes into a log line or an error text: the token is cut
  // out, whatever the server chose to echo.
  QString redact(QString text) const {
    // Copied under the lock, so the replacing runs without holding it.
    QString key;
    {
      std::lock_guard lock(mutex);
      key = api_key;
    }
    // Too short to be a real token, and replacing it would garble the text.
    if (key.size() >= 8) text.replace(key, QStringLiteral("[token]"));
    return text;
  }

  std::string auth_header() const {
    std::lock_guard lock(mutex);
    return header_line("Authorization", QStringLiteral("Bearer ") + api_key);
  }
  std::string username_header() const {
    std::lock_guard lock(mutex);
    return header_line("x-username", username);
  }
  // Throws "No active session" when none is open.
  std::string session_header() const {
    std::lock_guard lock(mutex);
    // ServiceTransfer::fail compares against this exact text; change both together.
    if (!session_id) throw ClientError(QStringLiteral("No active session"));
    return header_line("x-session-id", *session_id);
  }
};

// Source of a reply's pieces. next() gives a piece, or none once the reply is over, and may throw
// ClientError. at_end() is true after none was returned, and can already be true along with a
// final error piece. send() is optional and does nothing for a source that has nothing to send.
class ReplyTransfer {
 public:
  virtual ~ReplyTransfer() = default;
  virtual void send() {}
  virtual std::optional<QByteArray> next() = 0;
  virtual bool at_end() const = 0;
};

namespace {

// Plays back a fixed list and skips empty pieces: "a", "", "b" gives "a", "b", then none. at_end()
// turns true only with that last call, not with the last piece.
class PiecesTransfer : public ReplyTransfer {
 public:
  explicit PiecesTransfer(QList<QByteArray> pieces) : pieces_(std::move(pieces)) {}
  std::optional<QByteArray> next() override {
    while (index_ < pieces_.size()) {
      const QByteArray piece = pieces_.at(index_++);
      if (!piece.isEmpty()) return piece;
    }
    ended_ = true;
    return std::nullopt;
  }
  bool at_end() const override { return ended_; }

 private:
  QList<QByteArray> pieces_;
  qsizetype index_ = 0;
  bool ended_ = false;
};

// A service reply: 200 gives the body's pieces, any other status one error piece.
class ServiceTransfer : public ReplyTransfer {
 public:
  // `prepare` builds the request on the reading thread; it may throw ClientError.
  // With `errors_as_pieces`, failing to get any reply is an error piece too.
  ServiceTransfer(std::shared_ptr<ClientState> state, std::function<http::Request()> prepare, bool errors_as_pieces)
      : state_(std::move(state)), prepare_(std::move(prepare)), errors_as_pieces_(errors_as_pieces) {}

  // Starts the request ahead of the first next(). Repeated calls do nothing, and a request that
  // cannot be built raises no error here: open() keeps the reason and next() reports it.
  void send() override {
    if (ended_ || transfer_ || not_sent_) return;
    if (open()) transfer_->send();
  }

  // Pieces of a 200 reply are passed on as they arrive. For any other status, `continue` keeps the
  // loop running, so the caller sees nothing until the error body is complete or breaks off.
  std::optional<QByteArray> next() override {
    if (ended_) return std::nullopt;
    if (!transfer_ && !open()) return fail(*not_sent_);
    QByteArray piece;
    while (true) {
      switch (transfer_->next(piece)) {
        case http::Transfer::Step::Piece:
          if (transfer_->status() == 200) return piece;
          // The size is tested before the append, so the body can pass the limit by part of one
          // piece. Later pieces are still read, but dropped, until the transfer ends.
          if (error_body_.size() < ERROR_BODY_LIMIT) error_body_.append(piece);
          continue;
        case http::Transfer::Step::End:
          if (transfer_->status() == 200) {
            ended_ = true;
            transfer_.reset();
            return std::nullopt;
          }
          return error_piece();
        case http::Transfer::Step::Failed:
          // An error status already known outranks a body that broke off.
          if (transfer_->status() != 0 && transfer_->status() != 200) return error_piece();
          // Status 0 means that no reply came at all.
          if (transfer_->status() == 0 && errors_as_pieces_) {
            ended_ = true;
            const QString text = state_->redact(transfer_->error_text());
            transfer_.reset();
            return QByteArray(ERROR_PREFIX) + text.toUtf8();
          }
          // Left over are a missing reply when errors are thrown, and a 200 body that broke off.
          // In the second case earlier pieces were already handed out, and the exception tells the
          // caller that they are incomplete.
          return fail(transfer_->error_text());
      }
    }
  }

  bool at_end() const override { return ended_; }

 private:
  // Builds the request; false, with the reason kept, when it cannot be made.
  bool open() {
    // A failed build is final: prepare_ is not run again, so a later call reports the same reason.
    if (not_sent_) return false;
    try {
      transfer_ = std::make_unique<http::Transfer>(state_->pool, prepare_());
    } catch (const ClientError& e) {
      not_sent_ = e.text();
      return false;
    }
    return true;
  }

  // Ends the stream, then throws the text as ClientError. The one exception is a missing session
  // with errors_as_pieces_, which is returned as a prefixed piece instead.
  std::optional<QByteArray> fail(const QString& text) {
    ended_ = true;
    transfer_.reset();
    if (errors_as_pieces_ && text == QLatin1String("No active session"))
      return QByteArray(ERROR_PREFIX) + text.toUtf8();
    throw ClientError(state_->redact(text));
  }

  QByteArray error_piece() {
    ended_ = true;
    // Taken before the reset, which destroys the transfer.
    const int status = static_cast<int>(transfer_->status());
    transfer_.reset();
    const QString message = format_http_error(status, decode_utf8_lossy(error_body_));
    return QByteArray(ERROR_PREFIX) + state_->redact(message).toUtf8();
  }

  std::shared_ptr<ClientState> state_;
  std::function<http::Request()> prepare_;
  bool errors_as_pieces_;
  // Null before the request is built and again after the end; ended_ tells the two apart, so that
  // next() does not send the request a second time.
  std::unique_ptr<http::Transfer> transfer_;
  std::optional<QString> not_sent_;
  QByteArray error_body_;
  bool ended_ = false;
};

// Status 0 means no reply. A status of 200 with ok false means that the body broke off, so callers
// have to test both fields.
struct WholeReply {
  bool ok = false;  // a reply arrived whole
  long status = 0;
  QByteArray body;
  QString error;
};

// Blocks until the transfer ends or fails. A failure is told through ok and error, and the reply
// then still holds the status and the part of the body read so far.
WholeReply perform(const std::shared_ptr<http::Pool>& pool, http::Request request) {
  http::Transfer transfer(pool, std::move(request));
  WholeReply reply;
  QByteArray piece;
  while (true) {
    const auto step = transfer.next(piece);
    if (step == http::Transfer::Step::Piece) {
      reply.body.append(piece);
      continue;
    }
    reply.status = transfer.status();
    reply.ok = step == http::Transfer::Step::End;
    if (!reply.ok) reply.error = transfer.error_text();
    return reply;
  }
}

// is_audio = true and source = mic give "?is_audio=true&source=mic"; no parameters give an empty
// text. Only values are encoded, so names must be plain literals.
std::string query_string(const std::vector<std::pair<const char*, QString>>& params) {
  std::string q;
  for (const auto& [name, value] : params) {
    q += q.empty() ? "?" : "&";
    q += name;
    q += '=';
    q += http::form_encode(value);
  }
  return q;
}

}  // namespace

// The special members are defaulted here because ReplyTransfer is complete at this point, which
// unique_ptr needs to destroy it.
ReplyStream::ReplyStream() = default;
ReplyStream::~ReplyStream() = default;
ReplyStream::ReplyStream(ReplyStream&&) noexcept = default;
ReplyStream& ReplyStream::operator=(ReplyStream&&) noexcept = default;
ReplyStream::ReplyStream(std::unique_ptr<ReplyTransfer> transfer) : transfer_(std::move(transfer)) {}

std::optional<QByteArray> ReplyStream::next() {
  // A default-constructed or moved-from stream has no transfer and behaves like one that has
  // ended.
  if (!transfer_) return std::nullopt;
  return transfer_->next();
}

void ReplyStream::send() {
  if (transfer_) transfer_->send();
}

bool ReplyStream::at_end() const { return !transfer_ || transfer_->at_end(); }

ReplyStream ReplyStream::from_pieces(const QList<QByteArray>& pieces) {
  return ReplyStream(std::make_unique<PiecesTransfer>(pieces));
}

// Finds a one-line message for an error reply, trying in turn the JSON fields, a text search for
// the same fields, the whole body and the bare status. The result is never empty: {"detail":"No
// credit"} gives "No credit", and an empty body with status 503 gives "HTTP 503".
QString format_http_error(int status, const QString& body_text) {
  const QString text = body_text;
  QString message;

  const QByteArray utf8 = text.toUtf8();
  const Json parsed = parse_json(utf8);
  if (parsed.is_object()) {
    // The order is the priority. A field that is absent, null or an empty text lets the next one
    // have its turn.
    for (const char* field : {"detail", "message", "error"}) {
      auto it = parsed.find(field);
      if (it == parsed.end()) continue;
      if (it->is_string()) {
        message = json_text(*it);
      } else if (!it->is_null()) {
        // Not text (a list of validation errors, say): show it as JSON.
        message = QString::fromStdString(it->dump(-1, ' ', false, Json::error_handler_t::replace));
      }
      if (!message.isEmpty()) break;
    }
  } else if (parsed.is_string()) {
    message = json_text(parsed);
  }

  // Catches what the parser could not use: JSON cut short, as in {"detail":"No
  // credit","trace":"ab, or a field nested deeper, as in {"data":{"message":"Busy"}}.
  if (message.isEmpty()) {
    for (const char* field : {"detail", "message", "error"}) {
      // The group takes a backslash together with the character after it, so an escaped quote does
      // not end the value.
      static const QString pattern = QStringLiteral(R"RX("%1"\s*:\s*"((?:\\.|[^"\\])*)")RX");
      const QRegularExpression rx(pattern.arg(QLatin1String(field)), QRegularExpression::DotMatchesEverythingOption);
      const QRegularExpressionMatch m = rx.match(text);
      if (!m.hasMatch()) continue;
      const QString captured = m.captured(1);
      // Put back between quotes, the capture is a JSON string again and the parser undoes its
      // escapes. If it is not valid JSON, the raw capture is used.
      const Json decoded = parse_json(('"' + captured + '"').toUtf8());
      message = decoded.is_string() ? json_text(decoded) : captured;
      break;
    }
  }

  if (message.isEmpty()) message = text.trimmed();
  // Keeps the message on one line.
  message.replace(QLatin1Char('\n'), QLatin1Char(' '));
  message.replace(QLatin1Char('\r'), QLatin1Char(' '));
  message = message.trimmed();
  if (message.isEmpty()) message = QStringLiteral("HTTP %1").arg(status);
  return message;
}

LumoraClient::LumoraClient(const QString& base_url) : state_(std::make_shared<ClientState>()) {
  // The request paths begin with a slash, so trailing ones are cut from the base: "/api//" becomes
  // "/api".
  QString base = base_url.isEmpty() ? SERVER_API() : base_url;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  state_->base = base;
}

LumoraClient::~LumoraClient() = default;

QString LumoraClient::base() const { return state_->base; }

// This getter and those below return a copy made under the lock, so a later change on another
// thread does not affect the result.
QString LumoraClient::username() const {
  std::lock_guard lock(state_->mutex);
  return state_->username;
}

QString LumoraClient::api_key() const {
  std::lock_guard lock(state_->mutex);
  return state_->api_key;
}

std::optional<QString> LumoraClient::session_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->session_id;
}

QString LumoraClient::last_end_error() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_end_error;
}

QString LumoraClient::last_start_error() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_start_error;
}

void LumoraClient::set_credentials(const QString& username, const QString& token) {
  // Both change under one lock, so has_credentials never sees a new name with an old token.
  std::lock_guard lock(state_->mutex);
  state_->username = username;
  state_->api_key = token;
}

bool LumoraClient::has_credentials() const {
  std::lock_guard lock(state_->mutex);
  return !state_->username.isEmpty() && !state_->api_key.isEmpty();
}

// None leaves a field as it is, while an empty text clears it. With age "30", gender "" and no
// language, the age is stored, the gender cleared and the language kept. The mode is not cleared
// but goes through mode_or_default.
void LumoraClient::set_profile(const std::optional<QString>& age, const std::optional<QString>& gender,
                               const std::optional<QString>& language, const std::optional<QString>& mode) {
  const auto or_none = [](const QString& v) { return v.isEmpty() ? std::nullopt : std::optional<QString>(v); };
  std::lock_guard lock(state_->mutex);
  if (age) state_->age = or_none(*age);
  if (gender) state_->gender = or_none(*gender);
  if (language) state_->language = or_none(*language);
  if (mode) state_->mode = mode_or_default(*mode);
}

std::optional<QString> LumoraClient::age() const {
  std::lock_guard lock(state_->mutex);
  return state_->age;
}

std::optional<QString> LumoraClient::gender() const {
  std::lock_guard lock(state_->mutex);
  return state_->gender;
}

std::optional<QString> LumoraClient::language() const {
  std::lock_guard lock(state_->mutex);
  return state_->language;
}

QString LumoraClient::mode() const {
  std::lock_guard lock(state_->mutex);
  return state_->mode;
}

void LumoraClient::set_timeouts_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  // None brings the normal timeouts back.
  state_->timeout_override = timeout;
}

// Needs neither credentials nor a session. Failures of all kinds, exceptions included, come back
// as false.
bool LumoraClient::ping() {
  try {
    http::Request request;
    request.url = (state_->base + QLatin1Char('/')).toStdString();
    request.timeout = state_->timeout(PING_TIMEOUT);
    const WholeReply reply = perform(state_->pool, std::move(request));
    return reply.ok && reply.status == 200;
  } catch (...) {
    return false;
  }
}

// Opens a session and stores its id. Most failures return false with the reason in
// last_start_error, but a complete 200 reply that is not a JSON object throws ClientError.
bool LumoraClient::start_session() {
  if (!has_credentials()) {
    std::lock_guard lock(state_->mutex);
    state_->last_start_error = QStringLiteral("Sign in first.");
    return false;
  }
  Json body = Json::object();
  {
    std::lock_guard lock(state_->mutex);
    state_->last_start_error.clear();
  }
  // None from either reader is sent as an empty text, so both keys are present in the body.
  body["resume_txt"] = read_resume().value_or(QString()).toStdString();
  body["job_desc"] = read_job_description().value_or(QString()).toStdString();
  {
    // Held just for copying the profile, so neither reading the files nor waiting for the server
    // blocks other users of the state. The language is not part of this body; stream_audio sends
    // it.
    std::lock_guard lock(state_->mutex);
    body["age"] = state_->age.value_or(QString()).toStdString();
    body["gender"] = state_->gender.value_or(QString()).toStdString();
    body["mode"] = mode_or_default(state_->mode).toStdString();
  }

  http::Request request;
  request.post = true;
  request.url = (state_->base + QStringLiteral("/start_session")).toStdString();
  request.headers = {state_->auth_header(), state_->username_header(), "Content-Type: application/json"};
  // The replace handler makes dump write a replacement character for invalid UTF-8 instead of
  // throwing.
  request.body = QByteArray::fromStdString(body.dump(-1, ' ', false, Json::error_handler_t::replace));
  request.timeout = state_->timeout(START_TIMEOUT);
  const WholeReply reply = perform(state_->pool, std::move(request));

  if (reply.status == 0) {
    std::lock_guard lock(state_->mutex);
    state_->last_start_error = QStringLiteral("Cannot reach the server: ") + reply.error;
    return false;
  }
  // Tested before ok, so an error status is reported even if its body broke off.
  if (reply.status != 200) {
    const QString text = state_->redact(decode_utf8_lossy(reply.body));
    const QString message = state_->redact(format_http_error(static_cast<int>(reply.status), text));
    {
      std::lock_guard lock(state_->mutex);
      state_->last_start_error = message;
    }
    LOG.error(QStringLiteral("start_session failed %1: %2").arg(reply.status).arg(text));
    return false;
  }
  if (!reply.ok) {
    // 200 but the body broke off.
    {
      std::lock_guard lock(state_->mutex);
      state_->last_start_error = QStringLiteral("Cannot reach the server: ") + reply.error;
    }
    return false;
  }
  const Json parsed = parse_json(reply.body);
  // last_start_error is still empty here and the stored session id unchanged; the caller learns of
  // this case from the exception alone.
  if (!parsed.is_object())
    throw ClientError(QStringLiteral("The server's reply to start_session is not a JSON object"));
  std::optional<QString> id;
  const auto it = parsed.find("session_id");
  if (it != parsed.end() && !it->is_null()) {
    // An id that is not a text is kept as its JSON form: 42 becomes "42".
    id = it->is_string() ? json_text(*it) : QString::fromStdString(it->dump());
  }
  std::lock_guard lock(state_->mutex);
  // Replaces an older id even when the reply has none, so false at this point also means that no
  // session is open.
  state_->session_id = id;
  return id.has_value();
}

// Closes the session and saves the conversation that the server returns. With no session open
// there is nothing to do, and that counts as success.
bool LumoraClient::end_session() {
  std::string session_header;
  try {
    session_header = state_->session_header();
  } catch (const ClientError&) {
    std::lock_guard lock(state_->mutex);
    state_->last_end_error.clear();
    return true;
  }
  bool ok = false;
  QString failure;
  try {
    http::Request request;
    request.post = true;
    request.url = (state_->base + QStringLiteral("/end_session")).toStdString();
    request.headers = {session_header};
    request.timeout = state_->timeout(END_TIMEOUT);
    const WholeReply reply = perform(state_->pool, std::move(request));
    if (reply.status == 0 || (reply.status == 200 && !reply.ok)) {
      // Set before the throw: the handler below keeps this fuller text for last_end_error and uses
      // the exception's own text only for the log.
      failure = QStringLiteral("Cannot reach the server: ") + reply.error;
      throw ClientError(reply.error);
    }
    if (reply.status != 200) {
      const QString text = state_->redact(decode_utf8_lossy(reply.body));
      failure = state_->redact(format_http_error(static_cast<int>(reply.status), text));
      LOG.error(QStringLiteral("end_session failed %1: %2").arg(reply.status).arg(text));
    } else {
      const Json parsed = parse_json(reply.body);
      if (!parsed.is_object())
        throw ClientError(QStringLiteral("The server's reply to end_session is not a JSON object"));
      const auto it = parsed.find("conversation_history");
      if (it != parsed.end() && it->is_array() && !it->empty()) {
        Json rows = *it;
        // The first row is left out of what is saved; a history of one row therefore reaches
        // save_conversation as an empty array.
        rows.erase(rows.begin());
        save_conversation(username(), rows);
      }
      // Comes after the saving, so an exception from save_conversation makes the call fail.
      ok = true;
    }
  } catch (const std::exception& e) {
    const QString text = state_->redact(QString::fromUtf8(e.what()));
    if (failure.isEmpty()) failure = text;
    LOG.error(QStringLiteral("end_session exception: %1").arg(text));
  }
  std::lock_guard lock(state_->mutex);
  // The id is dropped whether or not the server agreed, so calling again after a failure returns
  // true without a request.
  state_->session_id.reset();
  state_->last_end_error = ok ? QString() : failure;
  return ok;
}

ReplyStream LumoraClient::stream_audio(const QByteArray& wav_bytes, const QString& source, bool short_answer,
                                       const QString& custom_prompt) {
  // The closure holds the shared state and copies of the arguments, not `this`, since it may run
  // on another thread after the client is gone.
  auto state = state_;
  auto prepare = [state, wav_bytes, source, short_answer, custom_prompt]() {
    http::Request request;
    request.post = true;
    // Throws when no session is open. open() keeps the text, and next() then throws it to the
    // reader.
    request.headers = {state->session_header()};
    std::vector<std::pair<const char*, QString>> params{{"is_audio", QStringLiteral("true")}, {"source", source}};
    if (short_answer) params.emplace_back("short", QStringLiteral("true"));
    if (!custom_prompt.isEmpty())
      params.emplace_back("custom_prompt", first_characters(custom_prompt, CUSTOM_PROMPT_LIMIT));
    std::optional<QString> language;
    {
      // Read while the request is built, so a language set after stream_audio returned but before
      // the first read still counts.
      std::lock_guard lock(state->mutex);
      language = state->language;
    }
    if (language) params.emplace_back("language", *language);
    request.url = (state->base + QStringLiteral("/process_audio")).toStdString() + query_string(params);
    // The recording travels as a form part, the options in the query string.
    request.parts.push_back({"audio_file", "audio.wav", "audio/wav", wav_bytes});
    request.timeout = state->timeout(STREAM_TIMEOUT);
    return request;
  };
  return ReplyStream(std::make_unique<ServiceTransfer>(state_, prepare, false));
}

// Uses the same endpoint as stream_audio, with is_audio false and the text in the query string
// instead of a file part. The language is not sent.
ReplyStream LumoraClient::stream_text(const QString& transcription, bool short_answer, const QString& custom_prompt) {
  auto state = state_;
  auto prepare = [state, transcription, short_answer, custom_prompt]() {
    http::Request request;
    request.post = true;
    request.headers = {state->session_header()};
    std::vector<std::pair<const char*, QString>> params{{"is_audio", QStringLiteral("false")},
                                                        {"transcription", transcription}};
    if (short_answer) params.emplace_back("short", QStringLiteral("true"));
    if (!custom_prompt.isEmpty())
      params.emplace_back("custom_prompt", first_characters(custom_prompt, CUSTOM_PROMPT_LIMIT));
    request.url = (state->base + QStringLiteral("/process_audio")).toStdString() + query_string(params);
    request.timeout = state->timeout(STREAM_TIMEOUT);
    return request;
  };
  return ReplyStream(std::make_unique<ServiceTransfer>(state_, prepare, false));
}

ReplyStream LumoraClient::stream_multi_images(const QStringList& image_paths, const QString& text) {
  auto state = state_;
  auto prepare = [state, image_paths, text]() {
    http::Request request;
    request.post = true;
    // Every file is read (and closed again) before anything is sent.
    for (int i = 0; i < image_paths.size(); ++i) {
      QFile file(image_paths.at(i));
      if (!file.open(QIODevice::ReadOnly)) {
        throw ClientError(QStringLiteral("Cannot open image %1: %2").arg(image_paths.at(i), file.errorString()));
      }
      QByteArray data = file.readAll();
      // readAll returns whatever it managed to read, so a read that failed halfway shows only in
      // error().
      if (file.error() != QFileDevice::NoError) {
        throw ClientError(QStringLiteral("Cannot read image %1: %2").arg(image_paths.at(i), file.errorString()));
      }
      // The part names count from 0 and have to agree with image_count: two files give image_0,
      // image_1 and image_count=2.
      request.parts.push_back({"image_" + std::to_string(i), QFileInfo(image_paths.at(i)).fileName().toStdString(),
                               "image/png", std::move(data)});
    }
    request.headers = {state->session_header()};
    const std::vector<std::pair<const char*, QString>> params{{"text", text},
                                                              {"image_count", QString::number(image_paths.size())}};
    request.url = (state->base + QStringLiteral("/process_multi_images")).toStdString() + query_string(params);
    request.timeout = state->timeout(IMAGES_TIMEOUT);
    return request;
  };
  return ReplyStream(std::make_unique<ServiceTransfer>(state_, prepare, false));
}

ReplyStream LumoraClient::stream_session_summary() {
  auto state = state_;
  auto prepare = [state]() {
    http::Request request;
    request.post = true;
    request.headers = {state->session_header()};
    request.url = (state->base + QStringLiteral("/session_summary")).toStdString();
    request.timeout = state->timeout(STREAM_TIMEOUT);
    return request;
  };
  // With true, a missing session or an unreachable server arrives as an ERROR_PREFIX piece instead
  // of an exception. A 200 reply that breaks off midway still throws.
  return ReplyStream(std::make_unique<ServiceTransfer>(state_, prepare, true));
}

void LumoraClient::drop_idle_connections() { state_->pool->clear(); }

}  // namespace lumora
