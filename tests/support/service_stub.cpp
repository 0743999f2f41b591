/*
 * Registers canned handlers on a test HTTP server and lets a test steer them while requests are
 * running. Setters and handlers share their settings under one mutex. Streamed replies are
 * produced one piece per provider call, and some stop at a named gate until release_gate opens it.
 * The destructor wakes the waiting handlers first, so that the server, the next thing to go, can
 * finish.
 */
#include "support/service_stub.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>

namespace lumora::test {

namespace {

std::string query_value(const httplib::Request& req, const std::string& key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

}  // namespace

ServiceStub::ServiceStub() {
  server_.get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });

  server_.post("/start_session", [this](const httplib::Request&, httplib::Response& res) {
    // Copied out under the lock, because wait_gate locks the same non-recursive mutex and must be
    // entered without it.
    bool hold;
    {
      std::lock_guard lock(mutex_);
      hold = hold_start_;
    }
    if (hold) wait_gate("start");
    // Failure and session id are read only after the gate, so a test can still change them while a
    // start is held.
    std::lock_guard lock(mutex_);
    // Zero stands for no failure. Any other status applies to each later start until fail_start is
    // called with 0.
    if (fail_status_ != 0) {
      res.status = fail_status_;
      res.set_content(fail_body_, "application/json");
      return;
    }
    res.set_content(nlohmann::json{{"session_id", session_id_}}.dump(), "application/json");
  });

  server_.post("/end_session", [](const httplib::Request&, httplib::Response& res) {
    const nlohmann::json body = {
        {"conversation_history",
         {{{"role", "system"}, {"content", "setup"}},
          {{"role", "user"}, {"content", "Tell me about yourself"}},
          {{"role", "assistant"}, {"content", "I build déjà-vu free software."}}}}};
    res.set_content(body.dump(), "application/json");
  });

  server_.post("/process_audio", [this](const httplib::Request& req, httplib::Response& res) {
    if (query_value(req, "is_audio") == "true") {
      std::string transcript;
      {
        std::lock_guard lock(mutex_);
        transcript = transcript_;
      }
      std::smatch held;
      // The name in the brackets becomes the gate: "[hold:one]" waits for "one". It may hold only
      // letters, digits and underscores.
      if (std::regex_search(transcript, held, std::regex(R"(\[hold:(\w+)\])"))) {
        const std::string gate = held[1];
        // The provider runs after this handler has returned, so it captures the pointer and copies
        // of the strings, never references to locals.
        auto self = this;
        res.set_chunked_content_provider(
            "text/plain; charset=utf-8", [self, gate, transcript, step = 0](size_t, httplib::DataSink& sink) mutable {
              std::string piece;
              // The step lives in the lambda and survives between calls: call 0 sends the
              // transcript line, call 1 the start of the answer, call 2 waits and sends the end,
              // and call 3 closes the stream.
              switch (step++) {
                case 0: piece = "TRANSCRIPTION: " + transcript + "\n"; break;
                case 1: piece = "Spoken answer… "; break;
                case 2:
                  if (!self->wait_gate(gate)) return false;
                  piece = "done.";
                  break;
                default: sink.done(); return true;
              }
              return sink.write(piece.data(), piece.size());
            });
        return;
      }
      // Both the "TRANSCRIPTION" marker and the two bytes of "é" are split across pieces, so a
      // client has to join chunks before it parses or decodes them.
      reply_in_pieces(res, {"TRANSCRIPT", "ION: " + transcript + "\n", "Lead with ", "a concrete ", "exampl\xc3",
                            "\xa9."});
      return;
    }
    const std::string question = query_value(req, "transcription");
    // A follow-up names earlier questions first; only the new question may hold.
    const auto cut = question.rfind("\n\n");
    // Skips the two newlines themselves. "Old [hold:a]\n\nNew" leaves "New", which has no marker
    // and therefore streams without waiting.
    const std::string own = cut == std::string::npos ? question : question.substr(cut + 2);
    std::smatch m;
    if (std::regex_search(own, m, std::regex(R"(\[hold:(\w+)\])"))) {
      const std::string gate = m[1];
      auto self = this;
      res.set_chunked_content_provider("text/plain; charset=utf-8",
                                       [self, gate, step = 0](size_t, httplib::DataSink& sink) mutable {
                                         // The first piece goes out before the gate, so the client
                                         // has a started answer in hand while the rest is held.
                                         if (step == 0) {
                                           ++step;
                                           const std::string first = "Thinking about " + gate + "… ";
                                           return sink.write(first.data(), first.size());
                                         }
                                         if (step == 1) {
                                           ++step;
                                           // A timeout or shutdown returns false, which aborts the
                                           // response instead of ending it properly.
                                           if (!self->wait_gate(gate)) return false;
                                           const std::string rest = "done.";
                                           return sink.write(rest.data(), rest.size());
                                         }
                                         sink.done();
                                         return true;
                                       });
      return;
    }
    // Echoes up to 40 bytes from the start of the whole parameter, so a follow-up is answered with
    // its earliest question, not with the part in own.
    reply_in_pieces(res, {"Answer ", "to: ", question.substr(0, 40), " — ", "fin."});
  });

  server_.post("/session_summary", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("x-session-id").empty()) {
      res.status = 400;
      res.set_content(R"({"detail":"No session"})", "application/json");
      return;
    }
    SummaryMode mode;
    {
      std::lock_guard lock(mutex_);
      // Taken once per request: a later set_summary_mode changes the next summary, not one already
      // streaming.
      mode = summary_mode_;
    }
    // "é" is cut between two pieces; the second half of the summary may wait
    // for release_gate("summary"), or the connection breaks there.
    auto self = this;
    res.set_chunked_content_provider(
        "text/markdown; charset=utf-8", [self, mode, step = 0](size_t, httplib::DataSink& sink) mutable {
          std::string piece;
          switch (step++) {
            case 0: piece = "## Summary\n\n"; break;
            case 1: piece = "- Clear answers, tr\xc3"; break;
            case 2: piece = "\xa8s bien.\n"; break;
            case 3:
              // Returning false without sink.done() cuts the connection after the first point, so
              // the client sees an incomplete transfer, not a short summary.
              if (mode == SummaryMode::Break) return false;
              if (mode == SummaryMode::Hold && !self->wait_gate("summary")) return false;
              piece = "- Next: practise the follow-ups.\n";
              break;
            default: sink.done(); return true;
          }
          return sink.write(piece.data(), piece.size());
        });
  });

  server_.post("/process_multi_images", [](const httplib::Request& req, httplib::Response& res) {
    reply_in_pieces(res, {"Seen ", query_value(req, "image_count"), " images."});
  });
}

ServiceStub::~ServiceStub() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a waiter cannot miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  cv_.notify_all();
}

bool ServiceStub::start() { return server_.start(); }

void ServiceStub::set_session_id(const std::string& id) {
  std::lock_guard lock(mutex_);
  session_id_ = id;
}

void ServiceStub::fail_start(int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  fail_status_ = status;
  fail_body_ = body;
}

void ServiceStub::hold_start(bool hold) {
  std::lock_guard lock(mutex_);
  hold_start_ = hold;
}

void ServiceStub::set_summary_mode(SummaryMode mode) {
  std::lock_guard lock(mutex_);
  summary_mode_ = mode;
}

void ServiceStub::set_transcript(const std::string& text) {
  std::lock_guard lock(mutex_);
  transcript_ = text;
}

void ServiceStub::release_gate(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    // A gate stays open once released. It may be opened before anyone waits, and later waits on
    // the same name pass at once.
    gates_[name] = true;
  }
  cv_.notify_all();
}

bool ServiceStub::wait_gate(const std::string& name) {
  std::unique_lock lock(mutex_);
  // True only when the gate opened. It gives false after 30 seconds or on shutdown, even if the
  // gate is open by then. The lookup adds an unknown name as closed, which needs the lock held
  // here.
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stopping_ || gates_[name]; }) && !stopping_;
}

size_t ServiceStub::count(const std::string& path) const { return requests_to(path).size(); }

std::vector<RecordedRequest> ServiceStub::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::unique_ptr<ServiceStub> start_service_for_app() {
  auto service = std::make_unique<ServiceStub>();
  // The address is published only after a successful start; on failure the environment stays as it
  // was.
  if (!service->start()) return nullptr;
  qputenv("LUMORA_SERVER_API", service->url().toUtf8());
  return service;
}

}  // namespace lumora::test
