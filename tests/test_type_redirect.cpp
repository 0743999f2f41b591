// Typing redirect on real widgets: a window with a chat and a composer, keys
// delivered through the application as the X server's would be.
#include "modules/chat/chat_view.h"
#include "modules/chat/composer.h"
#include "modules/keyboard/type_redirect.h"
#include "support/temp_home.h"
#include "support/x11_keys.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

using namespace lumora;

namespace {

// Records the key presses a widget receives.
class KeyLog : public QObject {
 public:
  // The text and flag are copied out because press() builds its event on the stack, so a stored
  // pointer would dangle after delivery.
  struct Press {
    QString text;
    bool auto_repeat;
  };
  QList<Press> presses;

 protected:
  // Returning false lets the event go on to the watched widget. If it returned true, the composer
  // would receive nothing and typed() would stay empty.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* k = static_cast<QKeyEvent*>(event);
      presses.push_back({k->text(), k->isAutoRepeat()});
    }
    return false;
  }
};

}  // namespace

// Each test runs against a fresh window: init() builds it and leaves the focus on the answer's
// copy button, then cleanup() destroys it. Tests that need another starting point call focus()
// first, then send keys and compare the composer's text.
class TypeRedirectTest : public QObject {
  Q_OBJECT

 private:
  // Owns the window. The raw pointers below refer to widgets inside it, so they dangle from
  // cleanup() until the next init().
  std::unique_ptr<QWidget> main_;
  ChatView* chat_ = nullptr;
  Composer* composer_ = nullptr;
  QLineEdit* line_ = nullptr;
  QToolButton* action_ = nullptr;

  QString typed() const { return composer_->text_edit()->toPlainText(); }

  // sendEvent delivers synchronously, so callers can compare the text on the very next line. The
  // target is named explicitly and need not hold the focus. No release event follows.
  void press(QWidget* target, int key, Qt::KeyboardModifiers mods, const QString& text, bool repeat = false) {
    QKeyEvent e(QEvent::KeyPress, key, mods, text, repeat);
    QApplication::sendEvent(target, &e);
  }

  // Waits until the application reports the change, since setFocus() takes effect only once the
  // window is active.
  void focus(QWidget* w) {
    w->setFocus(Qt::OtherFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), w);
  }

 private Q_SLOTS:
  // When this check fails, Qt Test runs none of the test functions, so no keys are sent outside
  // the test environment.
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void init() {
    main_ = std::make_unique<QWidget>();
    main_->resize(600, 700);
    auto* layout = new QVBoxLayout(main_.get());
    chat_ = new ChatView(QStringLiteral("dark"), main_.get());
    line_ = new QLineEdit(main_.get());
    composer_ = new Composer(QStringLiteral("dark"), main_.get());
    layout->addWidget(chat_, 1);
    layout->addWidget(line_);
    layout->addWidget(composer_);
    const BubblePtr answer = chat_->add_bubble(QStringLiteral("Lumora"), QStringLiteral("An answer."));
    chat_->finalize(answer);
    new TypeRedirectFilter(main_.get(), composer_);
    main_->show();
    main_->activateWindow();
    // The window must be active before focus() is called below, otherwise focusWidget() would not
    // report the button.
    QVERIFY(QTest::qWaitForWindowActive(main_.get()));
    action_ = answer->action_buttons.value(QStringLiteral("copy"));
    // value() yields null for a missing key, so a bubble without a "copy" entry stops here instead
    // of crashing in focus().
    QVERIFY(action_);
    focus(action_);
  }

  void cleanup() { main_.reset(); }

  // Each row is one key event sent to the copy button. The text column is what the event carries,
  // which may disagree with the key code on purpose.
  void keys_pressed_on_a_chat_button_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("lands");  // null: not redirected
    QTest::newRow("letter") << int(Qt::Key_H) << 0 << "h"
                            << "h";
    QTest::newRow("capital") << int(Qt::Key_H) << int(Qt::ShiftModifier) << "H"
                             << "H";
    QTest::newRow("digit on the keypad") << int(Qt::Key_5) << int(Qt::KeypadModifier) << "5"
                                         << "5";
    QTest::newRow("punctuation") << int(Qt::Key_Question) << int(Qt::ShiftModifier) << "?"
                                 << "?";
    // The key code says nothing here, so the decision has to come from the event's text.
    QTest::newRow("symbol") << int(Qt::Key_unknown) << 0 << "€"
                            << "€";
    QTest::newRow("accented letter") << int(Qt::Key_Eacute) << 0 << "é"
                                     << "é";
    // Space presses the focused button instead.
    QTest::newRow("plain space") << int(Qt::Key_Space) << 0 << " " << QString();
    QTest::newRow("copy shortcut") << int(Qt::Key_C) << int(Qt::ControlModifier) << "\x03" << QString();
    // Unlike the row above, the text is printable, so a check on the text alone would let it
    // through. The modifier has to rule it out.
    QTest::newRow("ctrl with a letter text") << int(Qt::Key_C) << int(Qt::ControlModifier) << "c" << QString();
    // Windows reports AltGr as Ctrl+Alt. The expected result is that this combination stays put
    // even though it carries a printable "@".
    QTest::newRow("altgr on windows") << int(Qt::Key_At) << int(Qt::ControlModifier | Qt::AltModifier) << "@"
                                      << QString();
    QTest::newRow("alt") << int(Qt::Key_F) << int(Qt::AltModifier) << "f" << QString();
    QTest::newRow("meta") << int(Qt::Key_H) << int(Qt::MetaModifier) << "h" << QString();
    QTest::newRow("return") << int(Qt::Key_Return) << 0 << "\r" << QString();
    QTest::newRow("tab") << int(Qt::Key_Tab) << 0 << "\t" << QString();
    QTest::newRow("escape") << int(Qt::Key_Escape) << 0 << "\x1b" << QString();
    QTest::newRow("backspace") << int(Qt::Key_Backspace) << 0 << "\b" << QString();
    QTest::newRow("arrow") << int(Qt::Key_Left) << 0 << "" << QString();
    QTest::newRow("no-break space") << int(Qt::Key_unknown) << 0 << QString(QChar(0x00a0)) << QString();
    QTest::newRow("format character") << int(Qt::Key_unknown) << 0 << QString(QChar(0x200e)) << QString();
    // A printable first character is not enough: one control character anywhere in the text keeps
    // the whole event out of the composer.
    QTest::newRow("letter then control") << int(Qt::Key_unknown) << 0 << "a\x01" << QString();
  }

  void keys_pressed_on_a_chat_button() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(QString, lands);
    press(action_, key, Qt::KeyboardModifiers(modifiers), text);
    // Tests for null, not empty, as the rows above use QString() for "not redirected". The
    // "letter" row takes the other branch: "h" must be in the composer and the focus must have
    // moved there with it.
    if (lands.isNull()) {
      // Tab and the arrows keep their usual effect and may move the focus.
      QCOMPARE(typed(), QString());
      QVERIFY(QApplication::focusWidget() != composer_->text_edit());
    } else {
      QCOMPARE(typed(), lands);
      QCOMPARE(QApplication::focusWidget(), composer_->text_edit());
    }
  }

  // Away from a button, a space is typed like any other character.
  void space_on_the_chat_lands_in_the_composer() {
    // Moves the focus off the copy button that init() selected, where a space would count as a
    // click.
    focus(chat_);
    press(chat_, Qt::Key_Space, {}, QStringLiteral(" "));
    QCOMPARE(typed(), QString(" "));
    QCOMPARE(QApplication::focusWidget(), composer_->text_edit());
  }

  // Typed through the X server with the chat itself focused.
  void real_typing_on_the_chat_lands_in_the_composer() {
    focus(chat_);
    // These keys arrive asynchronously, hence the retrying comparison below. The first one should
    // move the focus, so later ones can reach the composer directly; the full string shows that
    // none is lost or doubled at the handover.
    QVERIFY(test::xdotool({"type", "--delay", "20", "Hi there"}));
    QTRY_COMPARE(typed(), QString("Hi there"));
  }

  void nothing_is_redirected_from_text_fields() {
    focus(line_);
    press(line_, Qt::Key_H, {}, QStringLiteral("h"));
    QCOMPARE(line_->text(), QString("h"));
    QCOMPARE(typed(), QString());

    // With the composer already focused, a single "h" shows that the key is not both typed and
    // redirected.
    focus(composer_->text_edit());
    press(composer_->text_edit(), Qt::Key_H, {}, QStringLiteral("h"));
    QCOMPARE(typed(), QString("h"));
  }

  void another_window_keeps_its_keys() {
    // The dialog is a child of the main window, so being a descendant of it must not be enough for
    // a redirect. Living on the stack, it is destroyed before cleanup() deletes its parent.
    QDialog settings(main_.get());
    auto* field = new QLineEdit(&settings);
    auto* button = new QToolButton(&settings);
    settings.show();
    settings.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&settings));
    focus(field);
    press(field, Qt::Key_H, {}, QStringLiteral("h"));
    QCOMPARE(field->text(), QString("h"));
    focus(button);
    press(button, Qt::Key_H, {}, QStringLiteral("h"));
    QCOMPARE(typed(), QString());
  }

  void hidden_main_window_redirects_nothing() {
    main_->hide();
    // The event is sent straight to the button, so it arrives although the window is hidden.
    press(action_, Qt::Key_H, {}, QStringLiteral("h"));
    QCOMPARE(typed(), QString());
  }

  // Another window of the program is active and nothing has the focus.
  void no_focus_widget_delivers_exactly_once() {
    QWidget bar;
    bar.resize(200, 40);
    bar.show();
    bar.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&bar));
    QTRY_VERIFY(QApplication::focusWidget() == nullptr);
    KeyLog log;
    composer_->text_edit()->installEventFilter(&log);
    // Sent to the QWindow rather than a widget, so Qt picks the receiver itself. An
    // application-wide filter can see such a key twice, once for the window and once for the
    // widget, which is why the log must hold exactly one press.
    QTest::keyClick(bar.windowHandle(), Qt::Key_H, Qt::NoModifier);
    QCOMPARE(typed(), QString("h"));
    QCOMPARE(log.presses.size(), 1);
    // The text arrives without the main window being activated.
    QVERIFY(bar.isActiveWindow());
  }

  void held_key_repeats_with_its_flag() {
    KeyLog log;
    composer_->text_edit()->installEventFilter(&log);
    press(action_, Qt::Key_K, {}, QStringLiteral("k"));
    // The first press moved the focus, so the repeats of a held key go to the composer itself. The
    // log watches only the composer, yet counts three presses because the redirected one reaches
    // it too.
    press(composer_->text_edit(), Qt::Key_K, {}, QStringLiteral("k"), true);
    press(composer_->text_edit(), Qt::Key_K, {}, QStringLiteral("k"), true);
    QCOMPARE(typed(), QString("kkk"));
    QCOMPARE(log.presses.size(), 3);
    QVERIFY(!log.presses[0].auto_repeat);
    QVERIFY(log.presses[2].auto_repeat);

    // A repeat that starts off the composer keeps its flag through the copy.
    focus(action_);
    press(action_, Qt::Key_K, {}, QStringLiteral("k"), true);
    QCOMPARE(typed(), QString("kkkk"));
    QVERIFY(log.presses.last().auto_repeat);
  }
};

// Widgets need a full QApplication, which this macro creates.
QTEST_MAIN(TypeRedirectTest)
#include "test_type_redirect.moc"
