// The browser sign-in listener's handling of a request target: any target gets
// one of its three answers, only the right state fills the code slot, and
// parameters written by a browser's form encoding read back as they were.
#include "fuzz_check.h"
#include "modules/service/auth.h"

#include <QByteArray>

#include <fuzzer/FuzzedDataProvider.h>

using namespace lumora;

namespace {

std::string form_encode(const std::string& value) {
  QByteArray bytes = QByteArray::fromStdString(value).toPercentEncoding(QByteArray(" "));
  bytes.replace(' ', '+');
  return bytes.toStdString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string state = in.ConsumeRandomLengthString(40);
  const bool structured = in.ConsumeBool();

  if (!structured) {
    const std::string target = in.ConsumeRemainingBytesAsString();
    const CallbackAnswer answer = answer_callback(target, state);
    FUZZ_CHECK(answer.status == 200 || answer.status == 400 || answer.status == 404);
    FUZZ_CHECK(answer.code.has_value() == (answer.status == 200));
    const auto params = parse_callback_query(target);
    for (const auto& [name, value] : params) FUZZ_CHECK(!value.empty());
    if (answer.status == 200) {
      FUZZ_CHECK(!state.empty() && params.at("state") == state);
      const auto code = params.find("code");
      FUZZ_CHECK(*answer.code == (code == params.end() ? std::string() : code->second));
    }
    return 0;
  }

  // Parameters written the way a browser writes them, in any order and with
  // repeats: the last non-empty value of each name is what the listener reads.
  std::map<std::string, std::string> expected;
  std::string target = in.ConsumeBool() ? "/callback" : "/" + form_encode(in.ConsumeRandomLengthString(8));
  char separator = '?';
  while (in.remaining_bytes() > 0) {
    const int pick = in.ConsumeIntegralInRange<int>(0, 3);
    const std::string name = pick == 0 ? "state" : pick == 1 ? "code" : in.ConsumeRandomLengthString(8);
    const std::string value = pick == 0 && in.ConsumeBool() ? state : in.ConsumeRandomLengthString(24);
    target += separator + form_encode(name) + "=" + form_encode(value);
    separator = '&';
    if (!value.empty()) expected[name] = value;
  }
  FUZZ_CHECK(parse_callback_query(target) == expected);
  const CallbackAnswer answer = answer_callback(target, state);
  const bool on_path = target.substr(0, target.find('?')) == "/callback";
  const auto given = expected.find("state");
  const bool right_state = given != expected.end() && given->second == state;
  FUZZ_CHECK(answer.status == (!on_path ? 404 : right_state ? 200 : 400));
  if (answer.status == 200) FUZZ_CHECK(*answer.code == (expected.count("code") ? expected.at("code") : ""));
  return 0;
}
