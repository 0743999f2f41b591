// The carry-over UTF-8 decoder fed the same bytes in random cuts: the pieces
// put together read as the whole text decoded at once, nothing is invented,
// and valid UTF-8 comes out exactly as Qt reads it.
#include "fuzz_check.h"
#include "modules/service/utf8_stream.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The cuts come first, so the text keeps most of the input.
  std::vector<size_t> cuts;
  const size_t cut_count = in.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < cut_count; ++i) cuts.push_back(in.ConsumeIntegralInRange<size_t>(0, 64));
  const std::string rest = in.ConsumeRemainingBytesAsString();
  const QByteArray whole(rest.data(), static_cast<qsizetype>(rest.size()));

  Utf8StreamDecoder decoder;
  QString streamed;
  qsizetype at = 0;
  for (const size_t cut : cuts) {
    const qsizetype length = std::min<qsizetype>(static_cast<qsizetype>(cut), whole.size() - at);
    streamed += decoder.decode(whole.mid(at, length));
    at += length;
  }
  streamed += decoder.decode(whole.mid(at));
  streamed += decoder.finish();
  FUZZ_CHECK(!decoder.has_pending());

  const QString at_once = decode_utf8_lossy(whole);
  FUZZ_CHECK(streamed == at_once);
  FUZZ_CHECK(fuzz::is_well_formed(streamed));
  // Invalid bytes are dropped, never replaced or invented.
  FUZZ_CHECK(fuzz::is_subsequence(streamed.toUtf8(), whole));
  const QString qt = QString::fromUtf8(whole);
  if (qt.toUtf8() == whole) FUZZ_CHECK(streamed == qt);
  return 0;
}
