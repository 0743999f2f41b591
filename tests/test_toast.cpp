/*
 * Checks a ToastManager against a bare parent widget: the look, kind, timer and position a toast
 * gets, and how the stack closes up when one leaves. Tests take frames from toasts.toasts(), which
 * lists the oldest first, then search a frame's children for its label, close button or timer.
 * Every test builds its own parent and manager, so no toast carries over. Removal has two stages:
 * a frame leaves the list first and is destroyed on a later turn of the event loop, which is why
 * removed frames are watched through QPointer.
 */
#include "modules/look/toast.h"

#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QToolButton>
#include <QtTest>

using namespace lumora;

// This initialiser runs before main(), and so before QTEST_MAIN creates the application, which is
// when Qt picks its platform plugin. Set any later, the variable would have no effect.
static const bool offscreen_platform = qputenv("QT_QPA_PLATFORM", "offscreen");

namespace {

QTimer* timer_of(QFrame* toast) { return toast->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly); }

// Counts by visibility, so a dismissed frame that is hidden but not yet destroyed is left out. The
// parent must be shown, because isVisible() is false for children of a hidden window.
int live_toast_widgets(QWidget* parent) {
  int n = 0;
  for (QFrame* f : parent->findChildren<QFrame*>(QStringLiteral("toast"))) n += f->isVisible() ? 1 : 0;
  return n;
}

}  // namespace

class TestToast : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void kinds_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("shown_as");
    QTest::addColumn<QStringList>("colors");
    QTest::newRow("info") << "info"
                          << "info" << QStringList{"#3b4256", "#e5e9f0", "#88c0d0"};
    QTest::newRow("success") << "success"
                             << "success" << QStringList{"#2f4838", "#e5e9f0", "#a3be8c"};
    QTest::newRow("warning") << "warning"
                             << "warning" << QStringList{"#5a4a2c", "#fff5d6", "#ebcb8b"};
    QTest::newRow("error") << "error"
                           << "error" << QStringList{"#5a3036", "#fff0f0", "#bf616a"};
    QTest::newRow("unknown") << "fatal"
                             << "info" << QStringList{"#3b4256", "#e5e9f0", "#88c0d0"};
    // Kinds are matched with their case: "Error" is as unknown as "fatal" and falls back to info,
    // colours included.
    QTest::newRow("capitals") << "Error"
                              << "info" << QStringList{"#3b4256", "#e5e9f0", "#88c0d0"};
  }
  void kinds() {
    QFETCH(QString, kind);
    QFETCH(QString, shown_as);
    QFETCH(QStringList, colors);
    QWidget parent;
    parent.resize(600, 400);
    parent.show();
    ToastManager toasts(&parent);
    toasts.show(QStringLiteral("Saved <b>notes</b>"), kind);
    QCOMPARE(toasts.toasts().size(), 1);
    QFrame* t = toasts.toasts().first();
    QCOMPARE(t->property("kind").toString(), shown_as);
    const QString sheet = t->styleSheet();
    QVERIFY(sheet.contains(QStringLiteral("background-color: %1;").arg(colors[0])));
    // "background-color: X;" contains "color: X;" too, so this check means something only because
    // background and text colours differ in every row.
    QVERIFY(sheet.contains(QStringLiteral("color: %1;").arg(colors[1])));
    QVERIFY(sheet.contains(QStringLiteral("border-left: 3px solid %1;").arg(colors[2])));
    QCOMPARE(t->width(), ToastManager::WIDTH);
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(t->graphicsEffect());
    QVERIFY(shadow);
    QCOMPARE(shadow->blurRadius(), 28.0);
    QCOMPARE(shadow->color(), QColor(0, 0, 0, 160));
    QCOMPARE(shadow->offset(), QPointF(0, 6));
    auto* label = t->findChild<QLabel*>();
    QCOMPARE(label->text(), QStringLiteral("Saved <b>notes</b>"));
    // With AutoText, QLabel itself decides whether the text is markup; text() still returns the
    // source string, tags included.
    QCOMPARE(label->textFormat(), Qt::AutoText);
    QVERIFY(label->wordWrap());
  }

  void helpers_choose_their_kind() {
    QWidget parent;
    ToastManager toasts(&parent);
    toasts.info(QStringLiteral("a"));
    toasts.success(QStringLiteral("b"));
    toasts.warning(QStringLiteral("c"));
    // Only this helper call gives a duration, and the interval check below proves that it reaches
    // the timer.
    toasts.error(QStringLiteral("d"), 100);
    QStringList kinds;
    for (QFrame* t : toasts.toasts()) kinds << t->property("kind").toString();
    QCOMPARE(kinds, (QStringList{"info", "success", "warning", "error"}));
    QCOMPARE(timer_of(toasts.toasts()[3])->interval(), 100);
  }

  void empty_message_shows_nothing() {
    QWidget parent;
    ToastManager toasts(&parent);
    // A null string here and an empty one on the next line must both be ignored, leaving no list
    // entry, frame or timer behind.
    toasts.show(QString());
    toasts.error(QStringLiteral(""));
    QVERIFY(toasts.toasts().isEmpty());
    QVERIFY(parent.findChildren<QFrame*>(QStringLiteral("toast")).isEmpty());
    QVERIFY(parent.findChildren<QTimer*>().isEmpty());
  }

  void duration_zero_means_default_data() {
    QTest::addColumn<std::optional<int>>("duration");
    QTest::addColumn<int>("interval");
    QTest::newRow("none") << std::optional<int>() << 3500;
    // An explicit 0 counts as no duration given; it does not mean a toast that closes at once or
    // stays for good.
    QTest::newRow("zero") << std::optional<int>(0) << 3500;
    QTest::newRow("given") << std::optional<int>(1200) << 1200;
  }
  void duration_zero_means_default() {
    QFETCH(std::optional<int>, duration);
    QFETCH(int, interval);
    QWidget parent;
    ToastManager toasts(&parent);
    toasts.show(QStringLiteral("hello"), QStringLiteral("info"), duration);
    QTimer* timer = timer_of(toasts.toasts().first());
    QVERIFY(timer->isActive());
    QVERIFY(timer->isSingleShot());
    QCOMPARE(timer->interval(), interval);
  }

  void stack_newest_on_top_and_expiry() {
    QWidget parent;
    parent.resize(700, 500);
    parent.show();
    ToastManager toasts(&parent);
    toasts.info(QStringLiteral("first"), 60000);
    // Only this toast expires during the test; its neighbours last a minute, so the later moves
    // come from this one removal.
    toasts.info(QStringLiteral("second, which is long enough to wrap onto a second line inside the toast"), 150);
    toasts.info(QStringLiteral("third"), 60000);
    const QList<QFrame*> live = toasts.toasts();
    QCOMPARE(live.size(), 3);
    QFrame* first = live[0];
    QFrame* second = live[1];
    QFrame* third = live[2];
    // With a margin of 14 and a width of 320, x is 700 - 14 - 320 = 366.
    const int x = 700 - ToastManager::MARGIN - ToastManager::WIDTH;
    QCOMPARE(third->pos(), QPoint(x, 14));
    QCOMPARE(second->pos(), QPoint(x, 14 + third->height() + 8));
    QCOMPARE(first->pos(), QPoint(x, second->y() + second->height() + 8));
    // The wrapped message is fully visible.
    auto* label = second->findChild<QLabel*>();
    QVERIFY(label->height() >= label->heightForWidth(label->width()));
    QVERIFY(second->height() > first->height());

    QPointer<QFrame> gone(second);
    QTRY_COMPARE(toasts.toasts().size(), 2);
    QCOMPARE(toasts.toasts(), (QList<QFrame*>{first, third}));
    // The oldest toast has moved up by the removed one's height plus the gap of 8. This is checked
    // without waiting, so the stack must be laid out again in the same step that shortens the
    // list.
    QCOMPARE(first->pos(), QPoint(x, 14 + third->height() + 8));
    QTRY_VERIFY(gone.isNull());
  }

  void close_button_dismisses_at_once() {
    QWidget parent;
    parent.resize(500, 300);
    parent.show();
    ToastManager toasts(&parent);
    toasts.warning(QStringLiteral("older"), 60000);
    toasts.warning(QStringLiteral("closing"), 200);
    QFrame* older = toasts.toasts()[0];
    QFrame* closing = toasts.toasts()[1];
    QTimer* timer = timer_of(closing);
    QSignalSpy fired(timer, &QTimer::timeout);
    auto* close = closing->findChild<QToolButton*>();
    QCOMPARE(close->text(), QStringLiteral("✕"));
    QPointer<QFrame> guard(closing);
    close->click();
    QCOMPARE(toasts.toasts(), QList<QFrame*>{older});
    // The pointer can still be used here because the click only hides the frame; destruction waits
    // for the event loop.
    QVERIFY(!closing->isVisible());
    QCOMPARE(older->y(), 14);
    // Deleted on the next turn of the event loop; its timer never fires.
    QTRY_VERIFY(guard.isNull());
    QCOMPARE(fired.count(), 0);
    QCOMPARE(live_toast_widgets(&parent), 1);
  }

  void parent_resize_keeps_the_margin() {
    QWidget parent;
    parent.resize(500, 300);
    parent.show();
    ToastManager toasts(&parent);
    toasts.success(QStringLiteral("one"), 60000);
    toasts.success(QStringLiteral("two"), 60000);
    parent.resize(900, 400);
    // QRect::right() is left + width - 1, hence the + 1: the edge lies at 900 - 14 = 886.
    for (QFrame* t : toasts.toasts()) QCOMPARE(t->geometry().right() + 1, 900 - 14);
    // Narrower than a toast: the stack still hangs from the right edge.
    parent.resize(200, 400);
    // That is -134: x may go negative and is not held at 0, so the left part of the toast is cut
    // off.
    QCOMPARE(toasts.toasts().last()->x(), 200 - 14 - 320);
  }
};

QTEST_MAIN(TestToast)
#include "test_toast.moc"
