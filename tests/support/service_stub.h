#pragma once

#include "support/http_test_server.h"

#include <QString>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lumora::test {

// A small stand-in for the Lumora service inside a test, on 127.0.0.1:
//   GET  /                      200
//   POST /start_session         {"session_id": ...}, or the configured failure; may be held
//   POST /end_session           a conversation of two rows after the first
//   POST /process_audio         speech: "TRANSCRIPTION: <transcript>\n" + an answer;
//                               text: an answer naming the question; a question
//                               containing "[hold:<name>]" waits for release_gate(name)
//   POST /process_multi_images  an answer naming the image count
//   POST /session_summary       SUMMARY_TEXT in pieces (one cuts through "é"); may hold
//                               before its last line or break there (SummaryMode)
// Answers arrive in several small chunks, with non-ASCII text.
class ServiceStub {
 public:
  // The whole summary the stand-in streams when nothing holds or breaks it.
  static constexpr const char* SUMMARY_TEXT =
      "## Summary\n\n- Clear answers, très bien.\n- Next: practise the follow-ups.\n";
  enum class SummaryMode { Whole, Hold, Break };

  ServiceStub();
  ~ServiceStub();

  bool start();
  QString url() const { return server_.url(); }
  HttpTestServer& server() { return server_; }

  void set_session_id(const std::string& id);
  // The next start calls fail with this status and body.
  void fail_start(int status, const std::string& body);
  // The next start calls wait for release_gate("start").
  void hold_start(bool hold);
  void set_transcript(const std::string& text);
  void set_summary_mode(SummaryMode mode);

  void release_gate(const std::string& name);
  size_t count(const std::string& path) const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

 private:
  bool wait_gate(const std::string& name);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, bool> gates_;
  bool stopping_ = false;
  std::string session_id_ = "sess-0123456789abcdef";
  int fail_status_ = 0;
  std::string fail_body_;
  bool hold_start_ = false;
  SummaryMode summary_mode_ = SummaryMode::Whole;
  std::string transcript_ = "What is your greatest strength?";
  // Last, so it stops (and its handlers end) before the gates above go away.
  HttpTestServer server_;
};

// Starts a stand-in on a free port and points the program's service address at it.
std::unique_ptr<ServiceStub> start_service_for_app();

}  // namespace lumora::test
