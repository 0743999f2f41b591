/*
 * Checks the control bar from outside: the tests click its public buttons or call its setters,
 * then read back button text, style sheet, signals and window geometry. Each test builds its own
 * bar after a `TempHome`, so no state passes from one test to the next. Resizing and moving may
 * settle later in the event loop, so those checks poll with the QTRY macros, while clicks and
 * signal counts are compared at once.
 */
#include "modules/window/control_bar.h"
#include "support/temp_home.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest>

using namespace lumora;

class ControlBarTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The expected numbers fit 235 times the alpha, with the alpha held between 0.4 and 1.0: 0.3
  // counts as 0.4 and gives 94, 0.92 gives 216.2 and so 216, and 1.7 counts as 1.0 and gives 235.
  void card_alpha_data() {
    QTest::addColumn<double>("ui_alpha");
    QTest::addColumn<int>("expected");
    QTest::newRow("below the floor") << 0.3 << 94;
    QTest::newRow("default") << 0.92 << 216;
    QTest::newRow("opaque") << 1.0 << 235;
    QTest::newRow("above one") << 1.7 << 235;
    QTest::newRow("half to even") << 0.5 << 118;  // 117.5 rounds to 118
  }

  void card_alpha() {
    QFETCH(double, ui_alpha);
    QFETCH(int, expected);
    test::TempHome home;
    ControlBar bar(nullptr, ui_alpha);
    QVERIFY(bar.card_style().contains(QStringLiteral("rgba(20,24,38,%1)").arg(expected)));
    // The getter returns the value as given, 0.3 or 1.7 included; only the colour in the style
    // uses the limited one.
    QCOMPARE(bar.ui_alpha(), ui_alpha);
    bar.set_ui_alpha(1.0);
    QVERIFY(bar.card_style().contains("rgba(20,24,38,235)"));
  }

  void listen_button_toggles_and_emits() {
    test::TempHome home;
    ControlBar bar;
    QSignalSpy toggled(&bar, &ControlBar::record_toggled);
    QTest::mouseClick(bar.btn_record, Qt::LeftButton);
    QCOMPARE(bar.btn_record->text(), QString("  Listening…"));
    QCOMPARE(bar.btn_record->property("recording").toBool(), true);
    QTest::mouseClick(bar.btn_record, Qt::LeftButton);
    QCOMPARE(toggled.size(), 2);
    QCOMPARE(toggled[0][0].toBool(), true);
    QCOMPARE(toggled[1][0].toBool(), false);
    QCOMPARE(bar.btn_record->text(), QString("  Listen"));

    bar.set_recording(true);
    QCOMPARE(toggled.size(), 2);  // the look changes, nothing is emitted
    QVERIFY(bar.recording());
    QCOMPARE(bar.btn_record->text(), QString("  Listening…"));
  }

  void icon_buttons_emit_their_signals() {
    test::TempHome home;
    ControlBar bar;
    QSignalSpy hide(&bar, &ControlBar::visibility_toggled);
    QSignalSpy notes(&bar, &ControlBar::notes_requested);
    QSignalSpy past(&bar, &ControlBar::past_sessions_requested);
    QSignalSpy settings(&bar, &ControlBar::settings_requested);
    QSignalSpy end(&bar, &ControlBar::end_session_requested);
    QSignalSpy quit(&bar, &ControlBar::quit_requested);
    for (QToolButton* b : {bar.btn_hide, bar.btn_notes, bar.btn_past_sessions, bar.btn_settings, bar.btn_end,
                           bar.btn_quit}) {
      QTest::mouseClick(b, Qt::LeftButton);
    }
    // Counted after all six clicks, so a button that also raised another's signal would leave a 2
    // here.
    for (QSignalSpy* s : {&hide, &notes, &past, &settings, &end, &quit}) QCOMPARE(s->size(), 1);
    QCOMPARE(bar.btn_quit->toolTip(), QString("Quit"));
    QCOMPARE(bar.btn_hide->size(), QSize(34, 30));
  }

  void the_bar_fits_what_it_shows() {
    test::TempHome home;
    ControlBar bar;
    bar.btn_end->hide();
    bar.move(100, 100);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    const QRect idle = bar.geometry();
    bar.set_recording(true);
    QTRY_VERIFY(bar.width() > idle.width());
    bar.set_recording(false);
    // The whole geometry is compared, so the bar must return to its old position as well as its
    // old width.
    QTRY_COMPARE(bar.geometry(), idle);
    bar.btn_end->show();
    QTRY_COMPARE(bar.width(), idle.width() + bar.btn_end->width() + 4);
    bar.btn_end->hide();
    QTRY_COMPARE(bar.geometry(), idle);
  }

  void dragging_the_card_moves_the_bar() {
    test::TempHome home;
    ControlBar bar;
    bar.move(100, 100);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    const QPoint start = bar.pos();
    // Press in the card's left margin, where no button is.
    const QPoint grip(3, bar.height() / 2);
    QTest::mousePress(&bar, Qt::LeftButton, {}, grip);
    // Built by hand so that the event carries the left button as held and a global position 40
    // right and 25 down of the grip.
    QMouseEvent move(QEvent::MouseMove, QPointF(grip + QPoint(40, 25)), bar.mapToGlobal(QPointF(grip + QPoint(40, 25))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&bar, &move);
    QTRY_COMPARE(bar.pos(), start + QPoint(40, 25));
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, grip + QPoint(40, 25));
    const QPoint after = bar.pos();
    // This move still claims the left button is down, so only the release before it can keep the
    // bar in place.
    QMouseEvent again(QEvent::MouseMove, QPointF(grip), bar.mapToGlobal(QPointF(grip + QPoint(80, 80))), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&bar, &again);
    QCOMPARE(bar.pos(), after);
  }
};

QTEST_MAIN(ControlBarTest)
#include "test_control_bar.moc"
