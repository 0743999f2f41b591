#pragma once

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumora::http {

struct FilePart {
  std::string field;
  std::string file_name;
  std::string content_type;
  QByteArray data;
};

struct Request {
  bool post = false;
  std::string url;
  // "Name: value" lines; "Connection: keep-alive" is always added.
  std::vector<std::string> headers;
  QByteArray body;
  // When not empty the body is multipart/form-data made of these parts.
  std::vector<FilePart> parts;
  // Bounds the connection attempt and, separately, every wait for data.
  std::chrono::milliseconds timeout{30000};
};

// Form-encodes one query value (UTF-8; blanks as "+", reserved characters %XX).
std::string form_encode(const QString& value);

// A curl easy handle with a private multi handle whose cache keeps its connection.
struct PoolEntry {
  std::string host_key;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  explicit PoolEntry(std::string key);
  ~PoolEntry();
  PoolEntry(const PoolEntry&) = delete;
  PoolEntry& operator=(const PoolEntry&) = delete;
};

// Keeps live connections per host for reuse. A pooled entry is a curl easy
// handle with its own connection cache (a private multi handle), so no cache is
// ever shared between threads: an entry is used by one thread at a time.
class Pool {
 public:
  static constexpr size_t MAX_IDLE_PER_HOST = 8;
  static constexpr size_t MAX_HOSTS = 4;

  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::unique_ptr<PoolEntry> checkout(const std::string& host_key);
  void checkin(std::unique_ptr<PoolEntry> entry);
  size_t idle_count(const std::string& host_key) const;
  size_t host_count() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  // Most recently used host first.
  std::list<std::pair<std::string, std::vector<std::unique_ptr<PoolEntry>>>> hosts_;
};

// "scheme://host:port" of a URL: the pool's key.
std::string host_key_of(const std::string& url);

// A multipart/form-data body made of `parts`, and the Content-Type that names
// its boundary. Field and file names are escaped as curl's own forms escape
// them (a double quote, CR and LF as %22, %0D and %0A).
struct Form {
  QByteArray body;
  std::string content_type;
};
Form multipart_form(const std::vector<FilePart>& parts);

// One request on a pooled connection, driven by the thread that reads it.
class Transfer {
 public:
  enum class Step { Piece, End, Failed };

  Transfer(std::shared_ptr<Pool> pool, Request request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Starts the request and hands it to the socket as far as it takes it now,
  // without waiting; next() goes on from there, possibly on another thread.
  void send();
  // Blocks until the next piece of the reply body (Piece, in `piece`), the end of
  // the reply (End) or a failure (Failed, see error_text()). The request is sent
  // on the first call.
  Step next(QByteArray& piece);
  // The reply's status; 0 while no reply has arrived.
  long status() const { return status_; }
  QString error_text() const { return error_text_; }

 private:
  void begin();
  // Moves the transfer on as far as it goes without waiting; false, marked as
  // failed, when curl itself fails.
  bool perform(int& running);
  static size_t on_write(char* data, size_t size, size_t count, void* self);
  static int on_progress(void* self, long long dltotal, long long dlnow, long long ultotal, long long ulnow);

  std::shared_ptr<Pool> pool_;
  Request request_;
  std::unique_ptr<PoolEntry> entry_;
  curl_slist* header_list_ = nullptr;
  QByteArray form_body_;
  char error_buffer_[256] = {};
  std::deque<QByteArray> pieces_;
  long status_ = 0;
  bool started_ = false;
  bool in_multi_ = false;
  bool done_ = false;
  bool failed_ = false;
  bool timed_out_ = false;
  QString error_text_;
  long long last_down_ = -1;
  long long last_up_ = -1;
  std::chrono::steady_clock::time_point last_activity_;
};

}  // namespace lumora::http
