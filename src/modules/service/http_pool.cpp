/*
 * Runs HTTP requests over libcurl and keeps connections open for reuse between them. A transfer
 * borrows an entry, one easy and one multi handle, from the pool under a key of scheme, host and
 * port. It drives the handles on the calling thread, queues the body pieces that arrive, and gives
 * the entry back when it finishes or is destroyed. The pool's lists are guarded by its mutex,
 * while a borrowed entry belongs to its transfer alone. Helpers build form text and multipart
 * bodies.
 */
#include "modules/service/http_pool.h"

#include "modules/service/curl_library.h"

#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>

namespace lumora::http {

namespace {

// Only where the library is known to be loaded: an entry or a begun transfer exists.
const Curl& api() { return *curl_library(); }

// Bytes from 0x80 up match no range here, so each byte of a multi-byte UTF-8 character gets
// escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

// Without the library no handles are created; checkout() tests both and discards an entry that
// lacks one.
PoolEntry::PoolEntry(std::string key) : host_key(std::move(key)) {
  const Curl* curl = curl_library();
  if (!curl) return;
  multi = curl->multi_init();
  easy = curl->easy_init();
  // The entry's own cache holds its one live connection.
  if (multi) curl->multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

// The easy handle must already be out of the multi handle, which Transfer sees to before it checks
// an entry in. A non-null handle proves the library is loaded, so api() is valid here.
PoolEntry::~PoolEntry() {
  if (easy) api().easy_cleanup(easy);
  if (multi) api().multi_cleanup(multi);
}

// Escapes the UTF-8 bytes, not the characters: "é b" becomes "%C3%A9+b". The reservation covers
// the worst case of three output characters per byte.
std::string form_encode(const QString& value) {
  static const char HEX[] = "0123456789ABCDEF";
  const QByteArray utf8 = value.toUtf8();
  std::string out;
  out.reserve(static_cast<size_t>(utf8.size()) * 3);
  for (char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0F]);
    }
  }
  return out;
}

std::string host_key_of(const std::string& url) {
  // Read straight from the text: every request asks, on the way to sending it.
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) {
    const QUrl u(QString::fromStdString(url));
    const int default_port = u.scheme() == QLatin1String("https") ? 443 : 80;
    return QStringLiteral("%1://%2:%3").arg(u.scheme(), u.host()).arg(u.port(default_port)).toStdString();
  }
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
  };
  const std::string scheme = lower(url.substr(0, sep));
  const size_t start = sep + 3;
  // With no path, query or fragment the search yields npos, and the minimum turns that into the
  // end of the text.
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string authority = url.substr(start, end - start);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  std::string port;
  const size_t close = authority.find(']');
  const size_t colon = authority.rfind(':');
  // A colon inside IPv6 brackets is no port separator. In "[::1]:8080" the last colon is at 5,
  // after the bracket at 4, so the port is 8080; in "[::1]" it is at 2, so there is none.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const bool numeric = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  // A missing or non-numeric port becomes the scheme's default. The five-digit limit above keeps
  // stoi in range, and the round trip through a number drops leading zeros, so "0443" matches
  // "443".
  if (!numeric) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + lower(host) + ":" + std::to_string(std::stoi(port));
}

namespace {

// A boundary no other form of this process uses: a random start, then a count.
std::string new_boundary() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t(device()) << 32) ^ device();
  }();
  static std::atomic<std::uint64_t> count{0};
  // splitmix64 of the count, so that successive boundaries share no digits.
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (count.fetch_add(1) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  static const char HEX[] = "0123456789abcdef";
  // 24 dashes, 16 digits of the seed and 16 of the mixed count make 56 characters, within MIME's
  // limit of 70.
  std::string out(24, '-');
  for (const std::uint64_t word : {seed, z}) {
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(HEX[(word >> shift) & 0xF]);
  }
  return out;
}

// A raw quote would end the quoted name early, and a raw line break would start a new header line.
QByteArray escaped_name(const std::string& name) {
  QByteArray out;
  out.reserve(static_cast<qsizetype>(name.size()));
  for (const char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Parts keep their order, and part data goes in unencoded, which is why the boundary is checked
// against it. An empty list gives just the closing delimiter.
Form multipart_form(const std::vector<FilePart>& parts) {
  std::string boundary = new_boundary();
  // The boundary must not stand in any part: one that does (it never has) is made anew.
  const auto clashes = [&parts](const std::string& b) {
    return std::any_of(parts.begin(), parts.end(), [&b](const FilePart& p) {
      return p.data.contains(QByteArrayView(b.data(), static_cast<qsizetype>(b.size())));
    });
  };
  while (clashes(boundary)) boundary = new_boundary();

  qsizetype size = 0;
  for (const FilePart& p : parts) {
    // Names count three times because an escaped character grows to three; 256 allows for the
    // boundary and header text. This is only a reservation, and the body still grows if it falls
    // short.
    size += p.data.size() + 3 * static_cast<qsizetype>(p.field.size() + p.file_name.size()) + 256;
  }
  Form form;
  form.body.reserve(size + 64);
  for (const FilePart& p : parts) {
    form.body += "--";
    form.body += boundary;
    form.body += "\r\nContent-Disposition: form-data; name=\"";
    form.body += escaped_name(p.field);
    form.body += '"';
    if (!p.file_name.empty()) {
      form.body += "; filename=\"";
      form.body += escaped_name(p.file_name);
      form.body += '"';
    }
    form.body += "\r\n";
    if (!p.content_type.empty()) {
      form.body += "Content-Type: ";
      form.body += p.content_type;
      form.body += "\r\n";
    }
    form.body += "\r\n";
    form.body += p.data;
    form.body += "\r\n";
  }
  form.body += "--";
  form.body += boundary;
  form.body += "--\r\n";
  form.content_type = "multipart/form-data; boundary=" + boundary;
  return form;
}

Pool::Pool() = default;

Pool::~Pool() = default;

// Ownership moves to the caller, so no other thread can get the same entry until it is checked in.
// Null means the handles could not be created.
std::unique_ptr<PoolEntry> Pool::checkout(const std::string& host_key) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
      if (it->first != host_key) continue;
      // Moves the host to the front without copying, marking it most recently used; checkin()
      // evicts from the back.
      hosts_.splice(hosts_.begin(), hosts_, it);
      auto& idle = hosts_.front().second;
      if (!idle.empty()) {
        // The most recently returned connection is the one most likely alive.
        std::unique_ptr<PoolEntry> entry = std::move(idle.back());
        idle.pop_back();
        return entry;
      }
      break;
    }
  }
  // Handles are created after the lock is released, so other threads need not wait for it.
  auto entry = std::make_unique<PoolEntry>(host_key);
  if (!entry->multi || !entry->easy) return nullptr;
  return entry;
}

void Pool::checkin(std::unique_ptr<PoolEntry> entry) {
  if (!entry) return;
  // Entries dropped here are destroyed outside the lock (closing sockets).
  std::vector<std::unique_ptr<PoolEntry>> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& h) { return h.first == entry->host_key; });
    if (it == hosts_.end()) {
      hosts_.emplace_front(entry->host_key, std::vector<std::unique_ptr<PoolEntry>>{});
    } else {
      hosts_.splice(hosts_.begin(), hosts_, it);
    }
    auto& idle = hosts_.front().second;
    if (idle.size() < MAX_IDLE_PER_HOST) {
      idle.push_back(std::move(entry));
    } else {
      dropped.push_back(std::move(entry));
    }
    // The least recently used hosts go first, with all their idle connections; the host just
    // returned to stands at the front.
    while (hosts_.size() > MAX_HOSTS) {
      for (auto& e : hosts_.back().second) dropped.push_back(std::move(e));
      hosts_.pop_back();
    }
  }
}

size_t Pool::idle_count(const std::string& host_key) const {
  std::lock_guard lock(mutex_);
  for (const auto& h : hosts_) {
    if (h.first == host_key) return h.second.size();
  }
  return 0;
}

size_t Pool::host_count() const {
  std::lock_guard lock(mutex_);
  return hosts_.size();
}

void Pool::clear() {
  // Declared before the lock, so it is destroyed after the unlock, and closing the connections
  // does not hold up other threads.
  decltype(hosts_) dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(hosts_);
}

Transfer::Transfer(std::shared_ptr<Pool> pool, Request request)
    : pool_(std::move(pool)), request_(std::move(request)) {}

// Order matters: the easy handle leaves the multi handle before the header list it points to is
// freed, and only then may another transfer have the entry. After a finished transfer `entry_` is
// already empty and nothing is left to do.
Transfer::~Transfer() {
  if (entry_ && in_multi_) api().multi_remove_handle(entry_->multi, entry_->easy);
  in_multi_ = false;
  if (header_list_) api().slist_free_all(header_list_);
  // An abandoned transfer has closed its connection; the handle is still good.
  if (entry_) pool_->checkin(std::move(entry_));
}

// Sets up the request and attaches it, but sends nothing yet. Failures are recorded in `done_`,
// `failed_` and `error_text_`, and next() reports them.
void Transfer::begin() {
  QString unavailable;
  if (!curl_library(&unavailable)) {
    done_ = failed_ = true;
    error_text_ = unavailable;
    return;
  }
  entry_ = pool_->checkout(host_key_of(request_.url));
  if (!entry_) {
    done_ = failed_ = true;
    error_text_ = QStringLiteral("Cannot create an HTTP handle");
    return;
  }
  const Curl& curl = api();
  CURL* e = entry_->easy;
  // Clears the previous transfer's options, including pointers into that object, while live
  // connections survive.
  curl.easy_reset(e);
  curl.easy_setopt(e, CURLOPT_URL, request_.url.c_str());
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // The same time-out limits connecting here and silence on the connection in on_progress().
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.timeout.count()));
  curl.easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl.easy_setopt(e, CURLOPT_XFERINFODATA, this);
  // libcurl calls the progress function only when this is off, and the idle time-out depends on
  // it.
  curl.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  header_list_ = curl.slist_append(header_list_, "Connection: keep-alive");
  // No "Expect: 100-continue" round trip before uploads.
  header_list_ = curl.slist_append(header_list_, "Expect:");
  bool has_content_type = false;
  for (const std::string& h : request_.headers) {
    header_list_ = curl.slist_append(header_list_, h.c_str());
    if (QByteArray::fromStdString(h).toLower().startsWith("content-type:")) has_content_type = true;
  }
  if (request_.post) {
    if (!request_.parts.empty()) {
      // Made here rather than by curl's form API, which asks the TLS
      // library's random generator for every new form's boundary, checking
      // its seeding each time: over a third of what making a spoken
      // segment's request took.
      Form form = multipart_form(request_.parts);
      // libcurl does not copy POSTFIELDS data, so the body is held in a member until the transfer
      // ends.
      form_body_ = std::move(form.body);
      header_list_ = curl.slist_append(header_list_, ("Content-Type: " + form.content_type).c_str());
      curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body_.size()));
      curl.easy_setopt(e, CURLOPT_POSTFIELDS, form_body_.constData());
    } else {
      // A bodiless POST carries no form content type.
      if (!has_content_type) header_list_ = curl.slist_append(header_list_, "Content-Type:");
      curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
      curl.easy_setopt(e, CURLOPT_POSTFIELDS, request_.body.constData());
    }
  }
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);

  // Starts the idle clock now, so the first progress call measures from this request.
  last_activity_ = std::chrono::steady_clock::now();
  const CURLMcode mc = curl.multi_add_handle(entry_->multi, e);
  if (mc != CURLM_OK) {
    done_ = failed_ = true;
    error_text_ = QString::fromUtf8(curl.multi_strerror(mc));
    return;
  }
  in_multi_ = true;
}

// Takes one step so the request can get under way before the caller asks for data; next() carries
// on from there. Repeated calls do nothing, and errors wait for next().
void Transfer::send() {
  if (started_) return;
  started_ = true;
  begin();
  int running = 0;
  if (in_multi_) perform(running);
}

// On failure the easy handle stays attached and `in_multi_` stays set, so the destructor detaches
// it.
bool Transfer::perform(int& running) {
  const CURLMcode mc = api().multi_perform(entry_->multi, &running);
  if (mc == CURLM_OK) return true;
  done_ = failed_ = true;
  error_text_ = QString::fromUtf8(api().multi_strerror(mc));
  return false;
}

// Blocks until there is a piece or an outcome. Queued pieces go out before the outcome, so data
// received ahead of an error still reaches the caller, and further calls after the end repeat the
// same result.
Transfer::Step Transfer::next(QByteArray& piece) {
  if (!started_) {
    started_ = true;
    begin();
  }
  while (true) {
    if (!pieces_.empty()) {
      piece = std::move(pieces_.front());
      pieces_.pop_front();
      return Step::Piece;
    }
    if (done_) return failed_ ? Step::Failed : Step::End;

    int running = 0;
    if (!perform(running)) continue;
    int left = 0;
    while (CURLMsg* msg = api().multi_info_read(entry_->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode result = msg->data.result;
      long code = 0;
      api().easy_getinfo(entry_->easy, CURLINFO_RESPONSE_CODE, &code);
      // Covers responses without a body, for which on_write() never read the status.
      if (code > 0) status_ = code;
      // Removing the handle invalidates `msg`, so its result was copied out first.
      api().multi_remove_handle(entry_->multi, entry_->easy);
      in_multi_ = false;
      done_ = true;
      if (result != CURLE_OK) {
        failed_ = true;
        // Tested first because the time-out works by aborting from the callback, and libcurl's own
        // text would only mention the abort. A time-out of 15000 ms reads as "15 s".
        if (timed_out_) {
          error_text_ = QStringLiteral("Read timed out: no data from the server for %1 s")
                            .arg(static_cast<double>(request_.timeout.count()) / 1000.0);
        } else if (error_buffer_[0] != '\0') {
          error_text_ = QString::fromUtf8(error_buffer_);
        } else {
          error_text_ = QString::fromUtf8(api().easy_strerror(result));
        }
      }
      // The connection (when still usable) stays cached in the entry.
      if (header_list_) {
        api().slist_free_all(header_list_);
        header_list_ = nullptr;
      }
      form_body_ = QByteArray();
      pool_->checkin(std::move(entry_));
      // `entry_` is empty after the check-in, so the loop must stop before its condition uses it
      // again.
      break;
    }
    if (!pieces_.empty() || done_) continue;
    if (!done_ && running > 0) {
      // Wakes on socket activity or after 250 ms at most, so a silent connection still gets
      // regular progress calls and its time-out is noticed.
      api().multi_poll(entry_->multi, nullptr, 0, 250, nullptr);
    }
  }
}

// Runs inside perform(). The bytes are copied because libcurl reuses its buffer, and returning any
// other count would abort the transfer.
size_t Transfer::on_write(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const size_t bytes = size * count;
  if (self->status_ == 0) api().easy_getinfo(self->entry_->easy, CURLINFO_RESPONSE_CODE, &self->status_);
  if (bytes > 0) self->pieces_.emplace_back(data, static_cast<qsizetype>(bytes));
  self->last_activity_ = std::chrono::steady_clock::now();
  return bytes;
}

// Limits silence, not total time: with a 15 s time-out a 60 s upload continues as long as either
// byte counter moves at least every 15 s. A non-zero return makes libcurl abort.
int Transfer::on_progress(void* self_ptr, long long, long long dlnow, long long, long long ulnow) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != self->last_down_ || ulnow != self->last_up_) {
    self->last_down_ = dlnow;
    self->last_up_ = ulnow;
    self->last_activity_ = now;
    return 0;
  }
  if (now - self->last_activity_ > self->request_.timeout) {
    self->timed_out_ = true;
    return 1;
  }
  return 0;
}

}  // namespace lumora::http
