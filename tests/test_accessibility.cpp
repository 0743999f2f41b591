// What a screen reader and a keyboard user get from the real windows: a name
// for every button and text field, a sensible tab order, a visible focus ring
// in both themes, and Return and Space on a focused button.
#include "modules/chat/chat_view.h"
#include "modules/chat/composer.h"
#include "modules/core/directory_setup.h"
#include "modules/dialogs/login_window.h"
#include "modules/look/theme.h"
#include "modules/look/toast.h"
#include "modules/service/api_client.h"
#include "modules/service/credentials.h"
#include "modules/window/control_bar.h"
#include "modules/window/main_window.h"
#include "support/service_stub.h"
#include "support/temp_home.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace lumora;

namespace {

// Class, object name and tooltip together identify a widget in a failure message even when it has
// no accessible name.
QString describe(const QWidget* w) {
  return QStringLiteral("%1 \"%2\" (%3)")
      .arg(QString::fromUtf8(w->metaObject()->className()), w->objectName(), w->toolTip());
}

// qobject_cast accepts subclasses too, so tool buttons, check boxes and the project's own button
// types all count.
bool is_control(const QWidget* w) {
  return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
         qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
         qobject_cast<const QComboBox*>(w);
}

// Every button and text field under `root` that a screen reader cannot name,
// and every icon-only button whose name is not its tooltip.
QStringList unnamed_controls(QWidget* root, int* checked) {
  QStringList problems;
  QList<QWidget*> all = root->findChildren<QWidget*>();
  // findChildren leaves out the widget it is called on, so the root is added by hand.
  all.prepend(root);
  for (QWidget* w : all) {
    if (!is_control(w)) continue;
    // Counted for the caller, who can then tell "no problems" from "nothing was looked at".
    ++*checked;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    // A widget without an accessible interface gets an empty name and is reported like an unnamed
    // one.
    const QString name = a ? a->text(QAccessible::Name) : QString();
    if (name.trimmed().isEmpty()) problems << describe(w) + QStringLiteral(" has no name");
    const auto* button = qobject_cast<QAbstractButton*>(w);
    // Applies to buttons that show no text but have a tooltip. If such a button has no name at
    // all, it is listed twice, once for each rule.
    if (button && button->text().isEmpty() && !button->toolTip().isEmpty() && name != button->toolTip()) {
      problems << describe(w) + QStringLiteral(" is named \"%1\"").arg(name);
    }
  }
  return problems;
}

// Picks the button by its visible text, so a changed caption gives null. Callers check for that,
// either directly or through the table they put it in.
QPushButton* login_cancel(LoginWindow& login) {
  for (QPushButton* b : login.findChildren<QPushButton*>()) {
    if (b->text() == QLatin1String("Cancel")) return b;
  }
  return nullptr;
}

// Writes a small but valid picture, because the attachment tests need a file that can be loaded as
// an image.
QString make_png(const QString& name) {
  const QString path = QDir(TEMP_PATH()).filePath(name);
  QImage img(8, 8, QImage::Format_RGB32);
  img.fill(Qt::red);
  img.save(path, "PNG");
  return path;
}

// The widgets the focus visits from `start` on, one Tab at a time.
QList<QWidget*> tab_chain(QWidget* start, int steps) {
  QList<QWidget*> seen;
  start->setFocus(Qt::TabFocusReason);
  for (int i = 0; i < steps; ++i) {
    // Each Tab goes to the widget that has the focus now, not to start. The window must be active,
    // or there is no focus widget to send it to. The result holds one entry per step and contains
    // start only if the chain comes back to it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    seen << QApplication::focusWidget();
  }
  return seen;
}

}  // namespace

// Checks names, tab order, focus drawing and key presses on real windows. QtTest runs init and
// cleanup around every data row, so each row has its own stub service and data home. A slot ending
// in _data fills the table for the slot of the same name, whose QFETCH calls must use the same
// column names and types.
class AccessibilityTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::ServiceStub> service_;
  std::unique_ptr<test::TempHome> home_;

 private Q_SLOTS:
  // When this fails, QtTest runs none of the tests, so no window opens outside the prepared
  // environment.
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void init() {
    // Comes before any window is built, because it also sets the service address in the
    // environment. If it fails, the test itself is not run.
    service_ = test::start_service_for_app();
    QVERIFY(service_);
    home_ = std::make_unique<test::TempHome>();
  }

  void cleanup() {
    // The style sheet belongs to the whole application, so the theme set by focus_ring_shows would
    // otherwise carry over into the next row.
    qApp->setStyleSheet(QString());
    home_.reset();
    service_.reset();
    clear_credentials();
  }

  void every_control_is_named_data() {
    QTest::addColumn<QString>("window");
    QTest::newRow("main window") << "main window";
    QTest::newRow("control bar") << "control bar";
    QTest::newRow("login window") << "login window";
  }
  void every_control_is_named() {
    QFETCH(QString, window);
    int checked = 0;
    QStringList problems;
    if (window == QLatin1String("login window")) {
      LoginWindow login;
      login.show();
      problems = unnamed_controls(&login, &checked);
    } else {
      // The credentials have to be stored before the main window is constructed.
      QVERIFY(save_credentials("ann", "token-abc"));
      MainWindow w;
      w.show();
      // The session id arrives from the stub through the event loop, so the check polls instead of
      // looking once.
      QTRY_VERIFY(w.client()->session_id().has_value());
      // Everything that comes and goes: bubbles with every action, a code
      // block, a chip and a toast.
      w.chat()->add_bubble(QStringLiteral("You"), QStringLiteral("Question"), {.on_edit = [] {}});
      // Starts empty and streaming, as a live answer does. The text is put in next, and finalize
      // then ends the streaming state before names are checked.
      BubblePtr answer = w.chat()->add_bubble(QStringLiteral("Lumora"), QString(),
                                              {.on_cancel = [] {}, .on_regenerate = [] {}, .streaming = true});
      w.chat()->replace_text(answer, QStringLiteral("Text\n```py\nx = 1\n```\n"));
      w.chat()->finalize(answer);
      w.composer()->add_attachment(make_png(QStringLiteral("a.png")));
      w.toasts()->error(QStringLiteral("Something failed"));
      // Tooltips get their shortcuts a moment after start; names follow them.
      QTRY_VERIFY(w.control_bar()->btn_quit->toolTip() != QLatin1String("Quit"));
      // The two arms have different pointer types, so one is cast to give the expression the
      // common type QWidget*.
      QWidget* root = window == QLatin1String("main window") ? static_cast<QWidget*>(&w) : w.control_bar();
      problems = unnamed_controls(root, &checked);
    }
    // Guards against an empty pass: a window whose controls were not found would report no
    // problems either.
    QVERIFY(checked >= 5);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
  }

  // A name taken from a tooltip follows it; a name given on purpose stays.
  void names_follow_tooltips() {
    ControlBar bar;
    bar.btn_notes->setToolTip(QStringLiteral("Notes   ·   Ctrl+Shift+N"));
    // Compared at once, without polling, so the name has to follow within the setToolTip call
    // itself.
    QCOMPARE(bar.btn_notes->accessibleName(), QStringLiteral("Notes   ·   Ctrl+Shift+N"));
    bar.btn_settings->setAccessibleName(QStringLiteral("Preferences"));
    bar.btn_settings->setToolTip(QStringLiteral("Settings   ·   Ctrl+,"));
    QCOMPARE(bar.btn_settings->accessibleName(), QStringLiteral("Preferences"));
  }

  void login_fields_carry_their_labels() {
    LoginWindow login;
    for (const auto& [field, label] : {std::pair{login.username_edit(), "Username"}, {login.password_edit(), "Password"}}) {
      // Asks the accessible interface, as a screen reader does. A name therefore counts whether it
      // was set on the field or comes from a label that is its buddy.
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(field);
      QVERIFY(a);
      QCOMPARE(a->text(QAccessible::Name), QString::fromLatin1(label));
    }
  }

  void login_tab_order() {
    LoginWindow login;
    login.show();
    // Focus moves only inside an active window, so a Tab sent earlier would go nowhere.
    QVERIFY(QTest::qWaitForWindowActive(&login));
    QPushButton* cancel = login_cancel(login);
    QVERIFY(cancel);
    // findChild returns the first match, so the test relies on the close button being the first
    // tool button it finds.
    auto* close = login.findChild<QToolButton*>();
    QVERIFY(close);
    // The chain starts at the user name, which is listed last: six Tabs visit the other five
    // widgets and come back to it. This also shows that nothing else takes the focus on the way.
    const QList<QWidget*> expected{login.password_edit(), login.sign_in_button(), cancel, close,
                                   login.findChild<QTabBar*>(), login.username_edit()};
    QCOMPARE(tab_chain(login.username_edit(), int(expected.size())), expected);
  }

  void composer_tab_order() {
    Composer c;
    c.show();
    QVERIFY(QTest::qWaitForWindowActive(&c));
    c.text_edit()->setPlainText(QStringLiteral("draft"));
    // Starts and ends at the text field, so five Tabs make one full round.
    const QList<QWidget*> expected{c.btn_attach(), c.btn_screenshot(), c.btn_mic(), c.btn_send(), c.text_edit()};
    QCOMPARE(tab_chain(c.text_edit(), int(expected.size())), expected);
    QCOMPARE(c.text_edit()->toPlainText(), QStringLiteral("draft"));  // Tab types nothing
  }

  // A focused button looks different from an unfocused one, in both themes.
  void focus_ring_shows_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("button");
    for (const char* theme : {"dark", "light"}) {
      // Two themes with ten buttons give 20 rows. Each name here must also be a key of the map in
      // focus_ring_shows.
      for (const char* button : {"composer attach", "composer send", "chip remove", "bar listen", "bar notes",
                                 "login sign in", "login cancel", "login close", "reply copy", "code copy"}) {
        QTest::addRow("%s, %s", theme, button) << QString::fromLatin1(theme) << QString::fromLatin1(button);
      }
    }
  }
  void focus_ring_shows() {
    QFETCH(QString, theme);
    QFETCH(QString, button);
    // Applied before the widgets below are built, so each one is created under the theme being
    // tested.
    qApp->setStyleSheet(app_stylesheet(theme, 0.92));
    Composer composer(theme);
    ControlBar bar;
    LoginWindow login;
    ChatView chat(theme);
    // The "chip remove" button exists only once there is an attachment; without this line
    // chips().first() would have nothing to return.
    composer.add_attachment(make_png(QStringLiteral("b.png")));
    // The fenced block creates the CodeSegment that the "code copy" entry looks up and
    // dereferences.
    BubblePtr answer = chat.add_bubble(QStringLiteral("Lumora"), QStringLiteral("Text\n```py\nx = 1\n```\n"));
    chat.resize(500, 400);
    const std::map<QString, QAbstractButton*> buttons{
        {"composer attach", composer.btn_attach()},
        {"composer send", composer.btn_send()},
        {"chip remove", composer.chips().first()->findChild<QToolButton*>()},
        {"bar listen", bar.btn_record},
        {"bar notes", bar.btn_notes},
        {"login sign in", login.sign_in_button()},
        {"login cancel", login_cancel(login)},
        {"login close", login.findChild<QToolButton*>()},
        {"reply copy", answer->action_buttons.value(QStringLiteral("copy"))},
        {"code copy", chat.findChild<CodeSegment*>()->copy_btn()},
    };
    // at() throws for an unknown name, whereas operator[] could not be used on a const map. A null
    // button, such as a Cancel that was not found, is caught by the next line.
    QAbstractButton* b = buttons.at(button);
    QVERIFY(b);
    QWidget* window = b->window();
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window));
    QWidget* elsewhere = nullptr;
    // Looks for somewhere else to put the focus. The loop does not stop at a match, so the last
    // suitable widget wins; which one it is does not matter.
    for (QWidget* w : window->findChildren<QWidget*>()) {
      if (w != b && w->isVisible() && w->focusPolicy() & Qt::TabFocus) {
        elsewhere = w;
      }
    }
    // A window may have no other widget to focus. The button must then be without focus already
    // for the next check to pass.
    if (elsewhere) elsewhere->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(!b->hasFocus());
    const QImage plain = b->grab().toImage();
    // Given as a Tab focus, so a ring that is drawn only for keyboard focus appears too.
    b->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(b->hasFocus());
    const QImage ringed = b->grab().toImage();
    // Images of different sizes also compare as unequal. With equal sizes ensured, the next check
    // can pass only through a difference in the pixels.
    QCOMPARE(ringed.size(), plain.size());
    QVERIFY2(ringed != plain, qPrintable(button));
  }

  // In the main window too, where typed characters otherwise go to the
  // composer: Space and Return on the focused "Short answers" toggle it.
  void keys_on_a_main_window_button() {
    QVERIFY(save_credentials("ann", "token-abc"));
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QToolButton* toggle = w.short_answers_button();
    // The starting state may be either, so the test compares with it: from off, Space must turn
    // the button on and Return turn it off again. One key that did nothing would fail its own
    // check.
    const bool before = toggle->isChecked();
    toggle->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(toggle->hasFocus());
    QTest::keyClick(toggle, Qt::Key_Space);
    QTRY_COMPARE(toggle->isChecked(), !before);
    QTest::keyClick(toggle, Qt::Key_Return);
    QTRY_COMPARE(toggle->isChecked(), before);
    // Shows that neither key was also passed on to the composer as typed text.
    QCOMPARE(w.composer()->text_edit()->toPlainText(), QString());
  }

  // Return and Space press the focused button, in and out of dialogs.
  void return_and_space_press_buttons_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    // Three keys on four buttons give 12 rows. The key is stored as an int and cast back when it
    // is pressed.
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Space)}) {
      const char* k = key == Qt::Key_Space ? "Space" : key == Qt::Key_Enter ? "Enter" : "Return";
      for (const char* button : {"bar listen", "bar quit", "composer attach", "login cancel"}) {
        QTest::addRow("%s on %s", k, button) << QString::fromLatin1(button) << key;
      }
    }
  }
  void return_and_space_press_buttons() {
    QFETCH(QString, button);
    QFETCH(int, key);
    ControlBar bar;
    Composer composer;
    LoginWindow login;
    // The spies exist before any key is pressed, since they record only signals sent after their
    // creation. The table pairs each button with the signal that its press should cause; for
    // Cancel that is the dialog's own rejected.
    QSignalSpy listen(&bar, &ControlBar::record_toggled);
    QSignalSpy quit(&bar, &ControlBar::quit_requested);
    QSignalSpy attach(&composer, &Composer::attach_images_requested);
    QSignalSpy rejected(&login, &QDialog::rejected);
    const std::map<QString, std::pair<QAbstractButton*, QSignalSpy*>> table{
        {"bar listen", {bar.btn_record, &listen}},
        {"bar quit", {bar.btn_quit, &quit}},
        {"composer attach", {composer.btn_attach(), &attach}},
        {"login cancel", {login_cancel(login), &rejected}},
    };
    const auto [b, spy] = table.at(button);
    QWidget* window = b->window();
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window));
    b->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(b->hasFocus());
    // Qt::Key_Enter is the keypad key, which arrives with KeypadModifier on a real keyboard, so
    // the test sends it that way.
    QTest::keyClick(b, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    // Polls until exactly one signal has been seen. A key that does nothing runs into the timeout
    // at 0, and one that fires twice straight away stays at 2 and fails.
    QTRY_COMPARE(spy->size(), 1);
  }
};

// Creates the QApplication that the widgets need and runs the slots. The class is declared in a
// .cpp file, so its moc output has to be included after it.
QTEST_MAIN(AccessibilityTest)
#include "test_accessibility.moc"
