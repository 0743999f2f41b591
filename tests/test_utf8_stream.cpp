/*
 * Checks that UTF-8 arriving in arbitrary pieces decodes to the same text as when it arrives
 * whole, and that malformed bytes vanish without taking valid neighbours along. A decoder carries
 * an unfinished character from one decode() call to the next, so pieces must be fed in order and
 * each independent stream gets its own decoder. finish() ends a stream and discards what is still
 * pending.
 */
#include "modules/service/utf8_stream.h"

#include <QTest>

using namespace lumora;

class TestUtf8Stream : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void every_cut_keeps_characters_whole();
  void one_byte_at_a_time();
  void invalid_bytes_dropped_data();
  void invalid_bytes_dropped();
  void incomplete_end_is_dropped_on_finish();
};

// Every way to cut the text into two and into three pieces decodes to the same text.
void TestUtf8Stream::every_cut_keeps_characters_whole() {
  const QString text = QStringLiteral("aé€😀b日本語 ✓");
  const QByteArray bytes = text.toUtf8();
  // Both bounds are inclusive, so empty pieces are covered too. The text has characters of one to
  // four bytes, so cuts fall at every position inside them.
  for (int i = 0; i <= bytes.size(); ++i) {
    for (int j = i; j <= bytes.size(); ++j) {
      Utf8StreamDecoder decoder;
      QString out = decoder.decode(bytes.left(i));
      out += decoder.decode(bytes.mid(i, j - i));
      out += decoder.decode(bytes.mid(j));
      QCOMPARE(out, text);
      QVERIFY(!decoder.has_pending());
    }
  }
}

void TestUtf8Stream::one_byte_at_a_time() {
  const QString text = QStringLiteral("Grüße, 🙂 and 中文");
  const QByteArray bytes = text.toUtf8();
  Utf8StreamDecoder decoder;
  QString out;
  QStringList pieces;
  for (char c : bytes) {
    // For the four-byte emoji, three calls return nothing and the fourth returns both surrogates
    // together.
    const QString piece = decoder.decode(QByteArray(1, c));
    if (!piece.isEmpty()) pieces.append(piece);
    out += piece;
  }
  QCOMPARE(out, text);
  // A character comes out whole: never half of a surrogate pair.
  for (const QString& p : pieces) QVERIFY(!p.back().isHighSurrogate());
}

void TestUtf8Stream::invalid_bytes_dropped_data() {
  QTest::addColumn<QList<QByteArray>>("pieces");
  QTest::addColumn<QString>("expected");
  // The literal is split because "b" would otherwise be read as another hex digit of the escape.
  QTest::newRow("stray 0xFF") << QList<QByteArray>{"a\xFF" "b"} << "ab";
  QTest::newRow("lone continuation") << QList<QByteArray>{"a\x80\xBF" "b"} << "ab";
  QTest::newRow("overlong") << QList<QByteArray>{"\xC0\x80" "x\xE0\x80\x80" "y"} << "xy";
  QTest::newRow("surrogate encoded") << QList<QByteArray>{"\xED\xA0\x80" "z"} << "z";
  QTest::newRow("above U+10FFFF") << QList<QByteArray>{"\xF4\x90\x80\x80" "!"} << "!";
  // The two pending bytes are dropped when "A" arrives instead of a continuation byte; the
  // complete sequence after it gives "€".
  QTest::newRow("cut sequence then ASCII") << QList<QByteArray>{"\xE2\x82", "A\xE2\x82\xAC"} << "A€";
  QTest::newRow("valid byte after cut survives") << QList<QByteArray>{"x\xC3", "(\xC3\xA9"} << "x(é";
}

void TestUtf8Stream::invalid_bytes_dropped() {
  QFETCH(QList<QByteArray>, pieces);
  QFETCH(QString, expected);
  Utf8StreamDecoder decoder;
  QString out;
  for (const QByteArray& p : pieces) out += decoder.decode(p);
  QCOMPARE(out, expected);
  // The one-shot function must agree with the decoder, however the input was cut.
  QByteArray joined;
  for (const QByteArray& p : pieces) joined += p;
  QCOMPARE(decode_utf8_lossy(joined), expected);
}

void TestUtf8Stream::incomplete_end_is_dropped_on_finish() {
  Utf8StreamDecoder decoder;
  QCOMPARE(decoder.decode("ok\xF0\x9F"), QStringLiteral("ok"));
  QVERIFY(decoder.has_pending());
  QCOMPARE(decoder.finish(), QString());
  QVERIFY(!decoder.has_pending());
  // Without finish(), these two bytes would have completed the emoji begun by F0 9F.
  QCOMPARE(decoder.decode("\x98\x80"), QString());  // the old start is gone
  QCOMPARE(decode_utf8_lossy("end\xE2\x82"), QStringLiteral("end"));
}

QTEST_GUILESS_MAIN(TestUtf8Stream)
#include "test_utf8_stream.moc"
