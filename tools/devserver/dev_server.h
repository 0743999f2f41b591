#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumora::devserver {

// How a reply misbehaves, from --fault or from a "[[dev:...]]" marker in a request.
//   status:CODE[:FORM]  error status; FORM is detail (default), message, error,
//                       string, raw-newline, empty or text
//   break               the body breaks off halfway (streamed and JSON replies)
//   stall               the body stops after its first piece, or halfway through
//                       a JSON reply (until --stall-seconds)
//   stall-before        no reply at all until --stall-seconds
//   error-chunk         the answer ends with an "ERROR:" piece
//   not-json            a 200 reply that is not JSON (JSON endpoints, "/" included)
//   delay=MS            this reply's delay between pieces
struct Fault {
  std::string kind;  // "", "status", "break", "stall", "stall-before", "error-chunk", "not-json", "delay"
  int status = 0;
  std::string form = "detail";
  int delay_ms = 0;
};

std::optional<Fault> parse_fault(const std::string& spec);

struct Options {
  int port = 8787;
  int delay_ms = 20;
  // 0: one piece per word; otherwise pieces of this many bytes.
  int piece_bytes = 0;
  // Cut fixed-size pieces anywhere, also inside a character.
  bool split_characters = false;
  int stall_seconds = 3600;
  bool quiet = false;
  // Faults applied to every request of a path ("" for every path).
  std::vector<std::pair<std::string, Fault>> faults;
  // Each fault above hits only this many requests (0: every one).
  int fault_times = 0;
};

// Parses the command line; on failure returns nullopt and sets `error`.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error);
std::string usage();

// Splits an answer into pieces as the options say.
std::vector<std::string> split_pieces(const std::string& text, const Options& options);

class DevServer {
 public:
  explicit DevServer(Options options);
  ~DevServer();

  // Binds 127.0.0.1; returns the port, or -1.
  int bind();
  // Serves until stop().
  void serve();
  void stop();

 private:
  struct Session {
    std::string username;
    std::string mode;
    nlohmann::ordered_json conversation = nlohmann::ordered_json::array();
  };
  struct Login {
    std::string username;
  };

  void routes();
  std::optional<Fault> fault_for(const httplib::Request& req) const;
  // Answers the fault when it decides the whole reply; true when it did.
  bool apply_reply_fault(const std::optional<Fault>& fault, httplib::Response& res);
  // A 200 JSON reply, as broken as the fault says (not JSON, broken off, stalled).
  void json_ok(httplib::Response& res, const nlohmann::ordered_json& body, const std::optional<Fault>& fault);
  void stream(httplib::Response& res, std::vector<std::string> pieces, const std::optional<Fault>& fault);
  std::optional<std::string> session_of(const httplib::Request& req, httplib::Response& res);
  void record_turn(const std::string& session_id, const std::string& question, const std::string& answer);
  void wait_stall();
  void log(const httplib::Request& req, const httplib::Response& res) const;

  Options options_;
  httplib::Server server_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Login> codes_;
  // How many requests each command-line fault has hit.
  mutable std::mutex hits_mutex_;
  mutable std::vector<int> fault_hits_;
  unsigned long counter_ = 0;
};

}  // namespace lumora::devserver
