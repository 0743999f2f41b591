// The settings window over a real settings file, the real credential store,
// the real sound server's device lists and a real data home.
#include "modules/audio/audio_capture.h"
#include "modules/core/directory_setup.h"
#include "modules/core/settings_keys.h"
#include "modules/core/settings_store.h"
#include "modules/core/shortcut_defs.h"
#include "modules/dialogs/login_window.h"
#include "modules/dialogs/settings_window.h"
#include "modules/look/dialogs.h"
#include "modules/look/stay_on_top.h"
#include "modules/look/theme.h"
#include "modules/service/credentials.h"
#include "platform/mac_sck.h"
#include "platform/os.h"
#include "support/file_access.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/ui_probe.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <stdexcept>

using namespace lumora;
using Json = nlohmann::ordered_json;

namespace {

// Where QDesktopServices would have sent each address.
class UrlSink : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public Q_SLOTS:
  // setUrlHandler() is given this slot's name as the text "open" and calls it by that name, so
  // renaming it or changing its QUrl parameter breaks the tests at run time, not at compile time.
  void open(const QUrl& url) { opened.append(url); }
};

// The permission calls of macOS Screen Recording; nothing else is reached.
class FakeScreenCapture : public platform::MacScreenCapture {
 public:
  // A version on which speaker capture is offered. mac_speaker_unavailable() sets 12.6 to get the
  // opposite.
  QString version = QStringLiteral("14.2");
  // granted is the answer to the silent check, request_answer the answer to the actual request.
  // They are separate so that a row can start without permission and receive it from the prompt.
  bool granted = false;
  bool request_answer = false;
  int requests = 0;

  QString product_version() override { return version; }
  void load_screencapturekit() override {}
  void load_quartz() override {}
  bool preflight_screen_capture_access() override { return granted; }
  // Counts the calls, which lets a test tell a declined question, with no request made, from a
  // request that the system turned down.
  bool request_screen_capture_access() override {
    ++requests;
    return request_answer;
  }
  void register_delegate_class() override { unused(); }
  void get_shareable_content(
      std::function<void(std::optional<platform::MacShareableContent>, std::optional<QString>)>) override {
    unused();
  }
  platform::MacObject make_content_filter(const platform::MacObject&) override { unused(); }
  platform::MacObject make_configuration(const platform::MacStreamConfiguration&) override { unused(); }
  std::shared_ptr<platform::MacCaptureStream> create_stream(const platform::MacObject&, const platform::MacObject&,
                                                            std::shared_ptr<platform::MacStreamDelegate>) override {
    unused();
  }
  platform::MacAudioBufferList get_audio_buffer_list(platform::MacSampleBuffer) override { unused(); }
  void release(const void*) override { unused(); }

 private:
  // Throwing turns an unexpected call into a visible failure. [[noreturn]] lets the overrides with
  // a result type end here without making up a value to return.
  [[noreturn]] static void unused() { throw std::logic_error("the settings window has no use for this"); }
};

// The main window's part in the Screen Recording prompt.
class StayOnTopWindow : public QWidget, public StayOnTopHost {
 public:
  // Two counters instead of one on/off state, so that a second suspend or restore would show as
  // well.
  int suspends = 0;
  int restores = 0;
  void suspend_always_on_top() override { ++suspends; }
  void restore_always_on_top() override { ++restores; }
};

// Parsing is set not to throw: malformed text gives a discarded value instead of an exception. The
// ordered type keeps the keys as they stand in the file.
Json read_json(const QString& path) {
  const QByteArray bytes = test::read_file(path);
  return Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

// Finds the widget behind a settings key. Fixed controls come from the table, shortcut fields from
// ui.hotkeys, which is keyed by the same names. An unknown key gives null, which load_and_save()
// checks before using the result.
QWidget* control(const SettingsWindow::Controls& ui, const QString& key) {
  const std::map<QString, QWidget*> by_key = {
      {"mode", ui.mode},
      {"age", ui.age},
      {"gender", ui.gender},
      {"custom_prompt", ui.custom_prompt},
      {"mic_enabled", ui.mic_enabled},
      {"mic_device", ui.mic_device},
      {"speaker_enabled", ui.speaker_enabled},
      {"speaker_device", ui.speaker_device},
      {"language", ui.language},
      {"vad_threshold", ui.vad_threshold},
      {"silence_seconds", ui.silence_seconds},
      {"min_segment_seconds", ui.min_segment_seconds},
      {"theme", ui.theme},
      {"always_on_top", ui.always_on_top},
      {"invisible_mode", ui.invisible_mode},
  };
  auto it = by_key.find(key);
  if (it != by_key.end()) return it->second;
  auto hotkey = ui.hotkeys.find(key);
  return hotkey == ui.hotkeys.end() ? nullptr : hotkey->second;
}

// What a control shows, as text.
QString shown(QWidget* w) {
  if (auto* box = qobject_cast<QCheckBox*>(w)) return box->isChecked() ? "checked" : "unchecked";
  if (auto* choice = qobject_cast<QComboBox*>(w)) return choice->currentText();
  // cleanText() leaves out a prefix or suffix but keeps the fixed decimals, so 0.2 in a box with
  // three decimals reads "0.200".
  if (auto* spin = qobject_cast<QDoubleSpinBox*>(w)) return spin->cleanText();
  if (auto* line = qobject_cast<QLineEdit*>(w)) return line->text();
  if (auto* text = qobject_cast<QPlainTextEdit*>(w)) return text->toPlainText();
  // A widget of another kind yields text that no row expects, so the comparison fails and the
  // missing case is noticed.
  return "?";
}

// Changes a control the way a user would end up with `text` in it.
void enter(QWidget* w, const QString& text) {
  if (auto* box = qobject_cast<QCheckBox*>(w)) {
    // A click toggles, so it is sent only when the state differs from the wanted one. Unlike
    // setChecked(), click() also emits clicked(), as a user's click does.
    if ((text == "checked") != box->isChecked()) box->click();
  } else if (auto* choice = qobject_cast<QComboBox*>(w)) {
    // Text from the list is selected by its index. Other text goes into the edit field, which has
    // an effect only in an editable box such as gender: "  Agender " is not listed and gets there
    // with its spaces.
    const int index = choice->findText(text);
    if (index >= 0) {
      choice->setCurrentIndex(index);
    } else {
      choice->setEditText(text);
    }
  } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
    // The old text is removed and the new one typed key by key, so the field's length limit
    // applies as it would for a user. An empty text just clears the field.
    line->selectAll();
    line->del();
    QTest::keyClicks(line, text);
  } else if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) {
    edit->setPlainText(text);
  }
}

void write_settings(const Json& doc) {
  QVERIFY(test::write_file(SETTINGS_FILE(), QByteArray::fromStdString(doc.dump())));
}

// Hidden files are listed too, so a temporary file left behind by a save or copy would make the
// exact comparisons fail.
QStringList entries(const QString& folder) { return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

}  // namespace

// A test builds its parts in a fixed order: the temporary home, then the operating system and the
// files it needs, then the SettingsStore, and the window last. The window fills its controls while
// it is built, so later changes to files or environment show only through what an action reads
// again. Locals go in reverse order, which removes the window before the store it points to.
class SettingsWindowTest : public QObject {
  Q_OBJECT

 private:
  // One login server serves the whole class. It is started once in initTestCase() and keeps no
  // state that a test could change.
  test::HttpTestServer website_;
  UrlSink urls_;

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)");
    website_.post("/api/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"success","token":"tok-9","username":"bo@example.com"})", "application/json");
    });
    QVERIFY(website_.start());
    // The address is known only once the server has started, and must be in the environment before
    // a login window is used.
    qputenv("LUMORA_WEBSITE_URL", website_.url().toUtf8());
    for (const char* scheme : {"file", "x-apple.systempreferences"}) {
      // Without these handlers the desktop would really open log files and system settings pages.
      // With them the addresses end up in urls_.opened.
      QDesktopServices::setUrlHandler(scheme, &urls_, "open");
    }
  }

  void cleanupTestCase() {
    // The handlers point at urls_, a member of this object, so they are removed before it is
    // destroyed.
    QDesktopServices::unsetUrlHandler("file");
    QDesktopServices::unsetUrlHandler("x-apple.systempreferences");
  }

  void init() {
    // Queued answers and the last message live outside the windows, so a test has to start without
    // those of the one before.
    dialogs::reset_for_testing();
    urls_.opened.clear();
  }

  void cleanup() {
    // Credentials go to the system's store and not into the temporary home, so they outlive it and
    // must be removed here. The overrides below are process-wide as well. cleanup() also runs when
    // a test has failed halfway.
    clear_credentials();
    platform::set_os_override(std::nullopt);
    platform::set_mac_screen_capture(nullptr);
    dialogs::reset_for_testing();
  }

  void frame() {
    test::TempHome home;
    SettingsStore store;
    SettingsWindow w(&store);
    QCOMPARE(w.windowTitle(), QString("Lumora — Settings"));
    // The mask drops hints such as a frame or stay-on-top flag and leaves the bare window type to
    // compare.
    QCOMPARE(w.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    QCOMPARE(w.windowModality(), Qt::NonModal);
    QCOMPARE(w.minimumSize(), QSize(640, 520));
    QStringList tabs;
    for (int i = 0; i < w.controls().tabs->count(); ++i) tabs << w.controls().tabs->tabText(i);
    // tabText() returns the label as it was set. "&&" is how Qt writes a visible ampersand, since
    // a single one would mark a shortcut letter.
    QCOMPARE(tabs, QStringList({"Account", "Profile", "Resume && Job", "Audio", "Hotkeys", "Appearance", "Logs"}));
    QCOMPARE(w.controls().save->objectName(), QString("primary"));
  }

  // The number boxes keep arrows on their step buttons in both themes, in the
  // muted text colour, one in the upper half and one in the lower.
  void number_boxes_show_their_step_arrows_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  void number_boxes_show_their_step_arrows() {
    QFETCH(QString, theme);
    test::TempHome home;
    SettingsStore store;
    store.set(keys::THEME, theme.toStdString());
    SettingsWindow w(&store);
    QDoubleSpinBox* box = w.controls().vad_threshold;
    // The box lies on a tab that is not in front at first. Its page is made current before the
    // window is shown, so that the box has its final size when it is grabbed.
    w.controls().tabs->setCurrentWidget(box->parentWidget());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // A fixed pixel format makes pixel() comparable with the palette colours, whatever format the
    // platform grabs in.
    const QImage image = box->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const Palette& p = lumora::palette(theme);
    // Arrow pixels: nearer the muted text colour than the field's own.
    int upper = 0, lower = 0;
    for (int y = 0; y < image.height(); ++y) {
      // Looks only at the rightmost 22 columns, where the step buttons are. The digits further
      // left would otherwise count as arrow pixels.
      for (int x = image.width() - 22; x < image.width(); ++x) {
        const QRgb px = image.pixel(x, y);
        if (test::color_distance(px, QColor(p.text_muted)) >= test::color_distance(px, QColor(p.surface_alt)))
          continue;
        (y < image.height() / 2 ? upper : lower) += 1;
      }
    }
    // A few pixels in each half are enough: this tells drawn arrows from blank buttons without
    // tying the test to their exact shape.
    QVERIFY2(upper >= 4 && lower >= 4, qPrintable(QStringLiteral("%1 above, %2 below").arg(upper).arg(lower)));
  }

  // With the program's style sheet, as the user sees it: every tab shows,
  // the last one too, and can be clicked.
  void every_tab_is_in_view() {
    test::TempHome home;
    SettingsStore store;
    // The style sheet belongs to the whole application, so it is cleared again at the end and the
    // other tests run without it.
    qApp->setStyleSheet(app_stylesheet(QStringLiteral("dark"), 0.92));
    SettingsWindow w(&store);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTabBar* bar = w.controls().tabs->tabBar();
    for (int i = 0; i < bar->count(); ++i) {
      // A tab that was cut off or scrolled out of sight would have a rectangle reaching beyond the
      // bar.
      QVERIFY2(bar->rect().contains(bar->tabRect(i)), qPrintable(bar->tabText(i)));
    }
    // Clicks where the last tab is drawn instead of setting the index, which would succeed even if
    // a user could not reach the tab.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(bar->count() - 1).center());
    QCOMPARE(w.controls().tabs->currentIndex(), bar->count() - 1);
    qApp->setStyleSheet(QString());
  }

  // Each row: a stored value (empty: absent), what the user types (null: nothing),
  // what the control shows before Save, and what Save stores.
  void load_and_save_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown_text");
    QTest::addColumn<QString>("saved");
    // A null string, which means that nothing is typed. It is not the same as "", which
    // load_and_save() enters as text and which clears the field.
    const QString keep;
    const QString interview = "Interview — act as the candidate";
    QTest::newRow("mode absent") << "mode"
                                 << "" << keep << interview << R"("interview")";
    QTest::newRow("mode meeting") << "mode"
                                  << R"("meeting")" << keep << "Meeting — assist in real time"
                                  << R"("meeting")";
    // A stored value that is not offered shows the default choice, and Save then writes that
    // default over it. The rows for an unknown language and theme follow the same rule.
    QTest::newRow("mode unknown") << "mode"
                                  << R"("boss")" << keep << interview << R"("interview")";
    QTest::newRow("mode chosen") << "mode"
                                 << ""
                                 << "Casual — friendly assistant"
                                 << "Casual — friendly assistant"
                                 << R"("casual")";
    QTest::newRow("age absent") << "age"
                                << "" << keep << ""
                                << R"("")";
    // A number from the file is shown as digits and saved as text. Zero, false and null count as
    // blank, as the next rows and "gender null" show.
    QTest::newRow("age number") << "age"
                                << "28" << keep << "28"
                                << R"("28")";
    QTest::newRow("age zero") << "age"
                              << "0" << keep << ""
                              << R"("")";
    QTest::newRow("age false") << "age"
                               << "false" << keep << ""
                               << R"("")";
    QTest::newRow("age letters") << "age"
                                 << ""
                                 << "abc"
                                 << "abc"
                                 << R"("abc")";
    // Spaces stay visible while editing and are removed when saving, so the shown and saved
    // columns differ.
    QTest::newRow("age trimmed") << "age"
                                 << R"("30")"
                                 << " 42"
                                 << " 42"
                                 << R"("42")";
    // The field takes three characters: of "12345" the keys 4 and 5 have no effect.
    QTest::newRow("age longer than the field") << "age"
                                               << ""
                                               << "12345"
                                               << "123"
                                               << R"("123")";
    // A stored value is matched with the list regardless of case, and the spelling of the list is
    // what gets saved.
    QTest::newRow("gender listed, other case") << "gender"
                                               << R"("male")" << keep << "Male"
                                               << R"("Male")";
    QTest::newRow("gender unlisted") << "gender"
                                     << R"("Other")" << keep << "Other"
                                     << R"("Other")";
    QTest::newRow("gender null") << "gender"
                                 << "null" << keep << ""
                                 << R"("")";
    QTest::newRow("gender typed") << "gender"
                                  << ""
                                  << "  Agender "
                                  << "  Agender "
                                  << R"("Agender")";
    QTest::newRow("custom prompt trimmed") << "custom_prompt"
                                           << R"("\n  be brief \n")" << keep << "\n  be brief \n"
                                           << R"("be brief")";
    const QString emoji = QString::fromUtf8("😀");
    // Trimming comes before cutting: the blank lines at both ends go first, then 2000 of the 2100
    // emoji remain. Cutting first would let the two leading line feeds use up two places and leave
    // 1998. The emoji takes two UTF-16 units, so a limit counted in units would keep just 1000.
    const QString long_prompt = "\n\n" + emoji.repeated(2100) + "\n\n";
    QTest::newRow("custom prompt over 2000 code points")
        << "custom_prompt"
        << "" << long_prompt << long_prompt << QString::fromStdString(Json(emoji.repeated(2000).toStdString()).dump());
    QTest::newRow("mic absent") << "mic_enabled"
                                << "" << keep << "checked"
                                << "true";
    QTest::newRow("mic off") << "mic_enabled"
                             << "false" << keep << "unchecked"
                             << "false";
    QTest::newRow("mic switched off") << "mic_enabled"
                                      << ""
                                      << "unchecked"
                                      << "unchecked"
                                      << "false";
    // An index that is not in the current device list shows the default entry, and saving then
    // stores null for it.
    QTest::newRow("mic device gone") << "mic_device"
                                     << "9999" << keep << "Default (system mic)"
                                     << "null";
    // The microphone is stored as a number. The text "0" does not count as device 0, even though
    // such a device may exist.
    QTest::newRow("mic device as text") << "mic_device"
                                        << R"("0")" << keep << "Default (system mic)"
                                        << "null";
    QTest::newRow("speaker on") << "speaker_enabled"
                                << "true" << keep << "checked"
                                << "true";
    QTest::newRow("speaker absent") << "speaker_enabled"
                                    << "" << keep << "unchecked"
                                    << "false";
    QTest::newRow("speaker device gone") << "speaker_device"
                                         << R"("No Such Speakers")" << keep << "Default speaker"
                                         << "null";
    QTest::newRow("language absent") << "language"
                                     << "" << keep << "Auto-detect"
                                     << R"("")";
    QTest::newRow("language null") << "language"
                                   << "null" << keep << "Auto-detect"
                                   << R"("")";
    QTest::newRow("language German") << "language"
                                     << R"("de")" << keep << "German"
                                     << R"("de")";
    QTest::newRow("language unknown") << "language"
                                      << R"("xx")" << keep << "Auto-detect"
                                      << R"("")";
    QTest::newRow("language chosen") << "language"
                                     << ""
                                     << "Japanese"
                                     << "Japanese"
                                     << R"("ja")";
    // Values outside the range of the box are moved to its nearest end, and that end is saved: 0.5
    // becomes 0.2 here, and 0.0001 becomes 0.001 in the next row.
    QTest::newRow("vad above range") << "vad_threshold"
                                     << "0.5" << keep << "0.200"
                                     << "0.2";
    QTest::newRow("vad below range") << "vad_threshold"
                                     << "0.0001" << keep << "0.001"
                                     << "0.001";
    // The box holds three decimals, so 0.0126 is rounded to 0.013, and the rounded value is what
    // Save writes.
    QTest::newRow("vad rounded") << "vad_threshold"
                                 << "0.0126" << keep << "0.013"
                                 << "0.013";
    // Text in place of a number falls back to the default of 0.012, not to an end of the range.
    QTest::newRow("vad not a number") << "vad_threshold"
                                      << R"("loud")" << keep << "0.012"
                                      << "0.012";
    QTest::newRow("silence absent") << "silence_seconds"
                                    << "" << keep << "0.55"
                                    << "0.55";
    QTest::newRow("silence above range") << "silence_seconds"
                                         << "7" << keep << "5.00"
                                         << "5.0";
    QTest::newRow("min segment below range") << "min_segment_seconds"
                                             << "0.1" << keep << "0.20"
                                             << "0.2";
    QTest::newRow("theme light") << "theme"
                                 << R"("light")" << keep << "light"
                                 << R"("light")";
    QTest::newRow("theme unknown") << "theme"
                                   << R"("blue")" << keep << "dark"
                                   << R"("dark")";
    QTest::newRow("theme chosen") << "theme"
                                  << ""
                                  << "light"
                                  << "light"
                                  << R"("light")";
    QTest::newRow("on top off") << "always_on_top"
                                << "false" << keep << "unchecked"
                                << "false";
    QTest::newRow("invisible off") << "invisible_mode"
                                   << "false" << keep << "unchecked"
                                   << "false";
    QTest::newRow("invisible switched on") << "invisible_mode"
                                           << "false"
                                           << "checked"
                                           << "checked"
                                           << "true";
    QTest::newRow("hotkey stored") << "hotkey_record"
                                   << R"("Ctrl+Alt+R")" << keep << "Ctrl+Alt+R"
                                   << R"("Ctrl+Alt+R")";
    // An action cannot be left without a shortcut: an empty stored value shows the default, and a
    // field cleared by the user is saved as the default too.
    QTest::newRow("hotkey stored empty") << "hotkey_send"
                                         << R"("")" << keep << "Ctrl+Return"
                                         << R"("Ctrl+Return")";
    QTest::newRow("hotkey cleared") << "hotkey_record"
                                    << R"("Ctrl+Alt+R")"
                                    << ""
                                    << ""
                                    << R"("Ctrl+L")";
    // Trimmed first and then found empty, so spaces alone also end as the default.
    QTest::newRow("hotkey only spaces") << "hotkey_record"
                                        << ""
                                        << "   "
                                        << "   "
                                        << R"("Ctrl+L")";
    QTest::newRow("hotkey trimmed") << "hotkey_notes"
                                    << ""
                                    << " Ctrl+Alt+K "
                                    << " Ctrl+Alt+K "
                                    << R"("Ctrl+Alt+K")";
    // The window does not check shortcuts for meaning; text that is no valid shortcut is saved as
    // typed.
    QTest::newRow("hotkey no parser accepts") << "hotkey_quit"
                                              << ""
                                              << "Hyper+Banana"
                                              << "Hyper+Banana"
                                              << R"("Hyper+Banana")";
  }

  void load_and_save() {
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    QFETCH(QString, shown_text);
    QFETCH(QString, saved);
    test::TempHome home;
    Json doc = Json::object();
    // An empty column leaves the key out of the file, so the default applies. A stored empty
    // string is written as "" in quotes inside the raw literal and is therefore not empty here.
    if (!stored.isEmpty()) doc[key.toStdString()] = Json::parse(stored.toStdString());
    doc["ui_opacity"] = 0.5;  // not on any tab
    doc["from_a_later_release"] = "kept";
    write_settings(doc);
    SettingsStore store;
    SettingsWindow w(&store);
    QSignalSpy saved_spy(&w, &SettingsWindow::saved);
    w.show();
    QWidget* c = control(w.controls(), key);
    QVERIFY(c);
    // Tests for null and not for empty, because the "hotkey cleared" row types an empty text on
    // purpose.
    if (!typed.isNull()) enter(c, typed);
    QCOMPARE(shown(c), shown_text);

    QTest::mouseClick(w.controls().save, Qt::LeftButton);
    QCOMPARE(saved_spy.size(), 1);
    QCOMPARE(w.result(), int(QDialog::Accepted));
    QVERIFY(!w.isVisible());
    const Json file = read_json(SETTINGS_FILE());
    // Compares the written form instead of the values, since JSON numbers 5 and 5.0 are equal but
    // differ in the file. Parsing the expected text first gives both sides the same formatting.
    QCOMPARE(QString::fromStdString(file.at(key.toStdString()).dump()),
             QString::fromStdString(Json::parse(saved.toStdString()).dump()));
    // Save must leave alone what has no control in the window: a known setting from elsewhere and
    // a key the program does not know.
    QCOMPARE(file.at("ui_opacity").get<double>(), 0.5);
    QCOMPARE(file.at("from_a_later_release").get<std::string>(), std::string("kept"));
    // Saving here does not count as finishing the onboarding; the flag keeps its default.
    QCOMPARE(file.at("onboarding_complete").get<bool>(), false);
  }

  void closing_without_save_discards_edits_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel") << "cancel";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("close button") << "close";
  }

  void closing_without_save_discards_edits() {
    QFETCH(QString, how);
    test::TempHome home;
    write_settings({{"age", "30"}});
    QVERIFY(test::write_file(JOB_DESCRIPTION_FILE(), "Original text"));
    // The bytes from before are kept, so that even a rewrite with the same values but another
    // layout would be noticed.
    const QByteArray settings_before = test::read_file(SETTINGS_FILE());
    SettingsStore store;
    SettingsWindow w(&store);
    QSignalSpy saved_spy(&w, &SettingsWindow::saved);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Edits a settings field, a choice and the job description, because they end in two different
    // files and both must stay untouched.
    enter(w.controls().age, "99");
    enter(w.controls().theme, "light");
    w.controls().job_desc->setPlainText("Edited");
    if (how == "cancel") {
      QTest::mouseClick(w.controls().cancel, Qt::LeftButton);
    } else if (how == "escape") {
      // The key goes to the text field and has to pass from there to the dialog, as it would while
      // a user is typing.
      QTest::keyClick(w.controls().age, Qt::Key_Escape);
    } else {
      QToolButton* close = nullptr;
      // The header button is not among controls(), so it is looked up by its tooltip. QVERIFY
      // stops the test if that text changes.
      for (auto* b : w.findChildren<QToolButton*>()) {
        if (b->toolTip() == "Close") close = b;
      }
      QVERIFY(close);
      QTest::mouseClick(close, Qt::LeftButton);
    }
    QVERIFY(!w.isVisible());
    QCOMPARE(w.result(), int(QDialog::Rejected));
    QCOMPARE(saved_spy.size(), 0);
    QCOMPARE(test::read_file(SETTINGS_FILE()), settings_before);
    QCOMPARE(test::read_file(JOB_DESCRIPTION_FILE()), QByteArray("Original text"));
  }

  // --- résumé

  void resume_choose_replace_remove() {
    test::TempHome home;
    QTemporaryDir picked;
    const QString pdf = picked.filePath("cv 2024.pdf");
    QVERIFY(test::write_file(pdf, "%PDF first"));
    // Group reading but nothing for others, and a date in the past: values a newly created file
    // would hardly have, so the checks below show that the copy took them from the source.
    QVERIFY(QFile::setPermissions(pdf, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const QDateTime mtime(QDate(2021, 3, 4), QTime(5, 6, 7));
    {
      // The inner scope closes the file before the window copies it, so nothing touches the
      // modification time afterwards.
      QFile f(pdf);
      QVERIFY(f.open(QIODevice::ReadWrite));
      QVERIFY(f.setFileTime(mtime, QFileDevice::FileModificationTime));
    }
    const QString docx = picked.filePath("letter.docx");
    QVERIFY(test::write_file(docx, "PK docx"));

    SettingsStore store;
    SettingsWindow w(&store);
    const auto& ui = w.controls();
    QCOMPARE(ui.resume_name->text(), QString("(no resume)"));

    dialogs::set_next_file_names({pdf});
    QTest::mouseClick(ui.choose_resume, Qt::LeftButton);
    QCOMPARE(ui.resume_name->text(), QString("cv 2024.pdf"));
    const QString stored_pdf = join_path(FILES_PATH(), "cv 2024.pdf");
    QCOMPARE(test::read_file(stored_pdf), QByteArray("%PDF first"));
    // The mask leaves out Qt's owner bits and keeps those for the current user, the group and
    // others.
    QCOMPARE(QFileInfo(stored_pdf).permissions() & 0x0FFF, QFileInfo(pdf).permissions() & 0x0FFF);
    QCOMPARE(QFileInfo(stored_pdf).lastModified(), mtime);

    // Another résumé takes the place of the first, whatever its kind.
    dialogs::set_next_file_names({docx});
    QTest::mouseClick(ui.choose_resume, Qt::LeftButton);
    QCOMPARE(ui.resume_name->text(), QString("letter.docx"));
    QCOMPARE(entries(FILES_PATH()), QStringList({"letter.docx"}));

    // Choosing the stored file itself keeps it.
    dialogs::set_next_file_names({join_path(FILES_PATH(), "letter.docx")});
    QTest::mouseClick(ui.choose_resume, Qt::LeftButton);
    QCOMPARE(ui.resume_name->text(), QString("letter.docx"));
    QCOMPARE(entries(FILES_PATH()), QStringList({"letter.docx"}));

    // A cancelled dialog changes nothing.
    dialogs::set_next_file_names({});
    QTest::mouseClick(ui.choose_resume, Qt::LeftButton);
    QCOMPARE(ui.resume_name->text(), QString("letter.docx"));

    QTest::mouseClick(ui.remove_resume, Qt::LeftButton);
    QCOMPARE(ui.resume_name->text(), QString("(no resume)"));
    QCOMPARE(entries(FILES_PATH()), QStringList());
    // Removing when there is no résumé is no error: the label stays and no message appears.
    QTest::mouseClick(ui.remove_resume, Qt::LeftButton);
    QCOMPARE(ui.resume_name->text(), QString("(no resume)"));
    QCOMPARE(dialogs::last_message(), QString());

    // The window shows what it finds when it opens.
    QVERIFY(test::write_file(join_path(FILES_PATH(), "b.docx"), "x"));
    QVERIFY(test::write_file(join_path(FILES_PATH(), "z.pdf"), "x"));
    SettingsWindow again(&store);
    // The PDF is preferred, although b.docx comes first by name.
    QCOMPARE(again.controls().resume_name->text(), QString("z.pdf"));
  }

  void failed_resume_copy_keeps_the_earlier_one_data() {
    QTest::addColumn<QString>("trouble");
    QTest::newRow("file gone before the copy") << "gone";
    QTest::newRow("unreadable file") << "unreadable";
    QTest::newRow("files folder not writable") << "folder";
    QTest::newRow("not a PDF or DOCX name") << "name";
  }

  void failed_resume_copy_keeps_the_earlier_one() {
    QFETCH(QString, trouble);
    test::TempHome home;
    const QString earlier = join_path(FILES_PATH(), "earlier.pdf");
    QVERIFY(test::write_file(earlier, "%PDF earlier"));
    QTemporaryDir picked;
    // In the "name" row the content is like that of the other rows, so the ending .txt alone is
    // the reason for the refusal.
    QString chosen = picked.filePath(trouble == "name" ? "cv.txt" : "new.pdf");
    // In the "gone" row the path is handed over without a file ever being there, as if it had
    // vanished after the choice.
    if (trouble != "gone") QVERIFY(test::write_file(chosen, "%PDF new"));
    SettingsStore store;
    SettingsWindow w(&store);
    {
      // A process with root's rights is not stopped by file modes, so the rows that depend on them
      // run within this guard.
      test::RespectFilePermissions guard;
      QVERIFY(guard.ok());
      if (trouble == "unreadable") QVERIFY(QFile::setPermissions(chosen, {}));
      if (trouble == "folder") {
        // Without write permission the folder can still be listed and entered, but no file can be
        // created in it.
        QVERIFY(QFile::setPermissions(FILES_PATH(), QFile::ReadOwner | QFile::ExeOwner));
      }
      dialogs::set_next_file_names({chosen});
      // The failure is reported in a message box during the click, so its answer has to be queued
      // beforehand.
      dialogs::set_next_answer(QMessageBox::Ok);
      QTest::mouseClick(w.controls().choose_resume, Qt::LeftButton);
      // Put back in every row, which does no harm where nothing was changed. The folder can then
      // be written to and removed again at the end of the test.
      QFile::setPermissions(FILES_PATH(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QVERIFY2(dialogs::last_message().startsWith("Resume: Failed to import: "), qPrintable(dialogs::last_message()));
    QCOMPARE(w.controls().resume_name->text(), QString("earlier.pdf"));
    QCOMPARE(test::read_file(earlier), QByteArray("%PDF earlier"));
    // The earlier résumé must be the one file left: no partial copy, and no removal before the new
    // file was in place.
    QCOMPARE(entries(FILES_PATH()), QStringList({"earlier.pdf"}));
  }

  // --- job description

  void job_description_is_written_whole() {
    test::TempHome home;
    QVERIFY(test::write_file(JOB_DESCRIPTION_FILE(), "  Senior engineer\n\n— Rust  \n"));
    SettingsStore store;
    SettingsWindow w(&store);
    QCOMPARE(w.controls().job_desc->toPlainText(), QString("  Senior engineer\n\n— Rust  \n"));
    // The blank line end and the leading space must survive, unlike in the custom prompt, which is
    // trimmed.
    w.controls().job_desc->setPlainText("\n Platform team — Zürich \n");
    QTest::mouseClick(w.controls().save, Qt::LeftButton);
    QCOMPARE(w.result(), int(QDialog::Accepted));
    QCOMPARE(test::read_file(JOB_DESCRIPTION_FILE()), QString("\n Platform team — Zürich \n").toUtf8());
    QCOMPARE(entries(FILES_PATH()), QStringList({"job_description.txt"}));
  }

  void job_description_write_failure_keeps_window_open_data() {
    QTest::addColumn<bool>("folder_read_only");
    QTest::newRow("files folder not writable") << true;
    QTest::newRow("a folder in the file's place") << false;
  }

  void job_description_write_failure_keeps_window_open() {
    QFETCH(bool, folder_read_only);
    test::TempHome home;
    // A folder with the file's name blocks the write even where permissions would allow it.
    if (!folder_read_only) QVERIFY(QDir().mkpath(JOB_DESCRIPTION_FILE()));
    SettingsStore store;
    SettingsWindow w(&store);
    QSignalSpy saved_spy(&w, &SettingsWindow::saved);
    w.show();
    // A second edit on another tab shows whether the failed save stored part of the changes.
    enter(w.controls().theme, "light");
    w.controls().job_desc->setPlainText("New text");
    {
      test::RespectFilePermissions guard;
      QVERIFY(guard.ok());
      if (folder_read_only) QVERIFY(QFile::setPermissions(FILES_PATH(), QFile::ReadOwner | QFile::ExeOwner));
      dialogs::set_next_answer(QMessageBox::Ok);
      QTest::mouseClick(w.controls().save, Qt::LeftButton);
      QFile::setPermissions(FILES_PATH(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QVERIFY2(dialogs::last_message().startsWith("Job description: Save failed: "), qPrintable(dialogs::last_message()));
    QCOMPARE(saved_spy.size(), 0);
    QVERIFY(w.isVisible());
    // The job description is written before the settings. When that fails, Save stops there: no
    // settings file appears, the store keeps "dark", and the open window still holds the user's
    // edits for another try.
    QVERIFY(!QFile::exists(SETTINGS_FILE()));
    QCOMPARE(store.get_string("theme"), QString("dark"));
  }

  void unreadable_job_description_data() {
    QTest::addColumn<bool>("edited");
    QTest::newRow("left alone") << false;
    QTest::newRow("edited") << true;
  }

  // A file that could not be read when the window opened stays as it is unless
  // the user wrote something in its place; then it is set aside, not lost.
  void unreadable_job_description() {
    QFETCH(bool, edited);
    test::TempHome home;
    QVERIFY(test::write_file(JOB_DESCRIPTION_FILE(), "The user's own words"));
    SettingsStore store;
    {
      test::RespectFilePermissions guard;
      QVERIFY(guard.ok());
      // With no permission at all the file exists but cannot be read, which the window must not
      // confuse with an absent or empty one.
      QVERIFY(QFile::setPermissions(JOB_DESCRIPTION_FILE(), {}));
      SettingsWindow w(&store);
      QSignalSpy saved_spy(&w, &SettingsWindow::saved);
      QCOMPARE(w.controls().job_desc->toPlainText(), QString());
      if (edited) w.controls().job_desc->setPlainText("Typed anew");
      QTest::mouseClick(w.controls().save, Qt::LeftButton);
      // Save succeeds in both rows: a job description that could not be read does not block the
      // other settings.
      QCOMPARE(saved_spy.size(), 1);
    }
    const QString aside = JOB_DESCRIPTION_FILE() + ".corrupt";
    // The original words are in the .corrupt file after an edit and in their old place otherwise.
    // Wherever they are, they still lack read permission, which is given back before comparing.
    QFile::setPermissions(edited ? aside : JOB_DESCRIPTION_FILE(), QFile::ReadOwner | QFile::WriteOwner);
    if (edited) {
      // The words it could not show are kept beside the new text.
      QCOMPARE(test::read_file(JOB_DESCRIPTION_FILE()), QByteArray("Typed anew"));
      QCOMPARE(test::read_file(aside), QByteArray("The user's own words"));
    } else {
      QCOMPARE(test::read_file(JOB_DESCRIPTION_FILE()), QByteArray("The user's own words"));
      QVERIFY(!QFile::exists(aside));
    }
  }

  // --- account

  void account_shows_the_stored_user_and_signs_out() {
    test::TempHome home;
    // Stored before the window is built, because the account lines are filled in at that point.
    QVERIFY(save_credentials("ann@example.com", "tok-1"));
    SettingsStore store;
    SettingsWindow w(&store);
    w.show();
    const auto& ui = w.controls();
    QCOMPARE(ui.user_line->text(), QString("Signed in as ann@example.com"));
    QCOMPARE(ui.status_line->text(), QString("Token stored in your OS keyring. Use Sign out to remove it."));
    QVERIFY(ui.badge->isVisible());
    QCOMPARE(ui.badge->text(), QString("ann@example.com"));
    QCOMPARE(ui.badge->toolTip(), QString("Signed in as ann@example.com"));

    dialogs::set_next_answer(QMessageBox::Ok);
    QTest::mouseClick(ui.sign_out, Qt::LeftButton);
    QCOMPARE(dialogs::last_message(), QString("Signed out: Credentials cleared."));
    // Signing out takes effect at once and does not wait for Save, which is why Cancel below
    // cannot undo it.
    QVERIFY(!load_credentials().has_value());
    QCOMPARE(ui.user_line->text(), QString("Not signed in."));
    QCOMPARE(ui.status_line->text(), QString("Use the buttons below to sign in or switch accounts."));
    QVERIFY(!ui.badge->isVisible());

    // Cancel does not bring the credentials back.
    QTest::mouseClick(ui.cancel, Qt::LeftButton);
    QVERIFY(!load_credentials().has_value());
  }

  void account_signs_in_through_the_login_window() {
    test::TempHome home;
    SettingsStore store;
    SettingsWindow w(&store);
    w.show();
    const auto& ui = w.controls();
    QVERIFY(!ui.badge->isVisible());
    QTest::mouseClick(ui.sign_in, Qt::LeftButton);
    // The login window is a child of the settings window, so it can be found here and is destroyed
    // together with it.
    auto* login = w.findChild<LoginWindow*>();
    QVERIFY(login);
    QVERIFY(login->isVisible());
    // Modal, yet the click has already returned: the window was opened without a nested event
    // loop, which lets the test go on and fill it in.
    QVERIFY(login->isModal());
    login->username_edit()->setText("bo");
    login->password_edit()->setText("pw");
    QTest::mouseClick(login->sign_in_button(), Qt::LeftButton);
    // The reply from the server arrives through the event loop, so the badge is checked repeatedly
    // until it changes.
    QTRY_COMPARE(ui.badge->text(), QString("bo@example.com"));
    QVERIFY(ui.badge->isVisible());
    QCOMPARE(ui.user_line->text(), QString("Signed in as bo@example.com"));
    // Missing credentials become an empty name here, so the comparison fails with a readable
    // message.
    QCOMPARE(load_credentials().value_or(Credentials{}).username, QString("bo@example.com"));
  }

  // --- audio

  void device_lists_come_from_the_sound_server() {
    test::TempHome home;
    SettingsStore store;
    SettingsWindow w(&store);
    const auto& ui = w.controls();
    const auto inputs = list_input_devices();
    const auto outputs = list_output_devices();
    // The comparisons need at least one device of each kind; with empty lists, back() below would
    // be undefined.
    QVERIFY(!inputs.empty());
    QVERIFY(!outputs.empty());
    // The default entry sits at position 0, so device i is found at i + 1 and the box has one
    // entry more than there are devices.
    QCOMPARE(ui.mic_device->count(), int(inputs.size()) + 1);
    QCOMPARE(ui.mic_device->itemText(0), QString("Default (system mic)"));
    for (size_t i = 0; i < inputs.size(); ++i) {
      QCOMPARE(ui.mic_device->itemText(int(i) + 1), inputs[i].name);
    }
    QCOMPARE(ui.speaker_device->count(), int(outputs.size()) + 1);
    QCOMPARE(ui.speaker_device->itemText(0), QString("Default speaker"));
    QVERIFY(ui.speaker_enabled->isEnabled());

    ui.mic_device->setCurrentIndex(ui.mic_device->count() - 1);
    ui.speaker_device->setCurrentIndex(ui.speaker_device->count() - 1);
    QTest::mouseClick(ui.save, Qt::LeftButton);
    const Json file = read_json(SETTINGS_FILE());
    // The two kinds are stored differently: a microphone by its numeric index, a speaker by its
    // text id.
    QCOMPARE(file.at("mic_device"), Json(inputs.back().index));
    QCOMPARE(file.at("speaker_device"), Json(outputs.back().id.toStdString()));

    // A second window shows the way back, from the stored index and id to the names in the lists.
    SettingsWindow again(&store);
    QCOMPARE(again.controls().mic_device->currentText(), inputs.back().name);
    QCOMPARE(again.controls().speaker_device->currentText(), outputs.back().name);
  }

  void no_sound_server() {
    test::TempHome home;
    write_settings({{"speaker_enabled", true}, {"speaker_device", "anything"}});
    SettingsStore store;
    // Points the audio client at a socket that does not exist. This comes before the window is
    // built, since the device lists are read then.
    test::ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/lumora-test/native");
    SettingsWindow w(&store);
    const auto& ui = w.controls();
    QVERIFY(!ui.speaker_enabled->isEnabled());
    // The stored setting is on, but a speaker that cannot be recorded is shown as off, and Save
    // then stores it as off.
    QVERIFY(!ui.speaker_enabled->isChecked());
    QVERIFY(ui.speaker_enabled->toolTip().contains("restart"));
    QVERIFY(!ui.speaker_device->isEnabled());
    QCOMPARE(ui.speaker_device->count(), 1);
    QCOMPARE(ui.mic_device->count(), 1);
    QTest::mouseClick(ui.save, Qt::LeftButton);
    QCOMPARE(read_json(SETTINGS_FILE()).at("speaker_enabled"), Json(false));
  }

  void sound_server_gone_before_save() {
    test::TempHome home;
    write_settings({{"speaker_enabled", true}});
    SettingsStore store;
    SettingsWindow w(&store);
    QVERIFY(w.controls().speaker_enabled->isChecked());
    // Here the server goes away after the window has opened. The box is still checked, so Save has
    // to look again before it stores the setting.
    test::ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/lumora-test/native");
    QTest::mouseClick(w.controls().save, Qt::LeftButton);
    QCOMPARE(read_json(SETTINGS_FILE()).at("speaker_enabled"), Json(false));
  }

  // --- hotkeys

  void hotkey_rows_follow_the_catalogue_data() {
    QTest::addColumn<platform::Os>("os");
    QTest::addColumn<QString>("format");
    QTest::newRow("linux") << platform::Os::Linux << "Format: Ctrl+M, Ctrl+Shift+H, Alt+J, Esc, Ctrl+Return …";
    QTest::newRow("macos") << platform::Os::MacOS << "Format: Cmd+I, Cmd+Shift+L, Cmd+Ctrl+H, Esc, Cmd+Return …";
  }

  void hotkey_rows_follow_the_catalogue() {
    QFETCH(platform::Os, os);
    QFETCH(QString, format);
    // Set before the store and the window are built, because both the default shortcuts and the
    // texts depend on the system.
    platform::set_os_override(os);
    test::TempHome home;
    write_settings({{"hotkey_record", "Cmd+Alt+K"}});
    SettingsStore store;
    SettingsWindow w(&store);
    const auto& ui = w.controls();
    QCOMPARE(ui.hotkeys.size(), SHORTCUTS().size());
    // The first field's parent holds the form layout. labelForField() then gives the label that
    // really stands beside a field, not just one that exists somewhere.
    auto* form = qobject_cast<QFormLayout*>(ui.hotkeys.begin()->second->parentWidget()->layout());
    QVERIFY(form);
    for (const ShortcutDef& def : SHORTCUTS()) {
      QLineEdit* field = ui.hotkeys.at(def.key);
      auto* label = qobject_cast<QLabel*>(form->labelForField(field));
      QVERIFY(label);
      // Shortcuts that also work in other programs carry two spaces and a star after the label,
      // which the note below the rows explains.
      QCOMPARE(label->text(), def.global_ ? def.label + "  *" : def.label);
      QCOMPARE(field->placeholderText(), humanize(def.default_));
    }
    // macOS shows the stored Alt as Option, a form its parsers take back.
    QCOMPARE(ui.hotkeys.at("hotkey_record")->text(),
             os == platform::Os::MacOS ? QString("Cmd+Option+K") : QString("Cmd+Alt+K"));
    bool note_found = false;
    // The note is not among controls(), so the labels of the window are searched for its full
    // text.
    for (auto* label : w.findChildren<QLabel*>()) {
      if (label->text() == format + "      * = also bound globally (works while another app is focused)") {
        note_found = true;
      }
    }
    QVERIFY(note_found);
  }

  // --- logs

  void log_view_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");
    // A null array means that no file is written at all, which differs from a file with no
    // content.
    QTest::newRow("absent") << QByteArray() << "(log file not created yet)";
    QTest::newRow("short") << QByteArray("one\ntwo\n") << "one\ntwo\n";
    // 199999 letters and a line feed make 200000 bytes, which still fit and are shown uncut.
    QTest::newRow("exactly the limit") << QByteArray(199999, 'x') + "\n" << QString(199999, 'x') + "\n";
    QByteArray lines;
    QString tail;
    for (int i = 0; i < 20000; ++i) {  // 11 bytes a line; the last 200000 bytes start inside line 1818
      const QByteArray line = QByteArray("line ") + QByteArray::number(i).rightJustified(5, '0') + "\n";
      lines += line;
      if (i >= 1819) tail += QString::fromLatin1(line);
    }
    QTest::newRow("longer: from the first whole line") << lines << tail;
    // The last 200000 bytes are letters without a line feed. No whole line starts among them, so
    // the view stays empty.
    QTest::newRow("longer without a line feed") << QByteArray("head\n") + QByteArray(200000, 'y') << QString();
    // The byte ff cannot occur in UTF-8 and is shown as the replacement character, encoded as ef
    // bf bd. The valid text around it must survive.
    QTest::newRow("invalid UTF-8") << QByteArray("ok \xff end ✓\n") << QString::fromUtf8("ok \xef\xbf\xbd end ✓\n");
  }

  void log_view() {
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    test::TempHome home;
    if (!content.isNull()) QVERIFY(test::write_file(LOG_FILE(), content));
    SettingsStore store;
    SettingsWindow w(&store);
    QCOMPARE(w.controls().log_view->toPlainText(), expected);
    QCOMPARE(w.controls().log_path->text(), LOG_FILE());
  }

  void log_actions() {
    test::TempHome home;
    SettingsStore store;
    SettingsWindow w(&store);
    const auto& ui = w.controls();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Brings the Logs tab to the front, the last of the seven that frame() lists. Its buttons must
    // be visible to be clicked, and its scroll bar needs a real size.
    ui.tabs->setCurrentIndex(6);

    dialogs::set_next_answer(QMessageBox::Ok);
    QTest::mouseClick(ui.open_log, Qt::LeftButton);
    QCOMPARE(dialogs::last_message(), QString("Logs: Log file not created yet."));
    QVERIFY(urls_.opened.isEmpty());

    QByteArray many;
    // 500 lines are more than the view can show at once, so there is something to scroll.
    for (int i = 0; i < 500; ++i) many += "entry " + QByteArray::number(i) + "\n";
    QVERIFY(test::write_file(LOG_FILE(), many));
    // The view does not follow the file. It keeps what it found when the window opened until
    // Refresh is pressed.
    QCOMPARE(ui.log_view->toPlainText(), QString("(log file not created yet)"));
    QTest::mouseClick(ui.refresh_log, Qt::LeftButton);
    QCOMPARE(ui.log_view->toPlainText(), QString::fromLatin1(many));
    QScrollBar* bar = ui.log_view->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    // Refresh ends at the bottom, where the newest entries are.
    QCOMPARE(bar->value(), bar->maximum());

    // The clipboard gets the view, which is older than the file until refreshed.
    QVERIFY(test::write_file(LOG_FILE(), many + "later\n"));
    dialogs::set_next_answer(QMessageBox::Ok);
    QTest::mouseClick(ui.copy_log, Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromLatin1(many));
    QCOMPARE(dialogs::last_message(), QString("Logs: Copied current view to clipboard."));

    QTest::mouseClick(ui.open_log, Qt::LeftButton);
    QTest::mouseClick(ui.reveal_log, Qt::LeftButton);
    // Open passes on the log file, reveal the folder it is in. The list keeps the order of the
    // clicks, and the first click, made before the file existed, added nothing.
    QCOMPARE(urls_.opened, QList<QUrl>({QUrl::fromLocalFile(LOG_FILE()), QUrl::fromLocalFile(LOGS_PATH())}));
  }

  // --- the macOS Screen Recording prompt

  void mac_speaker_prompt_data() {
    QTest::addColumn<bool>("stored_on");  // checked by the load step, else by the user
    QTest::addColumn<bool>("granted");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("request_answer");
    QTest::addColumn<bool>("host");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("settings_page");
    const int yes = QMessageBox::Yes;
    const int no = QMessageBox::No;
    // With permission already given there is no question at all, so the answer column has no
    // effect in this row.
    QTest::newRow("already granted") << true << true << yes << false << true << false << true << 0 << false;
    // Declining switches the speaker off again, whether it was on from the file or was just
    // clicked.
    QTest::newRow("declined at load") << true << false << no << false << true << true << false << 0 << false;
    QTest::newRow("declined on toggle") << false << false << no << false << true << true << false << 0 << false;
    QTest::newRow("granted by the prompt") << false << false << yes << true << true << true << true << 1 << false;
    // Agreeing to the question but not getting the permission leaves the box checked and opens the
    // system's settings page, where the user can grant it.
    QTest::newRow("not granted: settings page") << true << false << yes << false << true << true << true << 1 << true;
    QTest::newRow("parent without stay-on-top") << false << false << yes << false << false << true << true << 1 << true;
  }

  void mac_speaker_prompt() {
    QFETCH(bool, stored_on);
    QFETCH(bool, granted);
    QFETCH(int, answer);
    QFETCH(bool, request_answer);
    QFETCH(bool, host);
    QFETCH(bool, asked);
    QFETCH(bool, checked);
    QFETCH(int, requests);
    QFETCH(bool, settings_page);
    platform::set_os_override(platform::Os::MacOS);
    auto fake = std::make_shared<FakeScreenCapture>();
    fake->granted = granted;
    fake->request_answer = request_answer;
    platform::set_mac_screen_capture(fake);
    test::TempHome home;
    write_settings({{"speaker_enabled", stored_on}});
    SettingsStore store;
    StayOnTopWindow main_window;
    QWidget plain_parent;
    // Queued before the window is built, because with the speaker stored as on the question comes
    // up while the controls are being loaded.
    dialogs::set_next_answer(QMessageBox::StandardButton(answer));
    // Made on the heap so that it can be deleted midway, before its parent, to check what happens
    // after it has closed.
    auto* w = new SettingsWindow(&store, host ? static_cast<QWidget*>(&main_window) : &plain_parent);
    const auto& ui = w->controls();
    // On macOS the system's audio is captured as a whole, so there is one fixed entry and nothing
    // to choose.
    QCOMPARE(ui.speaker_device->count(), 1);
    QCOMPARE(ui.speaker_device->itemText(0), QString("System audio (ScreenCaptureKit)"));
    QVERIFY(!ui.speaker_device->isEnabled());
    QVERIFY(ui.speaker_enabled->isEnabled());
    if (!stored_on) ui.speaker_enabled->click();

    QCOMPARE(dialogs::last_message().startsWith("Allow system-audio capture: Lumora needs Screen Recording permission"),
             asked);
    QCOMPARE(ui.speaker_enabled->isChecked(), checked);
    QCOMPARE(fake->requests, requests);
    QCOMPARE(
        urls_.opened.contains(QUrl("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture")),
        settings_page);
    // Stay-on-top is given up only for the system's own prompt. A declined question or a
    // permission already given makes no request and leaves the main window as it is.
    const bool suspended = host && requests > 0;
    QCOMPARE(main_window.suspends, suspended ? 1 : 0);

    // Stay-on-top comes back 20 s later, also when the settings window has closed by then.
    delete w;
    // The timer is a child of the main window and not of the settings window, which has just been
    // deleted. Were it the other way round, the main window would not get its place on top back.
    auto* restore = main_window.findChild<QTimer*>("restore_always_on_top");
    QCOMPARE(restore != nullptr, suspended);
    // A parent that is not a StayOnTopHost has nothing to restore, so no timer may be left on it.
    QVERIFY(!plain_parent.findChild<QTimer*>());
    if (restore) {
      QCOMPARE(restore->interval(), SettingsWindow::RESTORE_ON_TOP_MS);
      QVERIFY(restore->isActive());
      QCOMPARE(main_window.restores, 0);
      // Once the real interval has been checked, the timer is restarted with 0 ms, so the test
      // does not have to sit through it.
      restore->start(0);
      QTRY_COMPARE(main_window.restores, 1);
    }
  }

  void mac_speaker_unavailable() {
    platform::set_os_override(platform::Os::MacOS);
    auto fake = std::make_shared<FakeScreenCapture>();
    // Below macOS 13, the version the tooltip names as needed.
    fake->version = "12.6";
    platform::set_mac_screen_capture(fake);
    test::TempHome home;
    write_settings({{"speaker_enabled", true}});
    SettingsStore store;
    SettingsWindow w(&store);
    QVERIFY(!w.controls().speaker_enabled->isEnabled());
    QVERIFY(!w.controls().speaker_enabled->isChecked());
    QVERIFY(w.controls().speaker_enabled->toolTip().contains("macOS 13"));
    // The speaker was stored as on, yet no permission is asked for, since it could not be used on
    // this version anyway.
    QCOMPARE(dialogs::last_message(), QString());
  }
};

QTEST_MAIN(SettingsWindowTest)
#include "test_settings_window.moc"
