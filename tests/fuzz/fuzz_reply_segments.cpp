// Reply text split at code fences. Besides not crashing: no segment holds a
// fence, and a reply that grows never changes a segment above its last one, so
// streamed text never makes what is already drawn jump.
#include "fuzz_check.h"
#include "modules/chat/reply_segments.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t cut = in.ConsumeIntegral<uint16_t>();
  const std::string rest = in.ConsumeRemainingBytesAsString();
  const QString text = QString::fromUtf8(rest.data(), static_cast<qsizetype>(rest.size()));

  const QList<Segment> all = parse_segments(text);
  qsizetype covered = 0;
  for (const Segment& s : all) {
    FUZZ_CHECK(s.kind == QLatin1String("text") || s.kind == QLatin1String("code"));
    FUZZ_CHECK(!s.content.contains(FENCE));
    FUZZ_CHECK(!s.language.contains(QLatin1Char('\n')));
    FUZZ_CHECK(s.language == s.language.trimmed());
    if (s.kind == QLatin1String("text")) {
      FUZZ_CHECK(s.language.isEmpty());
      FUZZ_CHECK(!s.content.isEmpty());
    }
    covered += s.content.size();
  }
  FUZZ_CHECK(covered <= text.size());
  FUZZ_CHECK(text.isEmpty() == all.isEmpty());

  const QList<Segment> head = parse_segments(text.left(static_cast<qsizetype>(cut % (text.size() + 1))));
  for (qsizetype i = 0; i + 1 < head.size(); ++i) FUZZ_CHECK(i < all.size() && head.at(i) == all.at(i));
  return 0;
}
