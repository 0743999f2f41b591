// Time to the first answer piece: LumoraClient::stream_text against a loopback
// server that answers at once, beside its floor, a bare libcurl request on a
// reused connection to the same server, measured in the same run.
#include "bench_support.h"
#include "modules/service/api_client.h"

#include <curl/curl.h>
#include <httplib.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace lumora;
using Clock = std::chrono::steady_clock;

namespace {

// Unmeasured requests on each path, so that connecting and other first-use work stays out of the
// figures.
constexpr int WARMUP = 100;
constexpr int ROUNDS = 10;
constexpr int PER_ROUND = 200;

struct Stats {
  double median = 0, p90 = 0;
};

// Takes a copy, so the caller's samples keep their order. With 2000 values the median is element
// 1000 of the sorted list and p90 element 1800. The list must not be empty.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10]};
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  httplib::Server server;
  // Guards `ports` and the sets behind it: the handler runs on the server's threads while main
  // switches between them.
  std::mutex mutex;
  std::set<int> ports_client, ports_bare;
  std::set<int>* ports = &ports_client;
  // A low limit would make the server close connections in mid-run, and reconnecting would be
  // timed too.
  server.set_keep_alive_max_count(1000000);
  server.set_tcp_nodelay(true);
  server.Post("/start_session", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"session_id": "bench"})", "application/json");
  });
  server.Post("/process_audio", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      // A new connection comes from a new local port, so the size of a set tells how many
      // connections a path used.
      ports->insert(req.remote_port);
    }
    // Called again until done: offset 0 sends the six bytes, and the next call, at offset 6, ends
    // the reply.
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("Answer", 6);
      sink.done();
      return true;
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  LumoraClient client(QString::fromStdString(base));
  client.set_credentials(QStringLiteral("bench"), QStringLiteral("bench-token"));
  if (!client.start_session()) {
    std::fprintf(stderr, "bench_first_piece: cannot open a session\n");
    return 1;
  }
  const auto client_once = [&] {
    const auto t = Clock::now();
    ReplyStream stream = client.stream_text(QStringLiteral("q"));
    const auto piece = stream.next();
    const double ms = ms_since(t);
    // Reads the reply to its end after the clock has been read, so the rest is not timed.
    while (stream.next()) {
    }
    return piece ? ms : -1.0;
  };

  // One handle serves every bare request, since libcurl keeps the open connection with it for
  // reuse.
  CURL* bare = curl_easy_init();
  const std::string url = base + "/process_audio?is_audio=false&transcription=q";
  curl_slist* headers = curl_slist_append(nullptr, "x-session-id: bench");
  // An empty value makes libcurl leave this header out, so it never waits for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(bare, CURLOPT_URL, url.c_str());
  curl_easy_setopt(bare, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(bare, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(bare, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(bare, CURLOPT_TCP_NODELAY, 1L);
  const auto bare_once = [&] { return bench::first_body_byte_ms(bare); };

  for (int i = 0; i < WARMUP; ++i) {
    client_once();
    bare_once();
  }
  {
    std::lock_guard lock(mutex);
    // `ports` pointed here throughout the warm-up, so this set holds both paths' ports; without
    // clearing it the client's count would be too high.
    ports_client.clear();
  }
  // Rounds alternate so that drift on the shared machine hits both alike.
  std::vector<double> client_ms, bare_ms;
  for (int r = 0; r < ROUNDS; ++r) {
    {
      std::lock_guard lock(mutex);
      ports = &ports_client;
    }
    for (int i = 0; i < PER_ROUND; ++i) client_ms.push_back(client_once());
    {
      std::lock_guard lock(mutex);
      ports = &ports_bare;
    }
    for (int i = 0; i < PER_ROUND; ++i) bare_ms.push_back(bare_once());
  }
  const Stats c = stats(client_ms);
  const Stats b = stats(bare_ms);
  std::printf("time to the first answer piece, loopback server answering at once (%d requests each)\n",
              ROUNDS * PER_ROUND);
  std::printf("  LumoraClient stream_text : median %.3f ms, p90 %.3f ms, connections used %zu\n", c.median, c.p90,
              ports_client.size());
  std::printf("  bare libcurl, reused     : median %.3f ms, p90 %.3f ms, connections used %zu\n", b.median, b.p90,
              ports_bare.size());
  // Medians of 0.300 and 0.200 ms print 1.50. The budget is only printed; the exit code does not
  // depend on it.
  std::printf("  ratio (median)           : %.2f  (budget <= 2.00)\n", c.median / b.median);

  // libcurl does not copy the header list, so it is freed only after the last request.
  curl_slist_free_all(headers);
  curl_easy_cleanup(bare);
  // Stopping makes listen_after_bind return; joining first would wait forever.
  server.stop();
  serving.join();
  return 0;
}
