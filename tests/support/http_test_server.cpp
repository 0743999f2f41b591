/*
 * Serves HTTP inside the test process and keeps a copy of each routed request for the test to
 * inspect. get() and post() both go through route(), whose dispatcher records the request and then
 * runs the handler currently stored for that key. Handlers run on the server's worker threads
 * while the test reads from its own, so mutex_ guards the recorded and counted state. The free
 * functions at the end build chunked replies whose timing the test controls.
 */
#include "support/http_test_server.h"

#include <memory>

namespace lumora::test {

const httplib::MultipartFormData* RecordedRequest::file(const std::string& name) const {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

HttpTestServer::HttpTestServer() {
  // A handler held in wait_for_release() blocks its worker, and so does an open keep-alive
  // connection, so the pool has room for many at once.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_.set_keep_alive_max_count(1000);
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_timeout(30);
}

HttpTestServer::~HttpTestServer() {
  // Held handlers must wake first: the join waits for the workers, and would otherwise last until
  // their own time limit ran out.
  release();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void HttpTestServer::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  const auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.headers = req.headers;
  r.body = req.body;
  for (const auto& [name, file] : req.files) r.files.push_back(file);
  r.remote_port = req.remote_port;
  std::lock_guard lock(mutex_);
  client_ports_.insert(req.remote_port);
  requests_.push_back(std::move(r));
}

void HttpTestServer::route(const std::string& method, const std::string& pattern, Handler handler) {
  const std::string key = method + " " + pattern;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    known = handlers_.count(key) > 0;
    handlers_[key] = std::move(handler);
  }
  // The dispatcher looks its handler up by key for each request, so replacing one needs no second
  // registration. A new pattern changes the server's own list, which mutex_ does not guard, so add
  // it before start().
  if (known) return;
  auto dispatch = [this, key](const httplib::Request& req, httplib::Response& res) {
    record(req);
    Handler current;
    {
      std::lock_guard lock(mutex_);
      // Copied out so that the handler runs unlocked; it may call wait_for_release() or
      // note_reply_ended(), which take the same mutex.
      current = handlers_[key];
    }
    current(req, res);
  };
  if (method == "GET") {
    server_.Get(pattern, dispatch);
  } else {
    server_.Post(pattern, dispatch);
  }
}

void HttpTestServer::get(const std::string& pattern, Handler handler) { route("GET", pattern, std::move(handler)); }

void HttpTestServer::post(const std::string& pattern, Handler handler) { route("POST", pattern, std::move(handler)); }

bool HttpTestServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it (no signal exists).
  while (!server_.is_running()) std::this_thread::yield();
  return true;
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t HttpTestServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

RecordedRequest HttpTestServer::last_request() const {
  std::lock_guard lock(mutex_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

size_t HttpTestServer::connection_count() const {
  std::lock_guard lock(mutex_);
  // Requests on one kept-alive connection share a port: three of them count as one connection.
  return client_ports_.size();
}

void HttpTestServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

bool HttpTestServer::wait_for_release(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return released_cv_.wait_for(lock, limit, [this] { return released_; });
}

void HttpTestServer::note_reply_ended() {
  std::lock_guard lock(mutex_);
  ++replies_ended_;
}

int HttpTestServer::replies_ended() const {
  std::lock_guard lock(mutex_);
  return replies_ended_;
}

void reply_first_then_hold(HttpTestServer& server, httplib::Response& res, bool break_after) {
  res.set_chunked_content_provider("text/plain", [&server, break_after](size_t offset, httplib::DataSink& sink) {
    // The offset is the number of body bytes sent so far: 0 on the first call, 5 on the next,
    // which then holds.
    if (offset == 0) return sink.write("first", 5);
    server.wait_for_release();
    if (break_after) return false;
    sink.done();
    return true;
  });
}

void reply_in_pieces(httplib::Response& res, std::vector<std::string> pieces, std::chrono::milliseconds delay) {
  // The provider runs after this function has returned and must be copyable, so the pieces and the
  // position live in shared pointers.
  auto shared = std::make_shared<std::vector<std::string>>(std::move(pieces));
  auto index = std::make_shared<size_t>(0);
  res.set_chunked_content_provider("text/plain; charset=utf-8",
                                   [shared, index, delay](size_t, httplib::DataSink& sink) {
                                     if (*index >= shared->size()) {
                                       sink.done();
                                       return true;
                                     }
                                     // Only the gaps are delayed: three pieces pause twice, before
                                     // the second and the third.
                                     if (delay.count() > 0 && *index > 0) std::this_thread::sleep_for(delay);
                                     const std::string& piece = (*shared)[(*index)++];
                                     return sink.write(piece.data(), piece.size());
                                   });
}

}  // namespace lumora::test
