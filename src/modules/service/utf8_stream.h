#pragma once

#include <QByteArray>
#include <QString>

namespace lumora {

// Decodes a UTF-8 byte stream that arrives in pieces cut anywhere. A multi-byte
// character split between two pieces is held back and comes out whole with the
// next piece; bytes that can never form a valid character are dropped.
// (QStringDecoder reused across pieces loses a valid byte after an incomplete
// sequence, so it is not used here.)
class Utf8StreamDecoder {
 public:
  QString decode(const QByteArray& piece);
  // Ends the stream: an incomplete character still held back is dropped.
  QString finish();
  bool has_pending() const { return !pending_.isEmpty(); }

 private:
  QByteArray pending_;
};

// Decodes one complete byte string, dropping invalid bytes.
QString decode_utf8_lossy(const QByteArray& bytes);

}  // namespace lumora
