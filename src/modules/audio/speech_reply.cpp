#include "modules/audio/speech_reply.h"

#include "modules/service/api_client.h"

namespace lumora {

namespace {

const QByteArray TRANSCRIPTION_PREFIX = QByteArrayLiteral("TRANSCRIPTION:");

}  // namespace

SpeechReplySplitter::Step SpeechReplySplitter::feed(const QByteArray& piece) {
  Step step;
  if (piece.isEmpty()) return step;
  if (piece.startsWith(QByteArrayView(ERROR_PREFIX))) {
    step.error = decode_utf8_lossy(piece);
    return step;
  }
  if (settled_) {
    step.answer = answer_text(piece);
    return step;
  }
  leading_.append(piece);
  if (leading_.startsWith(TRANSCRIPTION_PREFIX)) {
    const qsizetype line_end = leading_.indexOf('\n', TRANSCRIPTION_PREFIX.size());
    if (line_end < 0) return step;
    settled_ = true;
    transcript_sent_ = true;
    step.transcript =
        decode_utf8_lossy(leading_.mid(TRANSCRIPTION_PREFIX.size(), line_end - TRANSCRIPTION_PREFIX.size())).trimmed();
    const QByteArray rest = leading_.mid(line_end + 1);
    leading_.clear();
    if (!rest.isEmpty()) step.answer = answer_text(rest);
  } else if (leading_.size() < TRANSCRIPTION_PREFIX.size() && TRANSCRIPTION_PREFIX.startsWith(leading_)) {
    // Could still become the transcription line.
  } else {
    settled_ = true;
    const QByteArray all = leading_;
    leading_.clear();
    step.answer = answer_text(all);
  }
  return step;
}

SpeechReplySplitter::Step SpeechReplySplitter::finish() {
  Step step;
  if (!transcript_sent_ && !leading_.isEmpty()) {
    if (leading_.startsWith(TRANSCRIPTION_PREFIX)) {
      transcript_sent_ = true;
      step.transcript = decode_utf8_lossy(leading_.mid(TRANSCRIPTION_PREFIX.size())).trimmed();
    } else {
      step.answer = answer_text(leading_);
    }
    leading_.clear();
  }
  step.answer += decoder_.finish();
  return step;
}

SpeechReply split_speech_reply(const QList<QByteArray>& pieces) {
  SpeechReply reply;
  SpeechReplySplitter splitter;
  const auto take = [&reply](const SpeechReplySplitter::Step& step) {
    if (step.transcript) reply.transcript = step.transcript;
    reply.answer += step.answer;
    if (step.error) reply.error = step.error;
  };
  for (const QByteArray& piece : pieces) {
    take(splitter.feed(piece));
    if (reply.error) return reply;
  }
  take(splitter.finish());
  return reply;
}

}  // namespace lumora
