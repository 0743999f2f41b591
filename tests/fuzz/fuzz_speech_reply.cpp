// The reply to a speech segment, cut into random pieces, split into the
// transcription line and the answer: however it is cut, the result is the one
// the whole reply gives.
#include "fuzz_check.h"
#include "modules/audio/speech_reply.h"
#include "modules/service/utf8_stream.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace lumora;

namespace {

const QByteArray PREFIX = QByteArrayLiteral("TRANSCRIPTION:");

// What the reply says, read whole.
SpeechReply read_whole(const QByteArray& reply) {
  SpeechReply expected;
  if (reply.startsWith(PREFIX)) {
    const qsizetype line_end = reply.indexOf('\n', PREFIX.size());
    const qsizetype stop = line_end < 0 ? reply.size() : line_end;
    expected.transcript = decode_utf8_lossy(reply.mid(PREFIX.size(), stop - PREFIX.size())).trimmed();
    if (line_end >= 0) expected.answer = decode_utf8_lossy(reply.mid(line_end + 1));
  } else {
    expected.answer = decode_utf8_lossy(reply);
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> cuts;
  const size_t cut_count = in.ConsumeIntegralInRange<size_t>(0, 12);
  for (size_t i = 0; i < cut_count; ++i) cuts.push_back(in.ConsumeIntegralInRange<size_t>(0, 40));
  // Most replies really do begin with the transcription line.
  const bool with_prefix = in.ConsumeBool();
  const std::string rest = in.ConsumeRemainingBytesAsString();
  QByteArray reply = with_prefix ? PREFIX : QByteArray();
  reply.append(rest.data(), static_cast<qsizetype>(rest.size()));

  QList<QByteArray> pieces;
  qsizetype at = 0;
  for (const size_t cut : cuts) {
    const qsizetype length = std::min<qsizetype>(static_cast<qsizetype>(cut), reply.size() - at);
    pieces.append(reply.mid(at, length));
    at += length;
  }
  pieces.append(reply.mid(at));

  const SpeechReply got = split_speech_reply(pieces);
  FUZZ_CHECK(fuzz::is_well_formed(got.answer));

  // A reply that begins with the error marker, however cut, is all error text.
  if (reply.startsWith("ERROR:")) {
    FUZZ_CHECK(got.error && *got.error == decode_utf8_lossy(reply));
    FUZZ_CHECK(got.answer.isEmpty() && !got.transcript);
    return 0;
  }
  // Otherwise the first piece that begins with it ends the answer; the error
  // text is that piece and everything after it.
  for (qsizetype i = 0; i < pieces.size(); ++i) {
    if (!pieces.at(i).startsWith("ERROR:")) continue;
    QByteArray rest;
    for (qsizetype j = i; j < pieces.size(); ++j) rest.append(pieces.at(j));
    FUZZ_CHECK(got.error && *got.error == decode_utf8_lossy(rest));
    QList<QByteArray> before = pieces.mid(0, i);
    const SpeechReply head = split_speech_reply(before);
    // What came before it was handed on already.
    FUZZ_CHECK(!head.error);
    FUZZ_CHECK(head.answer.startsWith(got.answer));
    return 0;
  }
  FUZZ_CHECK(!got.error);
  const SpeechReply expected = read_whole(reply);
  FUZZ_CHECK(got.transcript == expected.transcript);
  FUZZ_CHECK(got.answer == expected.answer);
  if (got.transcript) FUZZ_CHECK(!got.transcript->contains(QLatin1Char('\n')));
  return 0;
}
