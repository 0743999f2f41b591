#pragma once

#include "modules/service/utf8_stream.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace lumora {

// Splits the reply to a speech segment, piece by piece, into its transcription
// line and the answer after it. Holds no resources and does no I/O, so the
// segment threads and the tests drive the same rules.
class SpeechReplySplitter {
 public:
  // What one piece (or the end) gives; the transcript comes before the answer.
  struct Step {
    std::optional<QString> error;       // the reply was an error; given by finish()
    std::optional<QString> transcript;  // the transcription line, once complete
    QString answer;                     // answer text ready to show, possibly empty
  };

  Step feed(const QByteArray& piece);
  // The reply ended: whatever the first line still held back comes out, or the
  // error with everything that followed its marker.
  Step finish();
  // An error marker was seen; the rest of the reply only adds to its text.
  bool in_error() const { return in_error_; }
  // The error text gathered so far, for a reply that breaks off.
  QString error_so_far() const;

 private:
  QString answer_text(const QByteArray& bytes) { return decoder_.decode(bytes); }

  Utf8StreamDecoder decoder_;
  QByteArray leading_;
  bool settled_ = false;
  bool transcript_sent_ = false;
  bool in_error_ = false;
  QByteArray error_bytes_;
};

// A whole reply split at once: the transcript (if any), the answer as it would
// be shown, and the error that ended it (if any).
struct SpeechReply {
  std::optional<QString> transcript;
  QString answer;
  std::optional<QString> error;
};
SpeechReply split_speech_reply(const QList<QByteArray>& pieces);

}  // namespace lumora
