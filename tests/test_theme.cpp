/*
 * Checks the palettes, the opacity and colour helpers and the application stylesheet built from
 * them. The sheet is tested in two ways: rules_of() cuts its text into rules that are compared by
 * position, and real widgets are painted with it and their pixels counted. Tests that build a
 * sheet first create a TempHome, because building one also writes arrow images under TEMP_PATH().
 * Tests that paint install the sheet on the whole application and take it off at the end, so that
 * later tests start from a plain look.
 */
#include "modules/core/directory_setup.h"
#include "modules/look/theme.h"
#include "support/temp_home.h"
#include "support/ui_probe.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace lumora;

// Pixmaps need a GUI platform; no real display is needed here.
static const bool offscreen_platform = qputenv("QT_QPA_PLATFORM", "offscreen");

namespace {

// One block of a stylesheet: the text before the brace and the declarations inside, both without
// surrounding blanks. A selector list with commas stays a single rule.
struct Rule {
  QString selector;
  QString body;
};

// Returns the rules in the order of the sheet. The tests address them by position, so adding or
// moving a rule in the sheet shifts the numbers used below.
QList<Rule> rules_of(const QString& sheet) {
  QList<Rule> out;
  // A run without braces, then a braced run without braces inside. This fits flat stylesheets
  // only, not nested blocks.
  static const QRegularExpression re(QStringLiteral(R"(([^{}]+)\{([^{}]*)\})"));
  auto it = re.globalMatch(sheet);
  while (it.hasNext()) {
    const auto m = it.next();
    out.push_back({m.captured(1).trimmed(), m.captured(2).trimmed()});
  }
  return out;
}

// Returns the alpha values in order of appearance, as text, so that the three decimals are
// compared exactly: "0.920" is not "0.92".
QStringList rgba_alphas(const QString& body) {
  QStringList alphas;
  // Expects a single blank after each comma, the spacing hex_to_rgba() writes.
  static const QRegularExpression re(QStringLiteral(R"(rgba\(\d+, \d+, \d+, ([0-9.]+)\))"));
  auto it = re.globalMatch(body);
  while (it.hasNext()) alphas << it.next().captured(1);
  return alphas;
}

}  // namespace

class TestTheme : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void palette_choice() {
    QCOMPARE(palette(QStringLiteral("dark")).bg, QStringLiteral("#1e2230"));
    // Only the exact text "dark" selects the dark palette. Another spelling or an empty name gives
    // the light one.
    QCOMPARE(palette(QStringLiteral("Dark")).bg, QStringLiteral("#f5f7fb"));
    QCOMPARE(palette(QString()).bg, QStringLiteral("#f5f7fb"));
    QCOMPARE(palette(QStringLiteral("light")).accent, QStringLiteral("#3a82a3"));
    // Code blocks stay dark in the light theme.
    QCOMPARE(palette(QStringLiteral("light")).code_bg, QStringLiteral("#1a1d27"));
    QCOMPARE(Palette::keys().size(), 17);
    QCOMPARE(PALETTE_DARK.value(QStringLiteral("warn")), QStringLiteral("#ebcb8b"));
    // An unknown name gives an empty text, not an error.
    QVERIFY(PALETTE_DARK.value(QStringLiteral("nope")).isEmpty());
    // A key that is listed but has no colour behind it would give an empty text and fail the
    // pattern, so this also ties keys() to value().
    for (const QString& key : Palette::keys()) {
      QVERIFY2(QRegularExpression(QStringLiteral("^#[0-9a-f]{6}$")).match(PALETTE_LIGHT.value(key)).hasMatch(),
               qPrintable(key));
    }
  }

  // The result lies between 0.3 and 1.0. Input that cannot be read as a number gives 1.0, fully
  // opaque, not the lower limit.
  void clamp_opacity_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<double>("expected");
    QTest::newRow("below") << QVariant(0.1) << 0.3;
    QTest::newRow("above int") << QVariant(2) << 1.0;
    QTest::newRow("inside") << QVariant(0.92) << 0.92;
    QTest::newRow("text") << QVariant(QStringLiteral("0.5")) << 0.5;
    QTest::newRow("text with blanks") << QVariant(QStringLiteral("  0.65 ")) << 0.65;
    QTest::newRow("not a number") << QVariant(QStringLiteral("abc")) << 1.0;
    QTest::newRow("null") << QVariant() << 1.0;
    // NaN needs a case of its own: its comparisons are false, so a plain clamp would pass it
    // through.
    QTest::newRow("nan") << QVariant(std::numeric_limits<double>::quiet_NaN()) << 1.0;
    // A list is not unpacked, even when its only element is a readable number.
    QTest::newRow("other type") << QVariant(QStringList{QStringLiteral("0.5")}) << 1.0;
  }
  void clamp_opacity() {
    QFETCH(QVariant, value);
    QFETCH(double, expected);
    QCOMPARE(clamp_ui_opacity(value), expected);
  }

  // The same rules for arguments passed directly as a number, a C string or a JSON value.
  void clamp_opacity_other_forms() {
    QCOMPARE(clamp_ui_opacity(0.1), 0.3);
    QCOMPARE(clamp_ui_opacity("0.5"), 0.5);
    QCOMPARE(clamp_ui_opacity(nlohmann::ordered_json("0.4")), 0.4);
    QCOMPARE(clamp_ui_opacity(nlohmann::ordered_json(nullptr)), 1.0);
    QCOMPARE(clamp_ui_opacity(nlohmann::ordered_json(true)), 1.0);
    // Zero is a valid number, so it is raised to the lower limit, unlike null, which gives 1.0.
    QCOMPARE(clamp_ui_opacity(nlohmann::ordered_json(0)), 0.3);
  }

  // A colour that cannot be read falls back to 30, 34, 48, which is #1e2230, the dark background.
  // The alpha is limited to 0 to 1 and written with three decimals.
  void hex_to_rgba_forms_data() {
    QTest::addColumn<QString>("color");
    QTest::addColumn<double>("alpha");
    QTest::addColumn<QString>("expected");
    QTest::newRow("dark bg") << "#1e2230" << 0.92 << "rgba(30, 34, 48, 0.920)";
    // Each digit is doubled: a, b, c become aa, bb, cc, which is 170, 187, 204.
    QTest::newRow("short form") << "#abc" << 0.5 << "rgba(170, 187, 204, 0.500)";
    QTest::newRow("empty") << "" << 1.0 << "rgba(30, 34, 48, 1.000)";
    QTest::newRow("alpha above one") << "#ffffff" << 1.2 << "rgba(255, 255, 255, 1.000)";
    QTest::newRow("alpha below zero") << "#000000" << -0.5 << "rgba(0, 0, 0, 0.000)";
    QTest::newRow("no hash, capitals") << "FF8000" << 0.25 << "rgba(255, 128, 0, 0.250)";
    QTest::newRow("several hashes") << "##102030" << 1.0 << "rgba(16, 32, 48, 1.000)";
    // Only the first six digits count: 11, 22, 33 give 17, 34, 51, and the trailing 44 is not
    // taken as alpha.
    QTest::newRow("eight digits") << "#11223344" << 1.0 << "rgba(17, 34, 51, 1.000)";
    // The last pair may be a single digit: 11, 22, 3 give 17, 34, 3.
    QTest::newRow("short last pair") << "#11223" << 1.0 << "rgba(17, 34, 3, 1.000)";
    // With no digit left for blue the whole colour falls back, not just the blue part.
    QTest::newRow("missing blue") << "#1122" << 1.0 << "rgba(30, 34, 48, 1.000)";
    // The fallback replaces the colour only; the alpha passed in is kept.
    QTest::newRow("not hex") << "#zz2233" << 0.3 << "rgba(30, 34, 48, 0.300)";
    QTest::newRow("rounding") << "#000000" << 0.9996 << "rgba(0, 0, 0, 1.000)";
  }
  void hex_to_rgba_forms() {
    QFETCH(QString, color);
    QFETCH(double, alpha);
    QFETCH(QString, expected);
    QCOMPARE(hex_to_rgba(color, alpha), expected);
  }

  // The order is part of the contract: between rules of equal specificity Qt lets the later one
  // win, so a moved rule can change the look without any change to its text.
  void stylesheet_rules_in_order() {
    test::TempHome home;
    const QList<Rule> rules = rules_of(app_stylesheet(QStringLiteral("dark"), 0.92));
    const QStringList selectors{
        "QWidget",
        "QDialog",
        "QWidget#main_surface",
        "QFrame#card",
        "QLabel",
        "QLabel#title",
        "QLabel#subtitle",
        "QLineEdit, QPlainTextEdit, QTextEdit",
        "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus",
        "QPushButton",
        "QPushButton:hover",
        "QPushButton:pressed",
        "QPushButton#primary",
        "QPushButton#primary:hover",
        "QPushButton#primary:pressed",
        "QPushButton#danger",
        "QPushButton#ghost",
        "QPushButton#icon",
        "QPushButton#icon:hover",
        "QToolButton",
        "QToolButton:hover",
        "QScrollArea",
        "QScrollArea > QWidget > QWidget",
        "QAbstractScrollArea",
        "QScrollBar:vertical",
        "QScrollBar::handle:vertical",
        "QScrollBar::handle:vertical:hover",
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical",
        "QTabWidget::pane",
        "QTabBar::tab",
        "QTabBar::tab:selected",
        "QComboBox",
        "QComboBox:hover",
        "QComboBox:focus, QComboBox:on",
        "QComboBox::drop-down",
        "QComboBox::down-arrow",
        "QComboBox::down-arrow:on",
        "QComboBox QAbstractItemView",
        "QComboBox QAbstractItemView::item",
        "QComboBox QAbstractItemView::item:hover",
        "QComboBox QAbstractItemView::item:selected",
        "QCheckBox",
        "QCheckBox::indicator",
        "QCheckBox::indicator:hover",
        "QCheckBox::indicator:checked",
        "QCheckBox::indicator:disabled",
        "QScrollBar:horizontal",
        "QScrollBar::handle:horizontal",
        "QScrollBar::handle:horizontal:hover",
        "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal",
        "QStatusBar",
        "QMenu",
        "QMenu::item",
        "QMenu::item:selected",
        "QToolTip",
        "QPushButton:focus",
        "QPushButton#ghost:focus, QPushButton#icon:focus",
        "QPushButton#primary:focus, QPushButton#danger:focus",
        "QToolButton:focus",
        "QCheckBox:focus",
    };
    // Checked before the loop, which uses one index for both lists.
    QCOMPARE(rules.size(), 60);
    for (int i = 0; i < rules.size(); ++i) QCOMPARE(rules[i].selector, selectors[i]);
    // No global background: a plain QWidget rule would paint over the translucent surface.
    QVERIFY(!rules[0].body.contains(QStringLiteral("background")));
    // The preferred families are named whether or not they are installed.
    QVERIFY2(rules[0].body.contains(QStringLiteral(
                 "font-family: \"Inter\", \"Segoe UI\", \"SF Pro Text\", \"Helvetica Neue\", sans-serif;")),
             qPrintable(rules[0].body));
    // Dialogs get the plain colour without alpha, although the sheet was built with opacity 0.92.
    QCOMPARE(rules[1].body, QStringLiteral("background-color: #1e2230;"));
  }

  // Which rules carry the interface opacity, and at what value.
  void stylesheet_opacity_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<double>("alpha");
    QTest::addColumn<QString>("fill");
    QTest::addColumn<QString>("border");
    // The fill is the clamped opacity and the border is 0.1 above it, at most 1: 0.92 + 0.1 is
    // 1.02, which becomes 1.000.
    QTest::newRow("dark 0.92") << "dark" << 0.92 << "0.920"
                               << "1.000";
    QTest::newRow("light 0.95, border capped") << "light" << 0.95 << "0.950"
                                               << "1.000";
    // Clamping comes before the addition: 0.1 becomes 0.3, and the border 0.4. Adding first would
    // give a border of 0.3.
    QTest::newRow("0.1 clamps to 0.3") << "dark" << 0.1 << "0.300"
                                       << "0.400";
    QTest::newRow("0.5") << "light" << 0.5 << "0.500"
                         << "0.600";
  }
  void stylesheet_opacity() {
    QFETCH(QString, theme);
    QFETCH(double, alpha);
    QFETCH(QString, fill);
    QFETCH(QString, border);
    test::TempHome home;
    const QList<Rule> rules = rules_of(app_stylesheet(theme, alpha));
    QCOMPARE(rules.size(), 60);
    // Rule numbers counted from 1: the main surface, the push button rules from 10 to 16, and the
    // combo box with its focus state.
    const QSet<int> translucent{3, 10, 11, 12, 13, 14, 15, 16, 32, 34};
    for (int n = 1; n <= rules.size(); ++n) {
      const QStringList alphas = rgba_alphas(rules[n - 1].body);
      // Works in both directions: a listed rule must contain an rgba colour and an unlisted one
      // must not.
      QVERIFY2(translucent.contains(n) == !alphas.isEmpty(), qPrintable(QString::number(n)));
      if (alphas.isEmpty()) continue;
      if (n == 10 || n == 32) {
        // Fill first, border second.
        QCOMPARE(alphas.size(), 2);
        QCOMPARE(alphas[0], fill);
        QCOMPARE(alphas[1], border);
      } else {
        // Rule 11, the button's hover state, is filled at the border's opacity; the remaining ones
        // use the plain fill value.
        for (const QString& a : alphas) QCOMPARE(a, n == 11 ? border : fill);
      }
    }
    const Palette& p = palette(theme);
    // Indexes count from 0 here, so rules[2] is rule 3, the main surface. The checks above looked
    // at alpha alone; these also tie the colours to the palette.
    QVERIFY(rules[2].body.contains(hex_to_rgba(p.bg, clamp_ui_opacity(alpha))));
    QVERIFY(rules[10].body.contains(hex_to_rgba(p.border, std::min(1.0, clamp_ui_opacity(alpha) + 0.1))));
    QVERIFY(rules[12].body.contains(QStringLiteral("color: %1;").arg(p.bg)));
  }

  void stylesheet_chevrons() {
    test::TempHome home;
    const QString sheet = app_stylesheet(QStringLiteral("dark"), 1.0);
    // The file name carries the arrow's colour, so images for different colours can lie side by
    // side.
    const QString muted = QDir(TEMP_PATH()).filePath(QStringLiteral("qss_chevron_down_9aa3b8_14.png"));
    const QString accent = QDir(TEMP_PATH()).filePath(QStringLiteral("qss_chevron_down_88c0d0_14.png"));
    QVERIFY(QFileInfo::exists(muted));
    QVERIFY(QFileInfo::exists(accent));
    const QList<Rule> rules = rules_of(sheet);
    // The arrow rule sets the size as well. The :on rule below swaps the image only.
    QCOMPARE(rules[35].body, QStringLiteral("image: url(%1); width: 12px; height: 12px;").arg(muted));
    QCOMPARE(rules[36].body, QStringLiteral("image: url(%1);").arg(accent));
    // Switching theme adds the other theme's images and leaves these in place.
    app_stylesheet(QStringLiteral("light"), 1.0);
    // A sheet built earlier refers to its images by path, so they must survive the building of
    // another one.
    QVERIFY(QFileInfo::exists(muted));
    QVERIFY(QFileInfo::exists(QDir(TEMP_PATH()).filePath(QStringLiteral("qss_chevron_down_3a82a3_14.png"))));
  }

  // A checked box reads as checked in both themes: it fills with the accent
  // colour and its check mark stands out from that fill.
  void check_box_shows_its_state_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  void check_box_shows_its_state() {
    QFETCH(QString, theme);
    test::TempHome home;
    qApp->setStyleSheet(app_stylesheet(theme, 1.0));
    const Palette& p = palette(theme);
    // Allows a difference of less than 24 per channel, since painted edges blend with their
    // surroundings.
    const auto near = [](QRgb px, const QColor& c) {
      return std::abs(qRed(px) - c.red()) < 24 && std::abs(qGreen(px) - c.green()) < 24 &&
             std::abs(qBlue(px) - c.blue()) < 24;
    };
    // The pixels of `image` near `colour`, and the rectangle they span.
    const auto find = [&near](const QImage& image, const QColor& colour, const QRect& within, QRect* span) {
      // Returns the number of matching pixels and, if span is given, widens it to enclose them. A
      // null span means counting only.
      int n = 0;
      // The bounds are inclusive: QRect's bottom() and right() are the last row and column inside
      // it.
      for (int y = within.top(); y <= within.bottom(); ++y) {
        for (int x = within.left(); x <= within.right(); ++x) {
          if (!near(image.pixel(x, y), colour)) continue;
          ++n;
          // Uniting with a null rectangle gives the other one, so a default QRect is a valid
          // start.
          if (span) *span |= QRect(x, y, 1, 1);
        }
      }
      return n;
    };
    QCheckBox box(QStringLiteral("Keep window always on top"));
    // grab() paints the widget without showing it. The conversion gives a plain opaque format to
    // read pixels from.
    const QImage off = box.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The accent must be absent while the box is unchecked, or finding it later would prove
    // nothing.
    QCOMPARE(find(off, QColor(p.accent), off.rect(), nullptr), 0);
    box.setChecked(true);
    const QImage on = box.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QRect fill;
    QVERIFY(find(on, QColor(p.accent), on.rect(), &fill) > 60);
    // The rectangle spans every accent pixel in the image, so accent colour in the label would
    // stretch it past 20.
    QVERIFY2(fill.width() <= 20 && fill.height() <= 20, "only the box is filled");
    // The mark: pixels of the box nearer the background colour than the fill.
    int mark = 0;
    for (int y = fill.top(); y <= fill.bottom(); ++y) {
      for (int x = fill.left(); x <= fill.right(); ++x) {
        // The comparison adds 1 for a pixel closer to the background colour than to the accent,
        // and 0 otherwise.
        mark += test::color_distance(on.pixel(x, y), QColor(p.bg)) <
                test::color_distance(on.pixel(x, y), QColor(p.accent));
      }
    }
    QVERIFY2(mark >= 8, qPrintable(QString::number(mark)));
    // The sheet belongs to the application, not to the box, so it would stay in force for the
    // tests that follow.
    qApp->setStyleSheet(QString());
  }

  // Scroll bars in the dark theme: a handle that shows, in the border colour,
  // and no light trough (across a dark code block, say).
  void scroll_bars_in_the_dark_theme_data() {
    QTest::addColumn<Qt::Orientation>("orientation");
    QTest::newRow("vertical") << Qt::Vertical;
    QTest::newRow("horizontal") << Qt::Horizontal;
  }
  void scroll_bars_in_the_dark_theme() {
    QFETCH(Qt::Orientation, orientation);
    test::TempHome home;
    qApp->setStyleSheet(app_stylesheet(QStringLiteral("dark"), 1.0));
    const Palette& p = palette(QStringLiteral("dark"));
    // Declared before its child, so the text widget is destroyed first and the holder does not
    // delete it again.
    QWidget holder;
    // Gives the bars a dark ground, since the application sheet sets no background for plain
    // widgets.
    holder.setStyleSheet(QStringLiteral("background-color: %1;").arg(p.bg));
    QPlainTextEdit text(&holder);
    // Without wrapping, the lines of 400 characters run past the 300 px width, and the 200 lines
    // run past the height. Both bars therefore have something to scroll.
    text.setLineWrapMode(QPlainTextEdit::NoWrap);
    text.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text.setPlainText((QString(400, QLatin1Char('x')) + QLatin1Char('\n')).repeated(200));
    text.resize(300, 200);
    holder.resize(300, 200);
    holder.show();
    QVERIFY(QTest::qWaitForWindowExposed(&holder));
    QScrollBar* bar = orientation == Qt::Vertical ? text.verticalScrollBar() : text.horizontalScrollBar();
    // The thickness is the width of a vertical bar but the height of a horizontal one.
    QCOMPARE(orientation == Qt::Vertical ? bar->width() : bar->height(), 8);
    const QImage image = bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QVERIFY(!image.isNull());
    const QColor handle(p.border);
    int light = 0;
    for (int y = 0; y < image.height(); ++y) {
      // Adds 1 for each pixel whose grey value is above 160; a single one fails the test.
      for (int x = 0; x < image.width(); ++x) light += qGray(image.pixel(x, y)) > 160;
    }
    const int handle_pixels = test::count_near(image, handle, 12, image.rect());
    QCOMPARE(light, 0);
    // At least the handle's 30 px of length, the bar's 8 px across, less its rounded ends.
    QVERIFY2(handle_pixels >= 150, qPrintable(QString::number(handle_pixels)));
    qApp->setStyleSheet(QString());
  }
};

// The QApplication is created in the main function this defines. The static above sets the
// platform variable before that, which matters because Qt reads it when the application object is
// constructed.
QTEST_MAIN(TestTheme)
#include "test_theme.moc"
