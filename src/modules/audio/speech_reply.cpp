/*
 * Sorts the bytes of a speech reply into transcript, answer and error while they arrive in pieces
 * of arbitrary size. The opening bytes are held back until they show which kind of reply this is;
 * after that, pieces go straight through the streaming decoder as answer text. An error, once
 * seen, takes over the rest of the reply and is reported by finish(), which must be called once
 * after the last piece to release whatever is still held.
 */
#include "modules/audio/speech_reply.h"

#include "modules/service/api_client.h"

namespace lumora {

namespace {

const QByteArray TRANSCRIPTION_PREFIX = QByteArrayLiteral("TRANSCRIPTION:");

}  // namespace

SpeechReplySplitter::Step SpeechReplySplitter::feed(const QByteArray& piece) {
  Step step;
  if (piece.isEmpty()) return step;
  // The transport may cut an error reply anywhere: its text is the whole rest.
  if (in_error_) {
    error_bytes_.append(piece);
    return step;
  }
  // Checked before the settled test, so a piece that opens with the marker ends the answer even
  // midway.
  if (piece.startsWith(QByteArrayView(ERROR_PREFIX))) {
    in_error_ = true;
    error_bytes_ = piece;
    leading_.clear();
    return step;
  }
  if (settled_) {
    step.answer = answer_text(piece);
    return step;
  }
  leading_.append(piece);
  const QByteArrayView error_prefix(ERROR_PREFIX);
  if (leading_.startsWith(error_prefix)) {
    in_error_ = true;
    error_bytes_ = leading_;
    // Holding back covers a prefix split between pieces: "TRANS" yields nothing, then "CRIPTION:
    // hi\nok" gives the transcript "hi" and the answer "ok".
    leading_.clear();
  } else if (leading_.size() < error_prefix.size() && error_prefix.startsWith(leading_)) {
    // Could still become an error marker cut in two.
  } else if (leading_.startsWith(TRANSCRIPTION_PREFIX)) {
    const qsizetype line_end = leading_.indexOf('\n', TRANSCRIPTION_PREFIX.size());
    // The line stays held until its newline arrives, so the transcript comes out whole.
    if (line_end < 0) return step;
    settled_ = true;
    transcript_sent_ = true;
    // A newline byte never falls inside a UTF-8 character, so the line can be decoded by itself,
    // apart from the streaming decoder.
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
  if (in_error_) {
    step.error = error_so_far();
    return step;
  }
  // A transcription line that never got its newline still counts as the transcript; a mere
  // beginning of a prefix turns out to be answer text.
  if (!transcript_sent_ && !leading_.isEmpty()) {
    if (leading_.startsWith(TRANSCRIPTION_PREFIX)) {
      transcript_sent_ = true;
      step.transcript = decode_utf8_lossy(leading_.mid(TRANSCRIPTION_PREFIX.size())).trimmed();
    } else {
      step.answer = answer_text(leading_);
    }
    leading_.clear();
  }
  // Comes last because the held bytes decoded above may themselves end in a cut character.
  step.answer += decoder_.finish();
  return step;
}

QString SpeechReplySplitter::error_so_far() const { return decode_utf8_lossy(error_bytes_); }

SpeechReply split_speech_reply(const QList<QByteArray>& pieces) {
  SpeechReply reply;
  SpeechReplySplitter splitter;
  // Answer text adds up, so what came before an error is kept beside it.
  const auto take = [&reply](const SpeechReplySplitter::Step& step) {
    if (step.transcript) reply.transcript = step.transcript;
    reply.answer += step.answer;
    if (step.error) reply.error = step.error;
  };
  for (const QByteArray& piece : pieces) take(splitter.feed(piece));
  take(splitter.finish());
  return reply;
}

}  // namespace lumora
