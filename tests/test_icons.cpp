/*
 * Renders icons by name and judges them by their pixels: ink_of() reduces an image to its most
 * opaque colour and a count of painted pixels, which the tests hold against the requested tint.
 * Functions ending in _data fill the table from which the test of the same name fetches one row
 * per run. The cache is observed from outside, through QIcon::cacheKey(), and the PNG writer
 * through the files it leaves below TEMP_PATH(). Tests that write such files set up a
 * test::TempHome first.
 */
#include "modules/core/directory_setup.h"
#include "modules/look/icons.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QtTest>

using namespace lumora;

// Pixmaps need a GUI platform; no real display is needed here.
static const bool offscreen_platform = qputenv("QT_QPA_PLATFORM", "offscreen");

namespace {

// The colour of the most opaque pixel, and how many pixels are painted at all.
struct Ink {
  QColor strongest;
  int painted = 0;
};

Ink ink_of(const QImage& image) {
  Ink ink;
  // Starting below zero lets a fully transparent image still yield the colour of its first pixel.
  // Only an image without pixels leaves the colour invalid.
  int best = -1;
  const QImage img = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.alpha() > 0) ++ink.painted;
      // The comparison is strict, so among equally opaque pixels the first in reading order wins.
      if (c.alpha() > best) {
        best = c.alpha();
        ink.strongest = c;
      }
    }
  }
  return ink;
}

}  // namespace

class TestIcons : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void every_icon_in_its_tint_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");
    const QStringList expected{"mic",   "mic_off", "camera", "paperclip", "send",  "settings", "file_text",
                               "eye",   "eye_off", "power",  "x",         "minus", "play",     "stop",
                               "image", "plus",    "edit",   "refresh",   "copy",  "check",    "chevron_down"};
    // The order counts as well as the names. On a mismatch QCOMPARE leaves the function, so no
    // rows are added.
    QCOMPARE(icon_names(), expected);
    for (const QString& name : expected) {
      // 21 names in two sizes give 42 rows, labelled like "mic@14".
      for (int size : {14, 18}) QTest::newRow(qPrintable(QStringLiteral("%1@%2").arg(name).arg(size))) << name << size;
    }
  }
  void every_icon_in_its_tint() {
    QFETCH(QString, name);
    QFETCH(int, size);
    const QIcon ic = icon(name, QStringLiteral("#ff8000"), size);
    QVERIFY(!ic.isNull());
    // The ratio is given explicitly so that pixels equal logical units whatever the screen
    // reports.
    const QPixmap pm = ic.pixmap(QSize(size, size), 1.0);
    QCOMPARE(pm.size(), QSize(size, size));
    const Ink ink = ink_of(pm.toImage());
    // At 14 pixels this asks for at least 15 painted ones, more than a single full row could
    // supply.
    QVERIFY2(ink.painted > size, qPrintable(QString::number(ink.painted)));
    // The strongest stroke pixels carry the tint itself (a 1-unit-wide bar on a
    // half-pixel boundary, like "minus", never covers a pixel fully).
    QVERIFY(ink.strongest.alpha() >= 100);
    // #ff8000 is 255, 128, 0. The tolerance of 3 leaves room for rounding in premultiplied
    // storage, where one step at alpha 100 is worth 255 / 100 = 2.55.
    QVERIFY(qAbs(ink.strongest.red() - 255) <= 3);
    QVERIFY(qAbs(ink.strongest.green() - 128) <= 3);
    QVERIFY(ink.strongest.blue() <= 3);
    // Corners stay clear: the drawing is scaled into the frame, not clipped.
    const QImage img = pm.toImage();
    QCOMPARE(qAlpha(img.pixel(0, size - 1)) + qAlpha(img.pixel(size - 1, size - 1)) < 2 * 255, true);
    // A high-density drawing exists beside the exact one.
    const QPixmap dense = ic.pixmap(QSize(size, size), 2.0);
    // At size 14 the pixmap holds 28 by 28 pixels and, with a ratio of 2, still covers 14 logical
    // units.
    QCOMPARE(dense.size(), QSize(2 * size, 2 * size));
    QCOMPARE(dense.devicePixelRatio(), 2.0);
  }

  // Buttons that are switched off show the icon in the disabled look Qt
  // derives from it, at the same size.
  void disabled_look_is_derived() {
    const QIcon ic = icon(QStringLiteral("copy"), QStringLiteral("#ff8000"), 18);
    const QImage normal = ic.pixmap(QSize(18, 18), 1.0, QIcon::Normal).toImage();
    const QImage disabled = ic.pixmap(QSize(18, 18), 1.0, QIcon::Disabled).toImage();
    QCOMPARE(disabled.size(), QSize(18, 18));
    QVERIFY(ink_of(disabled).painted > 18);
    // Both sides are brought to one format first, because QImage also calls images unequal when
    // only their formats differ.
    QVERIFY(disabled.convertToFormat(QImage::Format_ARGB32) != normal.convertToFormat(QImage::Format_ARGB32));
  }

  void svg_colour_forms() {
    // Any colour text SVG accepts is passed through unchanged.
    const Ink named = ink_of(icon(QStringLiteral("stop"), QStringLiteral("blue"), 18).pixmap(18, 18).toImage());
    QCOMPARE(named.strongest.blue(), 255);
    QCOMPARE(named.strongest.red(), 0);
    QVERIFY(icon_svg(QStringLiteral("x")).contains(QStringLiteral("viewBox=\"0 0 24 24\"")));
  }

  void unknown_names() {
    QVERIFY(icon(QStringLiteral("nope")).isNull());
    QVERIFY(icon(QString()).isNull());
    test::TempHome home;
    const QString path = write_icon_png(QStringLiteral("nope"), QStringLiteral("#ffffff"), 14);
    QVERIFY(path.endsWith(QStringLiteral("/qss_nope_ffffff_14.png")));
    QVERIFY(!QFileInfo::exists(path));
  }

  void cache_returns_same_icon() {
    const QIcon a = icon(QStringLiteral("copy"), QStringLiteral("#cdd2dc"), 16);
    const QIcon b = icon(QStringLiteral("copy"), QStringLiteral("#cdd2dc"), 16);
    QCOMPARE(a.cacheKey(), b.cacheKey());
    // The size is part of the cache key, so 17 must not find the drawing made for 16.
    QVERIFY(icon(QStringLiteral("copy"), QStringLiteral("#cdd2dc"), 17).cacheKey() != a.cacheKey());
    // Pushing 128 other entries through evicts the first one.
    for (int i = 0; i < 128; ++i) icon(QStringLiteral("plus"), QStringLiteral("#000000"), 20 + i);
    // The loop used sizes 20 to 147, which are 128 distinct keys. A redrawn QIcon gets a new
    // cacheKey(), so a changed key shows that the entry had to be built again.
    QVERIFY(icon(QStringLiteral("copy"), QStringLiteral("#cdd2dc"), 16).cacheKey() != a.cacheKey());
  }

  void png_names_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("color");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("file");
    QTest::newRow("close") << "x"
                           << "#cdd2dc" << 14 << "qss_x_cdd2dc_14.png";
    QTest::newRow("accent chevron") << "chevron_down"
                                    << "#88c0d0" << 14 << "qss_chevron_down_88c0d0_14.png";
    QTest::newRow("empty colour") << "x"
                                  << "" << 14 << "qss_x_default_14.png";
    // Hashes are stripped before the colour enters the file name; when nothing remains, "default"
    // takes its place.
    QTest::newRow("only hashes") << "x"
                                 << "##" << 12 << "qss_x_default_12.png";
    QTest::newRow("named colour") << "check"
                                  << "red" << 20 << "qss_check_red_20.png";
  }
  void png_names() {
    QFETCH(QString, name);
    QFETCH(QString, color);
    QFETCH(int, size);
    QFETCH(QString, file);
    test::TempHome home;
    const QString path = write_icon_png(name, color, size);
    QCOMPARE(path, QDir(TEMP_PATH()).absoluteFilePath(file));
    QVERIFY(!path.contains(QLatin1Char('\\')));
    QImage img(path);
    QCOMPARE(img.size(), QSize(size, size));
    // remove() changes the fetched copy, which is no longer needed by now. For "" and "##" nothing
    // remains, and those rows check only the image size.
    if (!color.remove(QLatin1Char('#')).isEmpty()) QVERIFY(ink_of(img).painted > 0);
  }

  void png_reused_as_it_is() {
    test::TempHome home;
    const QString path = QDir(TEMP_PATH()).filePath(QStringLiteral("qss_x_cdd2dc_14.png"));
    // The content is deliberately not an image: if the writer drew the file again, these bytes
    // would be lost.
    QVERIFY(test::write_file(path, "drawn elsewhere"));
    QCOMPARE(write_icon_png(QStringLiteral("x"), QStringLiteral("#cdd2dc"), 14), path);
    QCOMPARE(test::read_file(path), QByteArray("drawn elsewhere"));
  }
};

QTEST_MAIN(TestIcons)
#include "test_icons.moc"
