#pragma once
// Shared by the fuzz targets: a failed property prints what broke and aborts,
// so libFuzzer keeps the input that did it.
#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                        \
  do {                                                                                          \
    if (!(cond)) {                                                                              \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);          \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)

namespace lumora::fuzz {

inline QByteArray bytes_of(const uint8_t* data, size_t size) {
  return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// True when `part`'s bytes occur in `whole` in the same order (gaps allowed).
inline bool is_subsequence(const QByteArray& part, const QByteArray& whole) {
  qsizetype i = 0;
  for (const char c : whole) {
    if (i < part.size() && part.at(i) == c) ++i;
  }
  return i == part.size();
}

// No unpaired surrogate: the text can be written as UTF-8 and back unchanged.
inline bool is_well_formed(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate()) {
      if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate()) return false;
      ++i;
    } else if (c.isLowSurrogate()) {
      return false;
    }
  }
  return true;
}

}  // namespace lumora::fuzz
