/*
 * Serves canned answers, sessions and sign-in replies over HTTP on the loopback interface, and can
 * misbehave on demand. Options and faults are parsed up front, the constructor sets up the library
 * server and its routes, and the owner then calls bind() before the blocking serve(); stop() ends
 * it from another thread. Most handlers first look up a fault, let apply_reply_fault answer if it
 * can, check the request, and finish through json_ok or stream, which act out the remaining
 * faults. Handlers run on a thread pool, so sessions, login codes, the counter and the stop flag
 * share one mutex, while fault counts have their own.
 */
#include "dev_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

namespace lumora::devserver {

namespace {

using Json = nlohmann::ordered_json;

// Returns two characters per byte, so random_hex(8) is 16 characters long. The generator is shared
// by all handler threads, hence the lock around its use.
std::string random_hex(size_t bytes) {
  static std::mutex mutex;
  static std::random_device device;
  static const char HEX[] = "0123456789abcdef";
  std::lock_guard lock(mutex);
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned v = device() & 0xFF;
    // High half first: the byte 0xA7 becomes "a7".
    out += HEX[v >> 4];
    out += HEX[v & 0x0F];
  }
  return out;
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the caller's struct; plain gmtime would share one static result between the
  // handler threads.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Accepts plain digits only: no sign, no spaces, no empty string. Nine digits give at most
// 999999999, which fits a 32-bit int, so std::stoi cannot throw. On failure the output keeps its
// old value.
bool parse_int(const std::string& s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  out = std::stoi(s);
  return true;
}

void json_reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void detail_reply(httplib::Response& res, int status, const std::string& detail) {
  json_reply(res, status, Json{{"detail", detail}});
}

// Works byte by byte, so "é" becomes %C3%A9 and a space %20. The unsigned loop variable matters: a
// negative char passed to std::isalnum is undefined behaviour.
std::string url_encode(const std::string& value) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

// A single pass, so the ampersands it writes are not escaped again. Single quotes pass through, so
// attribute values must stand in double quotes, as they do in the sign-in page.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Length of the UTF-8 character that starts with byte b.
size_t utf8_length(unsigned char b) {
  // Tested from the largest down, because a four-byte lead such as 0xF0 also satisfies the smaller
  // limits. 0xE2 gives 3. Continuation bytes fall through to 1, so the argument should be a
  // character's first byte.
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// The answer text: Markdown with non-ASCII text and a fenced code block, so that
// the chat's rendering is exercised.
std::string make_answer(const std::string& question, bool short_answer, const std::string& language,
                        const std::string& custom_prompt) {
  std::string a;
  a += "**Stand-in answer** to: _" + (question.empty() ? std::string("(nothing)") : question) + "_\n\n";
  // A short answer ends here and so has no code block, language note or prompt note.
  if (short_answer) {
    a += "Short version: start with the goal, then the trade-offs — voilà. ✅\n";
    return a;
  }
  a += "Here is a way to approach it — from the naïve idea to the résumé-ready story:\n\n";
  a += "1. Clarify the goal (*Ziel klären*, 目標を確認する).\n";
  a += "2. Sketch the design and name the trade-offs.\n";
  a += "3. Close with a measurable result: latency down 40 %, errors ≈ 0.\n\n";
  a += "```python\n";
  a += "def answer(question: str) -> str:\n";
  a += "    # Keep it short: context, action, result.\n";
  a += "    return f\"Context → action → result for {question!r}\"\n";
  a += "```\n\n";
  if (!language.empty()) a += "_(language: " + language + ")_\n\n";
  // The number is bytes, not characters: a prompt of "é" is reported as 2 bytes.
  if (!custom_prompt.empty()) a += "_(custom prompt of " + std::to_string(custom_prompt.size()) + " bytes)_\n\n";
  a += "That's all — bonne chance! 🚀\n";
  return a;
}

// The audio route walks through these in turn by taking a running counter modulo the array's
// length, so entries can be added without touching that code.
const char* const HEARD[] = {
    "Can you tell me about a project you are proud of?",
    "How would you design a rate limiter?",
    "What happens when you type a URL into a browser?",
    "Why do you want to work here?",
};

}  // namespace

// Used for both --fault values and [[dev:...]] markers. Anything not understood in full gives
// nullopt, never a partly filled fault.
std::optional<Fault> parse_fault(const std::string& spec) {
  Fault f;
  if (spec.rfind("status:", 0) == 0) {
    const std::string rest = spec.substr(7);
    const auto colon = rest.find(':');
    // Without a second colon, find returns npos and substr takes all the rest. For
    // "status:503:text" the code is 503 and the form "text"; "status:503" keeps the form a new
    // Fault starts with.
    if (!parse_int(rest.substr(0, colon), f.status) || f.status < 100 || f.status > 599) return std::nullopt;
    f.kind = "status";
    if (colon != std::string::npos) f.form = rest.substr(colon + 1);
    static const std::vector<std::string> forms{"detail", "message", "error", "string", "raw-newline", "empty", "text"};
    // "status:503:" ends up here with an empty form and is refused, since that is not in the list.
    if (std::find(forms.begin(), forms.end(), f.form) == forms.end()) return std::nullopt;
    return f;
  }
  if (spec.rfind("delay=", 0) == 0) {
    if (!parse_int(spec.substr(6), f.delay_ms)) return std::nullopt;
    f.kind = "delay";
    return f;
  }
  // These kinds take no parameter and must match exactly.
  for (const char* kind : {"break", "stall", "stall-before", "error-chunk", "not-json"}) {
    if (spec == kind) {
      f.kind = kind;
      return f;
    }
  }
  return std::nullopt;
}

// This text is written by hand, so a change to parse_options or parse_fault has to be repeated
// here.
std::string usage() {
  return "usage: lumora-devserver [--port N] [--delay-ms N] [--piece-bytes N] [--split-characters]\n"
         "                        [--stall-seconds N] [--fault [PATH=]KIND]... [--fault-times N] [--quiet]\n"
         "A local stand-in for the Lumora service and its website, for development and tests.\n"
         "Listens on 127.0.0.1 only; prints the port on the first line of standard output.\n"
         "  --port N            port to listen on (0: any free port; default 8787)\n"
         "  --delay-ms N        pause between answer pieces (default 20)\n"
         "  --piece-bytes N     answer pieces of N bytes instead of one per word\n"
         "  --split-characters  let fixed-size pieces cut through multi-byte characters\n"
         "  --stall-seconds N   how long a stalled reply waits (default 3600)\n"
         "  --fault [PATH=]KIND misbehave on PATH (or everywhere); KIND is one of\n"
         "                      status:CODE[:detail|message|error|string|raw-newline|empty|text],\n"
         "                      break, stall, stall-before, error-chunk, not-json, delay=MS\n"
         "  --fault-times N     each --fault hits only its first N requests (default: all)\n"
         "  --quiet             no request log on standard error\n"
         "A request whose text holds [[dev:KIND]] (question, prompt, image text, user name,\n"
         "password or code) gets that fault too.\n";
}

// Stops at the first bad argument, leaving a message in error and returning nullopt. If an option
// is repeated, the last value holds, except that faults add up in the order given.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Reads the argument after the current one and steps over it only on success. The minimum is
    // inclusive, and negative numbers already fail in parse_int.
    const auto value = [&](int& out, int min) {
      if (i + 1 >= args.size() || !parse_int(args[i + 1], out) || out < min) {
        error = "bad value for " + a;
        return false;
      }
      ++i;
      return true;
    };
    if (a == "--port") {
      // The helper checks just a lower limit, so the upper one for ports is tested here with its
      // own message.
      if (!value(o.port, 0) || o.port > 65535) {
        error = "bad value for --port";
        return std::nullopt;
      }
    } else if (a == "--delay-ms") {
      if (!value(o.delay_ms, 0)) return std::nullopt;
    } else if (a == "--piece-bytes") {
      // Zero is refused because split_pieces takes it as the sign to split by word.
      if (!value(o.piece_bytes, 1)) return std::nullopt;
    } else if (a == "--stall-seconds") {
      if (!value(o.stall_seconds, 0)) return std::nullopt;
    } else if (a == "--fault-times") {
      if (!value(o.fault_times, 1)) return std::nullopt;
    } else if (a == "--split-characters") {
      o.split_characters = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--fault") {
      if (i + 1 >= args.size()) {
        error = "--fault needs a value";
        return std::nullopt;
      }
      const std::string spec = args[++i];
      std::string path;
      std::string kind = spec;
      const auto eq = spec.find('=');
      // Only a value starting with a slash can carry a path, and the first equals sign ends it.
      // "/process_audio=delay=500" gives the path "/process_audio" and the kind "delay=500", while
      // a bare "delay=500" stays whole and applies to every path.
      if (!spec.empty() && spec[0] == '/' && eq != std::string::npos) {
        path = spec.substr(0, eq);
        kind = spec.substr(eq + 1);
      }
      auto fault = parse_fault(kind);
      if (!fault) {
        error = "bad fault: " + spec;
        return std::nullopt;
      }
      // Order matters: fault_for takes the first entry that matches and is not used up.
      o.faults.emplace_back(path, *fault);
    } else {
      error = "unknown argument: " + a;
      return std::nullopt;
    }
  }
  return o;
}

// The pieces joined together always give back the text exactly, in both modes. Empty text gives no
// pieces.
std::vector<std::string> split_pieces(const std::string& text, const Options& options) {
  std::vector<std::string> pieces;
  if (options.piece_bytes > 0) {
    size_t i = 0;
    const auto n = static_cast<size_t>(options.piece_bytes);
    while (i < text.size()) {
      // With two-byte pieces, "aé" (61 C3 A9) would be cut before A9. The loop below moves the cut
      // back to C3, so the pieces are "a" and "é".
      size_t end = std::min(text.size(), i + n);
      if (!options.split_characters) {
        // Move the cut back to the start of a character (never to zero length).
        while (end < text.size() && end > i + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        // Still inside a character means that the first one is longer than the allowed size, so
        // the piece is stretched to hold it whole. An emoji of four bytes stays in one piece even
        // with a size of 2, and the loop always moves forward.
        if (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
          end = i + utf8_length(static_cast<unsigned char>(text[i]));
        }
      }
      pieces.push_back(text.substr(i, end - i));
      i = end;
    }
    return pieces;
  }
  // Word mode: the space or newline stays at the end of its piece, so "a  b" gives "a ", " " and
  // "b".
  std::string current;
  for (char c : text) {
    current += c;
    if (c == ' ' || c == '\n') {
      pieces.push_back(current);
      current.clear();
    }
  }
  // The last word usually has no space after it and would be lost without this.
  if (!current.empty()) pieces.push_back(current);
  return pieces;
}

// The counters are sized from options_, not from the parameter, which has been moved from by then.
// Members are initialised in the order of their declaration, so options_ must be declared before
// fault_hits_.
DevServer::DevServer(Options options) : options_(std::move(options)), fault_hits_(options_.faults.size(), 0) {
  // Idle keep-alive connections each hold a thread; allow plenty.
  server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_.set_keep_alive_max_count(100000);
  // Pieces go out as they are written, not held back by Nagle.
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_timeout(120);
  // The limit is 64 MiB for a request body.
  server_.set_payload_max_length(64 * 1024 * 1024);
  // The library's default adds SO_REUSEPORT, which would let a second stand-in
  // share the port silently; a busy port must be an error.
  server_.set_socket_options([](socket_t sock) {
    // Address reuse lets a restarted server bind again while old connections of the last run are
    // still closing.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) { log(req, res); });
  routes();
}

DevServer::~DevServer() { stop(); }

// Returns the real port, or -1 if binding fails. Kept apart from serve() so that the caller can
// learn a freely chosen port before the blocking call.
int DevServer::bind() {
  if (options_.port == 0) return server_.bind_to_any_port("127.0.0.1");
  return server_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
}

// Blocks the calling thread until stop() is called; bind() must have succeeded before.
void DevServer::serve() { server_.listen_after_bind(); }

// The flag and the wake-up come before server_.stop(), so that stalled handlers let go of their
// threads instead of sitting out the stall time. The flag is not cleared again, so later stalls
// end at once.
void DevServer::stop() {
  {
    // Changing the flag under the lock closes the gap between a waiting handler's check and its
    // sleep, in which the notification could be missed.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_.stop();
}

void DevServer::log(const httplib::Request& req, const httplib::Response& res) const {
  if (options_.quiet) return;
  // Method, path and status only: never headers (they carry the token).
  std::fprintf(stderr, "lumora-devserver: %s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
  std::fflush(stderr);
}

// Waits for the stall time or for stop(), whichever is first. The mutex is released during the
// wait, so other handlers carry on. The caller must not already hold mutex_.
void DevServer::wait_stall() {
  std::unique_lock lock(mutex_);
  stop_cv_.wait_for(lock, std::chrono::seconds(options_.stall_seconds), [this] { return stopping_; });
}

// Call once per request, because a command-line match uses up one of that fault's hits. Markers
// are not counted.
std::optional<Fault> DevServer::fault_for(const httplib::Request& req) const {
  // A marker in the request's own text wins over the command line.
  std::string text = req.body + "\n" + req.get_header_value("x-username");
  // Parameters are searched in addition to the body because they are already decoded; in a
  // URL-encoded body the brackets may appear as percent codes.
  for (const auto& [name, value] : req.params) text += "\n" + value;
  const auto start = text.find("[[dev:");
  if (start != std::string::npos) {
    const auto end = text.find("]]", start);
    if (end != std::string::npos) {
      // The marker's opening is 6 characters long. In "[[dev:delay=500]]" the end is found at 15,
      // so 9 characters, "delay=500", are parsed. An unknown kind is not an error: the search goes
      // on with the command-line faults.
      if (auto f = parse_fault(text.substr(start + 6, end - start - 6))) return f;
    }
  }
  std::lock_guard lock(hits_mutex_);
  for (size_t i = 0; i < options_.faults.size(); ++i) {
    const auto& [path, fault] = options_.faults[i];
    if (!path.empty() && path != req.path) continue;
    // A used-up fault is passed over, so the next match gets its turn. With a limit of 1 and two
    // faults for one path, the first request gets the first, the second request the second, and
    // the third none.
    if (options_.fault_times > 0 && fault_hits_[i] >= options_.fault_times) continue;
    ++fault_hits_[i];
    return fault;
  }
  return std::nullopt;
}

// True means that the response is complete and the handler must return at once. Faults that spoil
// the body give false here and are left to json_ok and stream.
bool DevServer::apply_reply_fault(const std::optional<Fault>& fault, httplib::Response& res) {
  if (!fault) return false;
  if (fault->kind == "stall-before") {
    // Nothing has been sent yet at this point, so the client waits without even a status line.
    wait_stall();
    detail_reply(res, 504, "Stalled reply released");
    return true;
  }
  if (fault->kind != "status") return false;
  const std::string message = "Simulated failure (" + std::to_string(fault->status) + ")";
  res.status = fault->status;
  if (fault->form == "detail" || fault->form == "message" || fault->form == "error") {
    // These three form names double as the key of the JSON object.
    json_reply(res, fault->status, Json{{fault->form, message}});
  } else if (fault->form == "string") {
    // The body is a bare JSON string, not an object.
    json_reply(res, fault->status, Json(message));
  } else if (fault->form == "raw-newline") {
    // Built by hand because a JSON library would escape the line break. A raw one inside a string
    // is invalid JSON, which is the point of this form.
    res.set_content("{\"detail\": \"Simulated failure\n(" + std::to_string(fault->status) + ")\"}", "application/json");
  } else if (fault->form == "empty") {
    res.set_content("", "application/json");
  } else {
    // The form "text" is what is left here, since parse_fault lets no other name through.
    res.set_content(message + "\n", "text/plain; charset=utf-8");
  }
  return true;
}

// Acts on not-json, break and stall. Other kinds, such as delay and error-chunk, have no effect on
// a JSON reply, which is then sent normally.
void DevServer::json_ok(httplib::Response& res, const Json& body, const std::optional<Fault>& fault) {
  const std::string kind = fault ? fault->kind : "";
  if (kind == "not-json") {
    res.status = 200;
    res.set_content("<html><body>Service maintenance</body></html>", "text/html");
    return;
  }
  if (kind != "break" && kind != "stall") {
    json_reply(res, 200, body);
    return;
  }
  // The whole length is announced, half of it is sent, then the connection
  // drops, at once or after the stall.
  auto payload = std::make_shared<std::string>(body.dump(-1, ' ', false, Json::error_handler_t::replace));
  const bool stall = kind == "stall";
  res.status = 200;
  // The library calls the provider after this function has returned, so the payload is owned by a
  // shared pointer inside the lambda.
  res.set_content_provider(payload->size(), "application/json",
                           [this, payload, stall](size_t offset, size_t, httplib::DataSink& sink) {
                             const size_t half = payload->size() / 2;
                             // For a payload of 40 bytes, the first call sends bytes 0 to 19; the
                             // next call starts at offset 20 and returns false, which makes the
                             // library drop the connection with 20 bytes still owed.
                             if (offset < half) return sink.write(payload->data() + offset, half - offset);
                             if (stall) wait_stall();
                             return false;
                           });
}

// Sends the pieces one per provider call, with a pause between them. Errors in the middle have to
// be part of the text or a dropped connection, because the 200 status has already gone out.
void DevServer::stream(httplib::Response& res, std::vector<std::string> pieces, const std::optional<Fault>& fault) {
  const std::string kind = fault ? fault->kind : "";
  if (kind == "error-chunk") {
    // At most four real pieces go out before the error, which is a piece of its own and so starts
    // with the prefix clients look for.
    pieces.resize(std::min<size_t>(pieces.size(), 4));
    pieces.push_back("ERROR:Simulated failure in the middle of the answer");
  }
  // A delay fault replaces the configured pause for this reply; it does not add to it.
  const int delay = kind == "delay" ? fault->delay_ms : options_.delay_ms;
  // Ten pieces break after five. SIZE_MAX is an index the list cannot reach, so it stands for no
  // break.
  const size_t break_at = kind == "break" ? std::max<size_t>(1, pieces.size() / 2) : SIZE_MAX;
  const bool stall = kind == "stall";
  // The list and the index of the next piece must survive from call to call and outlive this
  // function, so the provider shares ownership of them.
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(pieces), 0);
  res.set_chunked_content_provider("text/plain; charset=utf-8",
                                   [this, state, delay, break_at, stall](size_t, httplib::DataSink& sink) {
                                     auto& [list, index] = *state;
                                     if (index >= list.size()) {
                                       sink.done();
                                       return true;
                                     }
                                     if (index == break_at) return false;  // drops the connection mid-body
                                     // One piece has gone out by now, so the client sees an answer
                                     // begin and then fall silent.
                                     if (stall && index == 1) {
                                       wait_stall();
                                       return false;
                                     }
                                     // The first piece is not delayed.
                                     if (index > 0 && delay > 0)
                                       std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                                     // The index advances before the check for an empty piece, so
                                     // such a piece is skipped and not tried again forever.
                                     const std::string& piece = list[index++];
                                     // An empty chunk would end the body.
                                     if (piece.empty()) return true;
                                     return sink.write(piece.data(), piece.size());
                                   });
}

// On failure the 401 reply is already written and the caller just returns. The result is a copy of
// the id and not a reference to the session, because the lock ends here and another request may
// end the session right after.
std::optional<std::string> DevServer::session_of(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.get_header_value("x-session-id");
  if (id.empty()) {
    detail_reply(res, 401, "Missing session id");
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  if (!sessions_.count(id)) {
    detail_reply(res, 401, "Session not found or expired");
    return std::nullopt;
  }
  return id;
}

// Adds a question and its answer as two rows with the same time. The handlers call it before
// streaming, so a turn is kept even if its reply is broken off.
void DevServer::record_turn(const std::string& session_id, const std::string& question, const std::string& answer) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  // The session may have been ended since session_of checked it; the turn is then dropped quietly.
  if (it == sessions_.end()) return;
  const std::string ts = utc_now();
  it->second.conversation.push_back(Json{{"role", "user"}, {"content", question}, {"ts", ts}});
  it->second.conversation.push_back(Json{{"role", "assistant"}, {"content", answer}, {"ts", ts}});
}

// Called once, from the constructor. Where a handler uses faults, the lookup comes before its
// other checks, so a simulated status also reaches requests that would have been refused.
void DevServer::routes() {
  server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    const auto fault = fault_for(req);
    if (apply_reply_fault(fault, res)) return;
    json_ok(res, Json{{"status", "ok"}, {"service", "lumora-devserver"}}, fault);
  });

  server_.Post("/start_session", [this](const httplib::Request& req, httplib::Response& res) {
    const auto fault = fault_for(req);
    if (apply_reply_fault(fault, res)) return;
    const std::string auth = req.get_header_value("Authorization");
    const std::string user = req.get_header_value("x-username");
    // "Bearer " is 7 characters long, so a header of that size or less carries no token. Any other
    // token is accepted, and so is any user name that is not empty.
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7 || user.empty()) {
      detail_reply(res, 401, "Not authenticated");
      return;
    }
    // With exceptions switched off, bad JSON gives a discarded value, which is not an object and
    // so leads to the 422 below.
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      detail_reply(res, 422, "Expected a JSON object");
      return;
    }
    Session s;
    s.username = user;
    s.mode = body.value("mode", std::string("interview"));
    const std::string resume = body.value("resume_txt", std::string());
    const std::string job = body.value("job_desc", std::string());
    // The history opens with a system row, which /session_summary passes over because it counts
    // user rows.
    s.conversation.push_back(
        Json{{"role", "system"},
             {"content", "Stand-in assistant in " + s.mode + " mode; résumé of " + std::to_string(resume.size()) +
                             " bytes, job description of " + std::to_string(job.size()) + " bytes."},
             {"ts", utc_now()}});
    const std::string id = "dev-" + random_hex(8);
    {
      std::lock_guard lock(mutex_);
      // Stored before the reply is made, so the session exists even when a fault spoils the reply.
      sessions_[id] = std::move(s);
    }
    json_ok(res, Json{{"session_id", id}}, fault);
  });

  server_.Post("/end_session", [this](const httplib::Request& req, httplib::Response& res) {
    const auto fault = fault_for(req);
    if (apply_reply_fault(fault, res)) return;
    const std::string id = req.get_header_value("x-session-id");
    Json history;
    {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(id);
      if (it == sessions_.end()) {
        // An unknown session is a 404 here, while routes that go through session_of answer 401.
        detail_reply(res, 404, "Session not found");
        return;
      }
      // The rows are copied before the erase destroys them, and the reply is then built without
      // the lock. A second call for the same id gets the 404.
      history = it->second.conversation;
      sessions_.erase(it);
    }
    json_ok(res, Json{{"status", "ended"}, {"conversation_history", history}}, fault);
  });

  server_.Post("/process_audio", [this](const httplib::Request& req, httplib::Response& res) {
    const auto fault = fault_for(req);
    if (apply_reply_fault(fault, res)) return;
    const auto id = session_of(req, res);
    if (!id) return;
    const bool is_audio = req.get_param_value("is_audio") == "true";
    const bool short_answer = req.get_param_value("short") == "true";
    const std::string prompt = req.get_param_value("custom_prompt");
    std::string question;
    std::string head;
    if (is_audio) {
      if (!req.has_file("audio_file")) {
        detail_reply(res, 400, "No audio file");
        return;
      }
      const auto audio = req.get_file_value("audio_file");
      // The first 44 bytes are left out and the rest is divided by 32000: an upload of 96044 bytes
      // is reported as 3.0 s, one of 44 bytes or fewer as 0.0 s.
      const double seconds = audio.content.size() > 44 ? double(audio.content.size() - 44) / 32000.0 : 0.0;
      const std::string source = req.get_param_value("source");
      unsigned long n = 0;
      {
        std::lock_guard lock(mutex_);
        // Read and increased under the lock, so that two uploads at once get different numbers.
        n = counter_++;
      }
      // The microphone always yields the same sentence. Other sources go round the list: with four
      // entries, n = 5 picks index 1, the rate limiter question.
      question = source == "mic" ? "I would start by measuring where the time goes."
                                 : HEARD[n % (sizeof HEARD / sizeof HEARD[0])];
      char secs[32];
      std::snprintf(secs, sizeof secs, "%.1f", seconds);
      // Several lines of speech still make one transcription line.
      head = "TRANSCRIPTION:" + question + " (" + secs + " s from the " + (source.empty() ? "speaker" : source) + ")\n";
    } else {
      question = req.get_param_value("transcription");
    }
    const std::string answer = make_answer(question, short_answer, req.get_param_value("language"), prompt);
    record_turn(*id, question, answer);
    std::vector<std::string> pieces;
    // The transcription line is a piece of its own and is not cut by --piece-bytes. It is not part
    // of the recorded answer either.
    if (!head.empty()) pieces.push_back(head);
    for (auto& p : split_pieces(answer, options_)) pieces.push_back(std::move(p));
    stream(res, std::move(pieces), fault);
  });

  server_.Post("/process_multi_images", [this](const httplib::Request& req, httplib::Response& res) {
    const auto fault = fault_for(req);
    if (apply_reply_fault(fault, res)) return;
    const auto id = session_of(req, res);
    if (!id) return;
    int count = -1;
    // The text parameter may be empty but must be present. The count has to be plain digits, so it
    // cannot be negative here.
    if (!req.has_param("text") || !parse_int(req.get_param_value("image_count"), count)) {
      detail_reply(res, 422, "Expected the parameters text and image_count");
      return;
    }
    std::string answer = "**Stand-in answer** about " + std::to_string(count) + " image(s)";
    const std::string text = req.get_param_value("text");
    answer += text.empty() ? std::string(":\n\n") : " and the question _" + text + "_:\n\n";
    // Parts must be named image_0, image_1 and so on without gaps. The first missing one ends the
    // request with a 422, before anything is recorded.
    for (int i = 0; i < count; ++i) {
      const std::string field = "image_" + std::to_string(i);
      if (!req.has_file(field)) {
        detail_reply(res, 422, "Missing part " + field);
        return;
      }
      const auto f = req.get_file_value(field);
      // The type is judged by the first bytes and shown beside the label the client sent, so a
      // wrong label is visible in the answer.
      const bool png = f.content.rfind("\x89PNG", 0) == 0;
      const bool jpeg = f.content.rfind("\xFF\xD8", 0) == 0;
      answer += "- `" + f.filename + "`: " + std::to_string(f.content.size()) + " bytes, labelled " + f.content_type +
                ", looks like " +
                (png    ? "PNG"
                 : jpeg ? "JPEG"
                        : "something else") +
                "\n";
    }
    answer += "\nNothing was really looked at — this is the local stand-in. 🖼️\n";
    // The placeholder keeps the line in the session summary from being blank.
    record_turn(*id, text.empty() ? "(images)" : text, answer);
    stream(res, split_pieces(answer, options_), fault);
  });

  // Lists the user rows of the history. The summary itself is not recorded, so asking for it twice
  // does not change the count.
  server_.Post("/session_summary", [this](const httplib::Request& req, httplib::Response& res) {
    const auto fault = fault_for(req);
    if (apply_reply_fault(fault, res)) return;
    const auto id = session_of(req, res);
    if (!id) return;
    // The questions are copied out so that the text can be built after the lock is released.
    std::vector<std::string> questions;
    {
      std::lock_guard lock(mutex_);
      for (const auto& row : sessions_[*id].conversation) {
        if (row.value("role", std::string()) == "user") questions.push_back(row.value("content", std::string()));
      }
    }
    std::string summary = "## Session summary\n\n";
    summary += "- Questions answered: " + std::to_string(questions.size()) + "\n";
    summary += "- Overall: clear, structured answers — très bien.\n\n";
    if (!questions.empty()) {
      summary += "### What came up\n\n";
      for (size_t i = 0; i < questions.size(); ++i) summary += std::to_string(i + 1) + ". " + questions[i] + "\n";
      summary += "\n";
    }
    summary += "### Next steps\n\n```text\nprepare → practise → review\n```\n";
    stream(res, split_pieces(summary, options_), fault);
  });

  // The companion website.
  server_.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
    const auto fault = fault_for(req);
    if (apply_reply_fault(fault, res)) return;
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      detail_reply(res, 400, "Expected a JSON object");
      return;
    }
    const Json name = body.contains("username") ? body["username"] : Json();
    // A missing, empty or non-string name becomes "dev". The password is not looked at.
    const std::string user = name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>() : "dev";
    // The token is not stored anywhere: /start_session asks just for some token to be present.
    json_ok(res, Json{{"status", "success"}, {"token", "dev-token-" + random_hex(16)}, {"username", user}}, fault);
  });

  server_.Get("/desktop-auth", [this](const httplib::Request& req, httplib::Response& res) {
    int port = 0;
    const std::string state = req.get_param_value("state");
    // A missing port fails in parse_int, since an absent parameter reads as an empty string.
    if (!parse_int(req.get_param_value("port"), port) || port < 1 || port > 65535 || state.empty()) {
      res.status = 400;
      res.set_content("<!doctype html><title>Lumora</title><p>Missing or bad port or state.</p>",
                      "text/html; charset=utf-8");
      return;
    }
    const std::string code = random_hex(16);
    {
      std::lock_guard lock(mutex_);
      // The code is stored before the browser is sent on, so it is known by the time the
      // application exchanges it.
      codes_[code] = Login{"browser-user"};
    }
    // Always back to the loopback interface, whatever the request says.
    const std::string target =
        "http://127.0.0.1:" + std::to_string(port) + "/callback?code=" + code + "&state=" + url_encode(state);
    res.status = 302;
    res.set_header("Location", target);
    res.set_header("Cache-Control", "no-store");
    // The page repeats the redirect for a client that does not follow the Location header. The
    // address is escaped for HTML, which turns the ampersand before "state" into &amp;; the state
    // was URL-encoded first, so one like "a&b" stays a single parameter.
    res.set_content(
        "<!doctype html><meta charset=\"utf-8\"><title>Lumora sign-in (stand-in)</title>"
        "<meta http-equiv=\"refresh\" content=\"0;url=" +
            html_escape(target) + "\"><p>Signing you in… <a href=\"" + html_escape(target) +
            "\">Continue to Lumora</a></p>",
        "text/html; charset=utf-8");
  });

  server_.Post("/api/exchange-code", [this](const httplib::Request& req, httplib::Response& res) {
    const auto fault = fault_for(req);
    // A simulated status ends the request before the code is used up, so the same code still works
    // on a retry.
    if (apply_reply_fault(fault, res)) return;
    const Json body = Json::parse(req.body, nullptr, false);
    // A body that is not an object, or has no code, gives null here and ends in the same 400 as an
    // unknown code.
    const Json code = body.is_object() && body.contains("code") ? body["code"] : Json();
    std::optional<Login> login;
    if (code.is_string()) {
      // Lookup and removal happen under one lock, so two requests with the same code cannot both
      // succeed.
      std::lock_guard lock(mutex_);
      auto it = codes_.find(code.get<std::string>());
      if (it != codes_.end()) {
        login = it->second;
        codes_.erase(it);  // one use only
      }
    }
    if (!login) {
      detail_reply(res, 400, "Invalid or expired code.");
      return;
    }
    // The code is gone by now, so a reply spoiled by a fault cannot be repeated with it; the
    // client has to sign in again.
    json_ok(res, Json{{"status", "success"}, {"token", "dev-token-" + random_hex(16)}, {"username", login->username}},
            fault);
  });
}

}  // namespace lumora::devserver
