/*
 * Signs the user in to the website, either with a name and password or by a round trip through the
 * browser, and reduces both to one SignInResult. Both flows end in the same chain: a JSON POST, a
 * sorting of transport failure, refusal and success, then a reading of the token from the reply.
 * The browser flow first runs a loopback listener, hands its port and a random state to the
 * website, and blocks until a callback with that state brings a code, which it exchanges for the
 * token. The listener answers on its own thread and passes the code over through a locked slot.
 */
#include "modules/service/auth.h"

#include "modules/core/config.h"
#include "modules/core/logging.h"
#include "modules/service/curl_library.h"
#include "platform/loopback_http.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QRandomGenerator>
#include <QThread>
#include <QUrl>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lumora {

namespace {

const Log LOG{"modules.auth"};

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Written as !(s > 0) so that NaN gives zero as well as negative values. The cap of 1e7 seconds
// keeps the conversion, and a deadline of now plus the result, from overflowing: in nanoseconds it
// is 1e16, well within 64 bits.
Clock::duration seconds_of(double s) {
  if (!(s > 0)) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(s, 1e7)));
}

// Callers append paths that begin with "/", so a base ending in "//" loses both slashes and the
// joined address has just one.
QString website_base(const QString& website_url) {
  QString base = website_url.isEmpty() ? WEBSITE_URL() : website_url;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

SignInResult local_error(const QString& message) { return SignInResult{QStringLiteral("error"), {}, {}, message}; }

// ---------------------------------------------------------------- HTTP

struct HttpReply {
  // True for any HTTP status, 404 and 500 included. While it is false, status stays 0 and body is
  // empty.
  bool replied = false;
  long status = 0;
  std::string body;
  QString failure;  // why no reply arrived
};

// last_down and last_up hold curl's running totals, so a changed total means that bytes have moved
// since the previous call.
struct Progress {
  Clock::time_point last_activity;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  Clock::duration limit{};
  bool timed_out = false;
};

// Aborts once no byte has moved in either direction for the time-out.
int on_progress(void* p, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* progress = static_cast<Progress*>(p);
  const Clock::time_point now = Clock::now();
  if (down != progress->last_down || up != progress->last_up) {
    progress->last_down = down;
    progress->last_up = up;
    progress->last_activity = now;
    return 0;
  }
  // The limit is on silence, not on the whole transfer: with 20 s, a reply that brings one byte
  // every 15 s never runs into it.
  if (now - progress->last_activity > progress->limit) {
    progress->timed_out = true;
    // A non-zero return makes curl abandon the transfer; timed_out lets post_json() tell this from
    // other failures.
    return 1;
  }
  return 0;
}

// Called once per piece of the body, hence the append. Curl treats a return value other than the
// number of bytes offered as a write error and stops.
size_t on_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One JSON POST on a connection of its own, outside the service client's pool.
HttpReply post_json(const QString& url, const Json& body, double timeout) {
  HttpReply reply;
  const http::Curl* lib = http::curl_library(&reply.failure);
  if (!lib) return reply;
  std::unique_ptr<CURL, decltype(lib->easy_cleanup)> curl(lib->easy_init(), lib->easy_cleanup);
  if (!curl) {
    reply.failure = QStringLiteral("could not start an HTTP request");
    return reply;
  }
  const QByteArray url_bytes = url.toUtf8();
  // A code from the browser is whatever bytes the query held; bytes that are
  // not UTF-8 would make the JSON writer throw.
  const std::string payload = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::unique_ptr<curl_slist, decltype(lib->slist_free_all)> headers(nullptr, lib->slist_free_all);
  // slist_append returns the head of the list to keep, so ownership is released for the call and
  // taken back from its result.
  headers.reset(lib->slist_append(headers.release(), "Content-Type: application/json"));
  headers.reset(lib->slist_append(headers.release(), "Accept: application/json"));
  char error_buffer[CURL_ERROR_SIZE] = {};
  const Clock::duration limit = seconds_of(timeout);
  // The silence is counted from here, so the time spent connecting, when no byte has moved yet,
  // falls under the limit too.
  Progress progress{Clock::now(), 0, 0, limit, false};
  // Rounded up and at least 1, because curl reads a connect time-out of 0 as its own long default.
  // A time-out of 0.0004 s becomes 1 ms.
  const long limit_ms =
      std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(limit).count()));

  CURL* h = curl.get();
  lib->easy_setopt(h, CURLOPT_URL, url_bytes.constData());
  lib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which do not mix with several threads.
  lib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  lib->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  lib->easy_setopt(h, CURLOPT_POST, 1L);
  // Curl keeps only the pointer, so payload has to outlive easy_perform(). The explicit size below
  // spares it from searching for a terminating zero.
  lib->easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
  lib->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  lib->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  lib->easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  lib->easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  // Progress calls are off by default; without this line on_progress() would not run and a silent
  // server would not be noticed once connected.
  lib->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  lib->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  lib->easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  lib->easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode rc = lib->easy_perform(h);
  if (rc != CURLE_OK) {
    // Tested first, since curl itself would only report that a callback aborted the transfer. The
    // error buffer comes next because its text is more specific than the general one for the code.
    if (progress.timed_out) {
      reply.failure = QStringLiteral("no reply within %1 s").arg(timeout);
    } else if (error_buffer[0]) {
      reply.failure = QString::fromUtf8(error_buffer);
    } else {
      reply.failure = QString::fromUtf8(lib->easy_strerror(rc));
    }
    // A body that broke off halfway is dropped, so no caller can take it for a reply.
    reply.body.clear();
    return reply;
  }
  // An HTTP error status is still a completed transfer for curl, so a 401 arrives here and is
  // judged by website_result().
  lib->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.replied = true;
  return reply;
}

// ---------------------------------------------------------------- replies

// A reply that is not JSON, or not a JSON object, counts as an empty object.
Json parse_object(const std::string& body) {
  // The false turns exceptions off; broken JSON comes back as a discarded value instead.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Json::object();
  return j;
}

// A member as text; missing, null, false, zero and empty values give "".
QString text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  const Json& v = *it;
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_null() || v == false || v == 0 || (v.is_structured() && v.empty())) return {};
  // Other values become their JSON text: 42 gives "42", true gives "true", and a list of error
  // details stays readable as JSON.
  return QString::fromStdString(v.dump());
}

// The order of keys is the order of preference, and an empty member does not end the search:
// {"token": "", "api_key": "k"} gives "k" when both are asked for.
QString first_text(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    QString t = text_of(object, key);
    if (!t.isEmpty()) return t;
  }
  return {};
}

// Expects the body of a 200 reply. The token decides: with one, the reply's own status is kept, or
// "success" if it has none; without one, the result is an error whatever the status says. So
// {"status": "success", "detail": "locked"} becomes "error" with the message "locked".
SignInResult normalise(const Json& reply) {
  SignInResult r;
  r.status = text_of(reply, "status");
  if (r.status.isEmpty()) r.status = QStringLiteral("success");
  const QString token = first_text(reply, {"token", "auth_token", "api_key"});
  // Left unset for an empty text, so that the test of r.token below means that a usable token
  // exists.
  if (!token.isEmpty()) r.token = token;
  r.username = text_of(reply, "username");
  r.message = first_text(reply, {"message", "detail"});
  if (!r.token) {
    r.status = QStringLiteral("error");
    if (r.message.isEmpty()) r.message = QStringLiteral("Auth backend did not return a token.");
  }
  return r;
}

// The result of a request to the website; `refused` names the failure when the
// reply is neither 200 nor explains itself.
SignInResult website_result(const HttpReply& reply, const char* refused) {
  if (!reply.replied) return local_error(QStringLiteral("Cannot reach the website: ") + reply.failure);
  const Json body = parse_object(reply.body);
  // Only 200 counts as success. A 503 with an HTML body parses to an empty object, finds no
  // message and gives "Login failed (503)."
  if (reply.status != 200) {
    QString message = first_text(body, {"detail", "message"});
    // The second arg() scans text that already contains `refused`, so that name must not contain a
    // place marker such as %1.
    if (message.isEmpty()) message = QStringLiteral("%1 (%2).").arg(QLatin1String(refused)).arg(reply.status);
    return local_error(message);
  }
  return normalise(body);
}

// ---------------------------------------------------------------- browser flow

// 24 bytes from the system's secure source, URL-safe Base64 without padding.
std::string make_state() {
  // Six 32-bit words give 32 Base64 characters, none of which needs escaping in a query, so the
  // value can be compared as it comes back.
  quint32 words[6];
  QRandomGenerator::system()->fillRange(words);
  const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

// Form decoding: "+" is a blank, then %XX escapes, as UTF-8.
std::string form_decode(std::string_view s) {
  QByteArray b(s.data(), static_cast<qsizetype>(s.size()));
  // Has to come before the percent decoding, or an escaped plus would turn into a blank as well:
  // "a+b%2Bc" becomes "a b+c".
  b.replace('+', ' ');
  return QByteArray::fromPercentEncoding(b).toStdString();
}

const char* const SUCCESS_PAGE = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Lumora - signed in</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: flex; align-items: center; justify-content: center; background: #1e2230; color: #e5e9f0;
         font-family: Inter, "Segoe UI", sans-serif; }
  .card { box-sizing: border-box; max-width: 420px; padding: 32px; background: #262b3b;
          border: 1px solid #3b4256; border-radius: 14px; text-align: center; }
  .muted { color: #9aa3b8; }
  .accent { color: #88c0d0; font-size: 13px; }
</style>
</head>
<body>
<div class="card">
<h1>You're signed in.</h1>
<p class="muted">You can close this tab and return to Lumora.</p>
<p class="accent">Lumora</p>
</div>
</body>
</html>
)";

const char* const FAILURE_PAGE = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Lumora</title>
<style>
  body { margin: 0; padding: 40px; background: #1e2230; color: #e5e9f0; font-family: sans-serif;
         text-align: center; }
  .muted { color: #9aa3b8; }
</style>
</head>
<body>
<h1>Login could not be completed.</h1>
<p class="muted">Return to Lumora and try again.</p>
</body>
</html>
)";

const char* const HTML = "text/html; charset=utf-8";

// The slot the listener fills and the waiting flow reads.
struct CodeSlot {
  std::mutex mutex;
  std::condition_variable filled;
  std::string code;
};

// Loopback listener for the browser's return.
class CallbackListener {
 public:
  explicit CallbackListener(std::string state)
      : state_(std::move(state)), server_([this](std::string_view target) { return answer(target); }) {}
  ~CallbackListener() { stop(); }
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  bool start(QString* error) { return server_.start(error); }

  // login_browser() reads it after start() has succeeded, to put it into the address the browser
  // opens.
  int port() const { return server_.port(); }

  // The first non-empty code, or empty when the deadline passes first.
  std::string wait_for_code(Clock::time_point deadline) {
    std::unique_lock lock(slot_.mutex);
    // The condition is checked before the first wait and again at the deadline, so a code that
    // arrived before this call is not missed and a spurious wake-up does not end the wait.
    slot_.filled.wait_until(lock, deadline, [this] { return !slot_.code.empty(); });
    return slot_.code;
  }

  // Returns once the serving thread and every request in it have ended.
  void stop() { server_.stop(); }

 private:
  // Runs on the server's side, not on the thread in wait_for_code(). A 400 shows the failure page
  // but leaves the slot alone, so a request with a wrong state does not end the wait.
  platform::LoopbackHttpServer::Reply answer(std::string_view target) {
    const CallbackAnswer answer = answer_callback(target, state_);
    platform::LoopbackHttpServer::Reply reply;
    reply.status = answer.status;
    if (answer.status == 400) {
      reply.content_type = HTML;
      reply.body = FAILURE_PAGE;
    }
    if (answer.status != 200) return reply;
    {
      std::lock_guard lock(slot_.mutex);
      // A callback with the right state but no code stores an empty text, which the waiting
      // condition does not accept, so the flow goes on waiting.
      slot_.code = answer.code.value_or(std::string());
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    slot_.filled.notify_all();
    reply.content_type = HTML;
    reply.body = SUCCESS_PAGE;
    return reply;
  }

  const std::string state_;
  CodeSlot slot_;
  // Last: it stops, and so stops calling answer(), before the rest goes.
  platform::LoopbackHttpServer server_;
};

// The desktop's URL handling belongs to the interface thread; a flow on a
// background thread asks that thread and waits for the answer.
bool open_in_browser(const QUrl& url) {
  QCoreApplication* app = QCoreApplication::instance();
  // A blocking queued call to one's own thread would deadlock, so the interface thread opens the
  // address directly.
  if (!app || QThread::currentThread() == app->thread()) return QDesktopServices::openUrl(url);
  bool opened = false;
  // Returns only after the lambda has run, which is why url can be captured by reference. The
  // interface thread must be processing events meanwhile; if it is itself waiting for this flow,
  // neither goes on.
  const bool ran = QMetaObject::invokeMethod(
      app, [&url] { return QDesktopServices::openUrl(url); }, Qt::BlockingQueuedConnection, &opened);
  return ran && opened;
}

}  // namespace

// For "/callback?code=ab&flag&x=&state=s" the result holds code and state only: "flag" has no "="
// and "x" has no value. If a name occurs twice, the last value wins.
std::map<std::string, std::string> parse_callback_query(std::string_view target) {
  std::map<std::string, std::string> params;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return params;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Splits at the first "=", so further ones belong to the value: "code=a=b" gives "a=b".
    // Splitting comes before decoding, so an escaped "&" or "=" does not separate anything.
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
    params[form_decode(pair.substr(0, eq))] = form_decode(pair.substr(eq + 1));
  }
  return params;
}

CallbackAnswer answer_callback(std::string_view target, std::string_view state) {
  CallbackAnswer answer;
  // The path must match exactly; a browser's request for an icon, or "/callback/", gets the
  // default answer and is not checked further.
  if (target.substr(0, target.find('?')) != "/callback") return answer;
  const std::map<std::string, std::string> params = parse_callback_query(target);
  const auto given = params.find("state");
  // Checked before the code is looked at, so a code is accepted only from a request that carries
  // this sign-in's state.
  if (given == params.end() || given->second != state) {
    answer.status = 400;
    return answer;
  }
  answer.status = 200;
  const auto code = params.find("code");
  answer.code = code == params.end() ? std::string() : code->second;
  return answer;
}

// Blocks until the website replies or the time-out passes. The log lines carry the HTTP status or
// the transport failure, not the username or password.
SignInResult login_password(const QString& username, const QString& password, const QString& website_url,
                            double timeout) {
  const QString base = website_base(website_url);
  const Json body = {{"username", username.toStdString()}, {"password", password.toStdString()}};
  const HttpReply reply = post_json(base + QStringLiteral("/api/login"), body, timeout);
  SignInResult result = website_result(reply, "Login failed");
  if (result.ok()) {
    LOG.info(QStringLiteral("Password sign-in succeeded"));
  } else if (reply.replied) {
    LOG.warning(QStringLiteral("Password sign-in refused (HTTP %1)").arg(reply.status));
  } else {
    LOG.warning(QStringLiteral("Password sign-in could not reach the website: %1").arg(reply.failure));
  }
  return result;
}

// Blocks the calling thread for the whole flow and calls on_status on it; on_status may be empty.
// `timeout` limits only the wait for the browser, as the exchange has its own time-out.
SignInResult login_browser(const QString& website_url, const SignInStatusCallback& on_status, double timeout) {
  const auto report = [&on_status](const QString& text) {
    if (on_status) on_status(text);
  };
  const QString base = website_base(website_url);
  const std::string state = make_state();

  std::string code;
  {
    CallbackListener listener(state);
    QString error;
    // The listener has to be up before the browser is opened, because its port is part of the
    // address.
    if (!listener.start(&error)) {
      LOG.warning(QStringLiteral("Browser sign-in: %1").arg(error));
      return local_error(QStringLiteral("Could not start the sign-in listener: ") + error);
    }
    const QString address =
        base + QStringLiteral("/desktop-auth?port=%1&state=%2").arg(listener.port()).arg(QString::fromStdString(state));
    report(QStringLiteral("Opening your browser…"));
    bool opened = false;
    try {
      opened = open_in_browser(QUrl(address));
      if (!opened) LOG.warning(QStringLiteral("Could not open the browser: the desktop refused the address"));
    } catch (const std::exception& e) {
      LOG.warning(QStringLiteral("Could not open the browser: %1").arg(QString::fromUtf8(e.what())));
    }
    if (!opened) {
      return local_error(QStringLiteral("Could not open your browser. Open this URL manually to continue: ") + address);
    }
    report(QStringLiteral("Waiting for browser sign-in…"));
    code = listener.wait_for_code(Clock::now() + seconds_of(timeout));
  }  // the listener is down from here on, whichever way this block was left

  // An empty code can only mean that the deadline passed, as wait_for_code() otherwise returns
  // once the slot is filled.
  if (code.empty()) {
    LOG.warning(QStringLiteral("Browser sign-in timed out"));
    return local_error(QStringLiteral("Timed out waiting for the browser to complete sign-in."));
  }
  report(QStringLiteral("Exchanging code for token…"));
  const HttpReply reply =
      post_json(base + QStringLiteral("/api/exchange-code"), Json{{"code", code}}, SIGN_IN_REQUEST_TIMEOUT);
  SignInResult result = website_result(reply, "Exchange failed");
  if (result.ok()) {
    LOG.info(QStringLiteral("Browser sign-in succeeded"));
  } else if (reply.replied) {
    LOG.warning(QStringLiteral("Code exchange refused (HTTP %1)").arg(reply.status));
  } else {
    LOG.warning(QStringLiteral("Code exchange could not reach the website: %1").arg(reply.failure));
  }
  return result;
}

}  // namespace lumora
