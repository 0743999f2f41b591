#pragma once

#include <QString>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumora::test {

// One request as the test server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path and raw query, as sent
  std::string query;   // the raw query string, without "?"
  httplib::Headers headers;
  std::string body;
  std::vector<httplib::MultipartFormData> files;
  int remote_port = -1;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  const httplib::MultipartFormData* file(const std::string& name) const;
};

// A cpp-httplib server on 127.0.0.1 (any free port) inside the test process.
// Handlers added through get()/post() record every request first. Handlers that
// must hold a reply back wait with wait_for_release(), which release() (and the
// destructor) end.
class HttpTestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // A later handler for the same method and pattern replaces the earlier one.
  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  // Binds (listening at once) and serves on a thread of its own; false when binding fails.
  bool start();

  int port() const { return port_; }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  RecordedRequest last_request() const;
  // Distinct client connections seen (by client port).
  size_t connection_count() const;

  void release();
  // True when released, false when `limit` passed first.
  bool wait_for_release(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Marks that a handler's reply ended (or was abandoned by the client).
  void note_reply_ended();
  int replies_ended() const;

 private:
  void record(const httplib::Request& req);
  void route(const std::string& method, const std::string& pattern, Handler handler);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<RecordedRequest> requests_;
  std::set<int> client_ports_;
  std::map<std::string, Handler> handlers_;  // by method + " " + pattern
  int replies_ended_ = 0;
};

// A chunked reply that sends "first", then holds until the server is released
// and ends there (or breaks the connection when `break_after` is set).
void reply_first_then_hold(HttpTestServer& server, httplib::Response& res, bool break_after = false);

// A chunked reply that sends `pieces` one transfer chunk each.
void reply_in_pieces(httplib::Response& res, std::vector<std::string> pieces,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(0));

}  // namespace lumora::test
