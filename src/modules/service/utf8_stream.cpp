#include "modules/service/utf8_stream.h"

namespace lumora {

namespace {

struct Lead {
  int length;         // 0: never starts a character
  unsigned char low;  // range of the second byte
  unsigned char high;
};

Lead classify(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// Decodes data[0..size); returns where an incomplete final character starts
// (size when there is none).
qsizetype decode_into(const unsigned char* data, qsizetype size, QString& out) {
  qsizetype i = 0;
  while (i < size) {
    const unsigned char b = data[i];
    if (b < 0x80) {
      // Runs of ASCII are the common case.
      qsizetype j = i + 1;
      while (j < size && data[j] < 0x80) ++j;
      out.append(QLatin1String(reinterpret_cast<const char*>(data + i), j - i));
      i = j;
      continue;
    }
    const Lead lead = classify(b);
    if (lead.length == 0) {
      ++i;
      continue;
    }
    char32_t cp = b & (lead.length == 2 ? 0x1F : lead.length == 3 ? 0x0F : 0x07);
    qsizetype j = 1;
    bool valid = true;
    for (; j < lead.length; ++j) {
      if (i + j >= size) return i;  // cut off: wait for the next piece
      const unsigned char c = data[i + j];
      const unsigned char low = j == 1 ? lead.low : 0x80;
      const unsigned char high = j == 1 ? lead.high : 0xBF;
      if (c < low || c > high) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!valid) {
      // Drop the longest valid beginning; the offending byte is looked at again.
      i += j;
      continue;
    }
    if (cp > 0xFFFF) {
      const char16_t pair[2] = {QChar::highSurrogate(cp), QChar::lowSurrogate(cp)};
      out.append(reinterpret_cast<const QChar*>(pair), 2);
    } else {
      out.append(QChar(static_cast<char16_t>(cp)));
    }
    i += lead.length;
  }
  return size;
}

}  // namespace

QString Utf8StreamDecoder::decode(const QByteArray& piece) {
  QString out;
  if (pending_.isEmpty()) {
    const auto* data = reinterpret_cast<const unsigned char*>(piece.constData());
    out.reserve(piece.size());
    const qsizetype end = decode_into(data, piece.size(), out);
    if (end < piece.size()) pending_ = piece.mid(end);
    return out;
  }
  const QByteArray joined = pending_ + piece;
  pending_.clear();
  const auto* data = reinterpret_cast<const unsigned char*>(joined.constData());
  out.reserve(joined.size());
  const qsizetype end = decode_into(data, joined.size(), out);
  if (end < joined.size()) pending_ = joined.mid(end);
  return out;
}

QString Utf8StreamDecoder::finish() {
  pending_.clear();
  return QString();
}

QString decode_utf8_lossy(const QByteArray& bytes) {
  QString out;
  out.reserve(bytes.size());
  decode_into(reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size(), out);
  return out;
}

}  // namespace lumora
