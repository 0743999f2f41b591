// The settings window opened from the running main window: what a saved
// change does to the window, its shortcuts and the next session.
#include "modules/chat/chat_view.h"
#include "modules/core/settings_store.h"
#include "modules/dialogs/settings_window.h"
#include "modules/look/dialogs.h"
#include "modules/look/theme.h"
#include "modules/service/api_client.h"
#include "modules/service/credentials.h"
#include "modules/window/control_bar.h"
#include "modules/window/main_window.h"
#include "support/documents.h"
#include "support/service_stub.h"
#include "support/temp_home.h"
#include "support/ui_probe.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <memory>

using namespace lumora;

// Each test opens the settings window from a live main window and follows a change outwards: from
// the controls to the stored settings, then to the application's style sheet, the shortcuts and
// the request that starts a session. The prepared answers in dialogs are shared by the whole
// process, so they are reset both before and after a test.
class MainWindowSettingsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::ServiceStub> service_;
  std::unique_ptr<test::TempHome> home_;

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void init() {
    service_ = test::start_service_for_app();
    QVERIFY(service_);
    home_ = std::make_unique<test::TempHome>();
    QVERIFY(save_credentials("ann", "token-abc"));
    dialogs::reset_for_testing();
  }

  void cleanup() {
    home_.reset();
    service_.reset();
    clear_credentials();
    dialogs::reset_for_testing();
  }

  void one_window_without_modality() {
    MainWindow w;
    w.show();
    QTRY_VERIFY(w.connection_label()->text().startsWith("Session active"));
    QVERIFY(!w.settings_window());
    QTest::mouseClick(w.control_bar()->btn_settings, Qt::LeftButton);
    SettingsWindow* first = w.settings_window();
    QVERIFY(first);
    QVERIFY(first->isVisible());
    QCOMPARE(first->windowModality(), Qt::NonModal);
    // QCOMPARE wants both sides to have the same type, hence the cast.
    QCOMPARE(first->parentWidget(), static_cast<QWidget*>(&w));

    // The shortcut brings the open window forward instead of opening another.
    QVERIFY(QTest::qWaitForWindowActive(first));
    // The main window takes the activation first; otherwise the settings window would still be
    // active and the last check would pass without the shortcut doing anything.
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(&w, Qt::Key_Comma, Qt::ControlModifier);
    QCOMPARE(w.settings_window(), first);
    // Searches the children themselves, so it would find a second window even if settings_window()
    // still returned the first.
    QCOMPARE(w.findChildren<SettingsWindow*>().size(), 1);
    QTRY_VERIFY(first->isActiveWindow());

    QTest::mouseClick(first->controls().cancel, Qt::LeftButton);
    QVERIFY(!w.settings_window());
    // settings_window() is empty as soon as Cancel is clicked, but the object itself goes later,
    // so its end is waited for.
    QTRY_COMPARE(w.findChildren<SettingsWindow*>().size(), 0);
    QTest::mouseClick(w.control_bar()->btn_settings, Qt::LeftButton);
    QVERIFY(w.settings_window());
  }

  // Gear, résumé, job description, light theme, another shortcut, Save.
  void saved_settings_take_effect() {
    MainWindow w;
    w.show();
    QTRY_VERIFY(w.connection_label()->text().startsWith("Session active"));
    const QString dark_sheet = qApp->styleSheet();
    QTemporaryDir picked;
    const QString pdf = picked.filePath("Ada CV.pdf");
    QVERIFY(test::write_file(pdf, test::make_pdf({"Ada Lovelace", "Analytical engines"})));

    QTest::mouseClick(w.control_bar()->btn_settings, Qt::LeftButton);
    SettingsWindow* s = w.settings_window();
    QVERIFY(s);
    const auto& ui = s->controls();
    // Must be set before the click, because the file choice is made and the name shown by the time
    // mouseClick() returns.
    dialogs::set_next_file_names({pdf});
    QTest::mouseClick(ui.choose_resume, Qt::LeftButton);
    QCOMPARE(ui.resume_name->text(), QString("Ada CV.pdf"));
    // The trailing newline is there on purpose: the request checked at the end carries "Build
    // difference engines." without it.
    ui.job_desc->setPlainText("Build difference engines.\n");
    // findText() returns -1 for a missing entry, which would leave the box with no selection, so
    // the theme has to be listed as "light".
    ui.theme->setCurrentIndex(ui.theme->findText("light"));
    ui.hotkeys.at("hotkey_clear_chat")->setText("Ctrl+Alt+K");
    QTest::mouseClick(ui.save, Qt::LeftButton);
    QVERIFY(!w.settings_window());

    // The theme changes at once.
    QVERIFY(qApp->styleSheet() != dark_sheet);
    // The expected sheet is built from the stored opacity, so the check does not depend on its
    // default value.
    QCOMPARE(qApp->styleSheet(), app_stylesheet("light", w.settings()->get_double("ui_opacity")));
    // The title bar's toggle keeps readable text on the light surface.
    {
      const QImage toggle = w.short_answers_button()->grab().toImage().convertToFormat(QImage::Format_RGB32);
      const QColor ink(icon_tint("light"));
      // Counts pixels close to the light theme's ink instead of comparing whole images, so the
      // exact shape of the letters does not matter; 20 such pixels are enough.
      const int inked = test::count_near(toggle, ink, 40, toggle.rect());
      QVERIFY2(inked >= 20, qPrintable(QString::number(inked)));
    }

    // The new shortcut clears the chat; the old one no longer does.
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // No bubble is added by this test, so the chat must already hold one; on an empty chat the
    // Ctrl+K check would prove nothing.
    QVERIFY(!w.chat()->bubbles().empty());
    QTest::keyClick(&w, Qt::Key_K, Qt::ControlModifier);
    QVERIFY(!w.chat()->bubbles().empty());
    QTest::keyClick(&w, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    QVERIFY(w.chat()->bubbles().empty());

    // The next session start carries the résumé's text and the job description.
    QVERIFY(w.client()->start_session());
    // Showing the window already started a session, before the settings were changed, so the last
    // request is the one to read.
    const auto body = nlohmann::json::parse(service_->requests_to("/start_session").back().body);
    // The PDF's two lines arrive joined by a single newline.
    QCOMPARE(body.at("resume_txt").get<std::string>(), std::string("Ada Lovelace\nAnalytical engines"));
    QCOMPARE(body.at("job_desc").get<std::string>(), std::string("Build difference engines."));
  }
};

QTEST_MAIN(MainWindowSettingsTest)
#include "test_main_window_settings.moc"
