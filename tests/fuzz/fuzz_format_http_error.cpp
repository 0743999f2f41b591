// The readable text of a failed reply, from any body: one non-empty line,
// without surrounding blanks, well-formed text.
#include "fuzz_check.h"
#include "modules/service/api_client.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int status = in.ConsumeIntegralInRange<int>(100, 599);
  const std::string rest = in.ConsumeRemainingBytesAsString();
  const QString body = QString::fromUtf8(rest.data(), static_cast<qsizetype>(rest.size()));

  const QString message = format_http_error(status, body);
  FUZZ_CHECK(!message.isEmpty());
  FUZZ_CHECK(!message.contains(QLatin1Char('\n')) && !message.contains(QLatin1Char('\r')));
  FUZZ_CHECK(message == message.trimmed());
  FUZZ_CHECK(fuzz::is_well_formed(message));
  if (body.trimmed().isEmpty()) FUZZ_CHECK(message == QStringLiteral("HTTP %1").arg(status));
  FUZZ_CHECK(format_http_error(status, body) == message);
  return 0;
}
