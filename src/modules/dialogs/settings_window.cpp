/*
 * Shows the application's settings in tabs and writes them back when the user presses Save. The
 * constructor builds the widgets into `ui_`, then load_values() fills them from the settings
 * store, the credentials and the job description file; save() goes the other way and closes the
 * window only if the job description could be stored. Combo boxes carry the stored value as item
 * data, and item_value() turns it into JSON for both directions. Sign-in, sign-out and resume
 * changes take effect at once, so Cancel does not undo them. The log tab only reads, and the last
 * method handles the macOS recording permission.
 */
#include "modules/dialogs/settings_window.h"

#include "modules/audio/audio_capture.h"
#include "modules/audio/mac_audio_capture.h"
#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "modules/core/profile_choices.h"
#include "modules/core/settings_keys.h"
#include "modules/core/settings_store.h"
#include "modules/core/shortcut_defs.h"
#include "modules/dialogs/login_window.h"
#include "modules/look/dialogs.h"
#include "modules/look/icons.h"
#include "modules/look/stay_on_top.h"
#include "modules/look/theme.h"
#include "modules/look/window_chrome.h"
#include "modules/service/credentials.h"
#include "modules/service/resume_reader.h"
#include "platform/mac_sck.h"
#include "platform/os.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <exception>

namespace lumora {

namespace {

const Log LOG{"modules.settings_window"};

// The log view shows at most this many bytes from the end of the log file.
constexpr qint64 LOG_TAIL_BYTES = 200000;
// Counted in code points and applied by save(); the field itself accepts longer text.
constexpr qsizetype CUSTOM_PROMPT_MAX = 2000;

// The empty entry must stay first: load_values() selects index 0 when no gender is stored.
const char* const GENDER_CHOICES[] = {"", "Male", "Female", "Non-binary", "Prefer not to say"};

const QString NOTE_STYLE = QStringLiteral("color: #9aa3b8;");
const QString SMALL_NOTE_STYLE = QStringLiteral("color: #9aa3b8; font-size: 11px;");
const QString NOT_SIGNED_IN = QStringLiteral("Not signed in.");
const QString SIGN_IN_HINT = QStringLiteral("Use the buttons below to sign in or switch accounts.");
const QString NO_RESUME = QStringLiteral("(no resume)");
const QString SCREEN_RECORDING_SETTINGS =
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");

QLabel* note(const QString& text, const QString& style, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setStyleSheet(style);
  return label;
}

QPushButton* button(const QString& text, QWidget* parent, const char* object_name = nullptr) {
  auto* b = new QPushButton(text, parent);
  if (object_name) b->setObjectName(QString::fromLatin1(object_name));
  // Return in a text field must not press whichever button happens to be the default.
  b->setAutoDefault(false);
  return b;
}

QDoubleSpinBox* number_box(double minimum, double maximum, double step, int decimals, QWidget* parent) {
  auto* box = new QDoubleSpinBox(parent);
  // The decimals come before the range because the box rounds its limits to the current precision.
  // At the default of two decimals, a minimum of 0.001 would be rounded to 0.
  box->setDecimals(decimals);
  box->setRange(minimum, maximum);
  box->setSingleStep(step);
  return box;
}

// A number box's step arrow as a style sheet image. The icon set has a down
// chevron only; the up one is its mirror image, kept beside it.
QString step_arrow_png(const QString& color, bool up) {
  const QString down = write_icon_png(QStringLiteral("chevron_down"), color, 12);
  if (!up) return down;
  QString path = down;
  // This relies on write_icon_png() putting "qss_chevron_down_" in the file name. Without that
  // part both paths would be equal, the file would count as existing, and the up button would show
  // the down arrow.
  path.replace(QStringLiteral("qss_chevron_down_"), QStringLiteral("qss_chevron_up_"));
  if (!QFileInfo::exists(path)) QImage(down).mirrored(false, true).save(path, "PNG");
  return path;
}

// Gives the JSON form in which an entry is stored: null for an entry added without data, a number
// for an int, and a string for the rest. The number must stay a number, since JSON 3 and JSON "3"
// do not compare equal and select_value() would miss the entry.
Json item_value(const QComboBox* choice, int index) {
  const QVariant data = choice->itemData(index);
  if (!data.isValid()) return nullptr;
  if (data.typeId() == QMetaType::Int) return data.toInt();
  return data.toString().toStdString();
}

// The entry whose value equals the stored one, or the first entry.
void select_value(QComboBox* choice, const Json& stored) {
  for (int i = 0; i < choice->count(); ++i) {
    if (item_value(choice, i) == stored) {
      choice->setCurrentIndex(i);
      return;
    }
  }
  // A stored device that is no longer listed ends up here. For a microphone that is the system
  // default, whose value is null, and this is what the next save() writes.
  choice->setCurrentIndex(0);
}

Json selected_value(const QComboBox* choice) {
  // An index of -1 means that nothing is selected, which is stored as null.
  return choice->currentIndex() < 0 ? Json(nullptr) : item_value(choice, choice->currentIndex());
}

// A stored value as field text; null, false, zero and "" give an empty field.
QString text_form(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("true") : QString();
  // Integers are tested before numbers in general, because an integer passes both tests. A stored
  // 28 becomes "28" here, while 28.5 goes on to the next test and is written as "28.5".
  if (value.is_number_integer())
    return value.get<long long>() == 0 ? QString() : QString::number(value.get<long long>());
  if (value.is_number()) return value.get<double>() == 0.0 ? QString() : QString::fromStdString(value.dump());
  return QString();
}

// The first `limit` characters, counting code points rather than UTF-16 units.
QString first_code_points(const QString& text, qsizetype limit) {
  // Cutting by code point cannot split a surrogate pair. With a limit of 2000, a text of 2001
  // emoji, which is 4002 UTF-16 units, keeps 2000 emoji, or 4000 units; a cut at 2000 units would
  // keep only half as many.
  const QList<uint> points = text.toUcs4();
  if (points.size() <= limit) return text;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), limit);
}

QString speaker_unavailable_tooltip() {
  if (platform::is_macos()) {
    return QStringLiteral(
        "Speaker capture needs macOS 13 (Ventura) or later and Lumora's ScreenCaptureKit "
        "support.");
  }
  return QStringLiteral(
      "System-audio capture needs the loopback capture component (on Linux, a running "
      "PulseAudio or PipeWire sound server). Install it and restart Lumora.");
}

}  // namespace

SettingsWindow::SettingsWindow(SettingsStore* settings, QWidget* parent) : QDialog(parent), settings_(settings) {
  setWindowTitle(QStringLiteral("Lumora — Settings"));
  setMinimumSize(640, 520);
  // It draws its own header and close button; a system title bar would be cut by the rounded mask.
  setWindowFlag(Qt::FramelessWindowHint);
  hide_from_taskbar(this);
  install_rounded_corners(this, 12);
  install_window_drag(this);
  // The widgets must exist before load_values() fills them. `settings_` is already read while the
  // audio tab is being built, so the store must not be null.
  build();
  load_values();
}

void SettingsWindow::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 16);
  outer->setSpacing(14);

  auto* header = new QHBoxLayout();
  auto* title = new QLabel(QStringLiteral("Settings"), this);
  title->setObjectName(QStringLiteral("title"));
  title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600;"));
  header->addWidget(title);
  header->addStretch();
  ui_.badge = new QLabel(this);
  ui_.badge->setStyleSheet(
      QStringLiteral("color: #88c0d0; padding: 4px 10px; border: 1px solid #3b4256; border-radius: 12px; "
                     "font-size: 12px; background: rgba(255,255,255,0.04);"));
  // The badge stays hidden until refresh_account_view() finds a signed-in user name.
  ui_.badge->hide();
  header->addWidget(ui_.badge);
  header->addSpacing(6);
  header->addWidget(make_close_button(this));
  outer->addLayout(header);

  ui_.tabs = new QTabWidget(this);
  ui_.tabs->addTab(build_account_tab(), QStringLiteral("Account"));
  ui_.tabs->addTab(build_profile_tab(), QStringLiteral("Profile"));
  ui_.tabs->addTab(build_resume_tab(), QStringLiteral("Resume && Job"));  // "&&" shows one "&", not a mnemonic
  ui_.tabs->addTab(build_audio_tab(), QStringLiteral("Audio"));
  ui_.tabs->addTab(build_hotkeys_tab(), QStringLiteral("Hotkeys"));
  ui_.tabs->addTab(build_appearance_tab(), QStringLiteral("Appearance"));
  ui_.tabs->addTab(build_logs_tab(), QStringLiteral("Logs"));
  // Every tab in view: the window opens wide enough for the whole row instead
  // of hiding the last tabs behind scroll arrows, which the style sheet's
  // transparent tool buttons leave blank.
  ui_.tabs->tabBar()->setUsesScrollButtons(false);
  outer->addWidget(ui_.tabs, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  ui_.cancel = button(QStringLiteral("Cancel"), this);
  connect(ui_.cancel, &QPushButton::clicked, this, &QDialog::reject);
  ui_.save = button(QStringLiteral("Save"), this, "primary");
  // Save is connected to save() rather than to accept(), so that a failed write can leave the
  // window open with the user's input intact.
  connect(ui_.save, &QPushButton::clicked, this, &SettingsWindow::save);
  buttons->addWidget(ui_.cancel);
  buttons->addWidget(ui_.save);
  outer->addLayout(buttons);
}

QWidget* SettingsWindow::build_account_tab() {
  auto* tab = new QWidget(this);
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(12);
  ui_.user_line = new QLabel(NOT_SIGNED_IN, tab);
  ui_.user_line->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600;"));
  layout->addWidget(ui_.user_line);
  ui_.status_line = note(SIGN_IN_HINT, NOTE_STYLE, tab);
  layout->addWidget(ui_.status_line);
  auto* row = new QHBoxLayout();
  ui_.sign_in = button(QStringLiteral("Sign in / switch account"), tab, "primary");
  connect(ui_.sign_in, &QPushButton::clicked, this, &SettingsWindow::launch_login);
  ui_.sign_out = button(QStringLiteral("Sign out"), tab, "ghost");
  connect(ui_.sign_out, &QPushButton::clicked, this, &SettingsWindow::sign_out);
  row->addWidget(ui_.sign_in);
  row->addWidget(ui_.sign_out);
  row->addStretch();
  layout->addLayout(row);
  layout->addStretch();
  return tab;
}

QWidget* SettingsWindow::build_profile_tab() {
  auto* tab = new QWidget(this);
  auto* form = new QFormLayout(tab);
  form->setContentsMargins(8, 8, 8, 8);
  form->setSpacing(10);

  ui_.mode = new QComboBox(tab);
  // The description is what the user sees; the value beside it is what is compared on loading and
  // stored on saving.
  for (const ModeChoice& m : MODE_CHOICES)
    ui_.mode->addItem(QString::fromUtf8(m.described), QString::fromUtf8(m.value));
  form->addRow(QStringLiteral("Default mode"), ui_.mode);

  ui_.age = new QLineEdit(tab);
  ui_.age->setPlaceholderText(QStringLiteral("e.g. 28"));
  ui_.age->setMaxLength(3);
  form->addRow(QStringLiteral("Age"), ui_.age);

  ui_.gender = new QComboBox(tab);
  ui_.gender->setEditable(true);
  // Typed text is saved as it stands; it must not become a new entry of the list.
  ui_.gender->setInsertPolicy(QComboBox::NoInsert);
  // These entries carry no data. Since the box is editable, load_values() and save() work with its
  // text instead of an item value.
  for (const char* g : GENDER_CHOICES) ui_.gender->addItem(QString::fromUtf8(g));
  form->addRow(QStringLiteral("Gender"), ui_.gender);

  form->addRow(note(QStringLiteral("Mode shapes the assistant's voice. Age and gender are optional and used only to "
                                   "personalise tone."),
                    NOTE_STYLE, tab));

  ui_.custom_prompt = new QPlainTextEdit(tab);
  ui_.custom_prompt->setFixedHeight(96);
  ui_.custom_prompt->setPlaceholderText(
      QStringLiteral("Optional. Extra instructions for the AI — e.g. \"Reply in Spanish.\", \"Focus on backend "
                     "topics.\", \"Match a senior engineer's register.\""));
  form->addRow(QStringLiteral("Custom prompt"), ui_.custom_prompt);
  return tab;
}

QWidget* SettingsWindow::build_resume_tab() {
  auto* tab = new QWidget(this);
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(12);
  layout->addWidget(new QLabel(QStringLiteral("Resume (PDF or DOCX)"), tab));
  auto* row = new QHBoxLayout();
  ui_.resume_name = new QLabel(NO_RESUME, tab);
  ui_.resume_name->setStyleSheet(NOTE_STYLE);
  row->addWidget(ui_.resume_name, 1);
  ui_.choose_resume = button(QStringLiteral("Choose file…"), tab);
  // Choosing or removing a resume acts on the stored file immediately, without waiting for Save.
  connect(ui_.choose_resume, &QPushButton::clicked, this, &SettingsWindow::choose_resume);
  ui_.remove_resume = button(QStringLiteral("Remove"), tab, "ghost");
  connect(ui_.remove_resume, &QPushButton::clicked, this, &SettingsWindow::clear_resume);
  row->addWidget(ui_.choose_resume);
  row->addWidget(ui_.remove_resume);
  layout->addLayout(row);
  layout->addSpacing(6);
  layout->addWidget(new QLabel(QStringLiteral("Job description"), tab));
  ui_.job_desc = new QPlainTextEdit(tab);
  ui_.job_desc->setPlaceholderText(QStringLiteral("Paste the job description here…"));
  layout->addWidget(ui_.job_desc, 1);
  return tab;
}

QWidget* SettingsWindow::build_audio_tab() {
  auto* tab = new QWidget(this);
  auto* form = new QFormLayout(tab);
  form->setContentsMargins(8, 8, 8, 8);
  form->setSpacing(10);

  ui_.mic_enabled = new QCheckBox(QStringLiteral("Capture from microphone"), tab);
  ui_.mic_enabled->setChecked(true);
  form->addRow(ui_.mic_enabled);

  ui_.mic_device = new QComboBox(tab);
  // The default entry has no data and so stands for null. The real devices carry their index,
  // which is matched against the stored value when the settings are loaded.
  ui_.mic_device->addItem(QStringLiteral("Default (system mic)"));
  for (const InputDevice& d : list_input_devices()) ui_.mic_device->addItem(d.name, d.index);
  form->addRow(QStringLiteral("Microphone device"), ui_.mic_device);

  ui_.speaker_enabled = new QCheckBox(QStringLiteral("Capture system audio (speaker / meeting / video)"), tab);
  form->addRow(ui_.speaker_enabled);

  ui_.speaker_device = new QComboBox(tab);
  if (platform::is_macos()) {
    // There is a single source on macOS, so the box only informs: it is disabled, and its entry
    // without data is stored as null.
    ui_.speaker_device->addItem(QStringLiteral("System audio (ScreenCaptureKit)"));
    ui_.speaker_device->setEnabled(false);
  } else {
    ui_.speaker_device->addItem(QStringLiteral("Default speaker"));
    for (const OutputDevice& d : list_output_devices()) ui_.speaker_device->addItem(d.name, d.id);
  }
  form->addRow(QStringLiteral("Speaker device"), ui_.speaker_device);

  // The result is kept for load_values(), which leaves the speaker box unchecked when capture is
  // not supported. Without that test a stored "on" would show as checked in a box the user cannot
  // change.
  loopback_ = loopback_supported();
  if (!loopback_) {
    ui_.speaker_enabled->setEnabled(false);
    ui_.speaker_device->setEnabled(false);
    ui_.speaker_enabled->setToolTip(speaker_unavailable_tooltip());
  }
  if (platform::is_macos()) {
    // The connection is made before load_values() runs, so a stored "on" passes through the
    // permission check as well, not only a click by the user.
    connect(ui_.speaker_enabled, &QCheckBox::toggled, this, &SettingsWindow::on_mac_speaker_toggled);
  }

  form->addRow(note(QStringLiteral("Microphone transcribes what you say. Speaker transcribes what the other side says "
                                   "(meeting, podcast, video). You can enable either, or both at the same time."),
                    SMALL_NOTE_STYLE, tab));

  ui_.language = new QComboBox(tab);
  for (const LanguageChoice& l : LANGUAGE_CHOICES) {
    ui_.language->addItem(QString::fromUtf8(l.shown), QString::fromUtf8(l.code));
  }
  form->addRow(QStringLiteral("Spoken language"), ui_.language);

  // The application style sheet leaves number boxes to the platform style, whose
  // light field would hold the dark theme's light text; they take the fields' look.
  const Palette& pal = lumora::palette(settings_->get_string(keys::THEME));
  // A styled frame leaves the step buttons without arrows: they get their own.
  const QString number_style =
      QStringLiteral(
          "QDoubleSpinBox { background-color: %1; border: 1px solid %2; border-radius: 8px; "
          "padding: 4px 8px; selection-background-color: %3; selection-color: %4; }"
          "QDoubleSpinBox::up-button, QDoubleSpinBox::down-button { subcontrol-origin: border; width: 22px; "
          "border: none; background: transparent; }"
          "QDoubleSpinBox::up-button { subcontrol-position: top right; }"
          "QDoubleSpinBox::down-button { subcontrol-position: bottom right; }"
          "QDoubleSpinBox::up-button:hover, QDoubleSpinBox::down-button:hover { background-color: %2; }"
          "QDoubleSpinBox::up-arrow { image: url(%5); width: 12px; height: 12px; }"
          "QDoubleSpinBox::down-arrow { image: url(%6); width: 12px; height: 12px; }")
          .arg(pal.surface_alt, pal.border, pal.accent, pal.bg, step_arrow_png(pal.text_muted, true),
               step_arrow_png(pal.text_muted, false));
  // Three decimals are needed for steps of 0.001. The box clamps what it is given: a stored 0.5 is
  // shown as 0.2, and the next save() writes 0.2.
  ui_.vad_threshold = number_box(0.001, 0.2, 0.001, 3, tab);
  form->addRow(QStringLiteral("VAD threshold (RMS)"), ui_.vad_threshold);
  // The two durations share one range, so a stored 10 seconds is shown, and later saved, as 5.
  ui_.silence_seconds = number_box(0.2, 5.0, 0.1, 2, tab);
  form->addRow(QStringLiteral("Silence cutoff (seconds)"), ui_.silence_seconds);
  ui_.min_segment_seconds = number_box(0.2, 5.0, 0.1, 2, tab);
  form->addRow(QStringLiteral("Min segment (seconds)"), ui_.min_segment_seconds);
  for (QDoubleSpinBox* box : {ui_.vad_threshold, ui_.silence_seconds, ui_.min_segment_seconds}) {
    box->setStyleSheet(number_style);
  }
  return tab;
}

QWidget* SettingsWindow::build_hotkeys_tab() {
  auto* tab = new QWidget(this);
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(tab);
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the form follow the width of the scroll area instead of staying at its own size hint.
  scroll->setWidgetResizable(true);
  auto* content = new QWidget(scroll);
  auto* form = new QFormLayout(content);
  form->setContentsMargins(12, 12, 12, 12);
  form->setHorizontalSpacing(18);
  form->setVerticalSpacing(10);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // load_values() and save() walk the same list and look fields up by `def.key`, so each
  // definition needs its field here and a key of its own. Two definitions with one key would leave
  // the first field unreachable.
  for (const ShortcutDef& def : SHORTCUTS()) {
    auto* field = new QLineEdit(content);
    field->setMinimumHeight(34);
    field->setStyleSheet(QStringLiteral("font-size: 13px; padding: 4px 10px;"));
    // The default is shown as a hint because an emptied field is saved as the default.
    field->setPlaceholderText(humanize(def.default_));
    ui_.hotkeys[def.key] = field;
    form->addRow(def.global_ ? def.label + QStringLiteral("  *") : def.label, field);
  }
  const QString format = platform::is_macos()
                             ? QStringLiteral("Format: Cmd+I, Cmd+Shift+L, Cmd+Ctrl+H, Esc, Cmd+Return …")
                             : QStringLiteral("Format: Ctrl+M, Ctrl+Shift+H, Alt+J, Esc, Ctrl+Return …");
  form->addRow(note(format + QStringLiteral("      * = also bound globally (works while another app is focused)"),
                    SMALL_NOTE_STYLE, content));
  scroll->setWidget(content);
  layout->addWidget(scroll);
  return tab;
}

QWidget* SettingsWindow::build_appearance_tab() {
  auto* tab = new QWidget(this);
  auto* form = new QFormLayout(tab);
  form->setContentsMargins(8, 8, 8, 8);
  form->setSpacing(10);
  ui_.theme = new QComboBox(tab);
  // The visible words are also the stored values: loading searches for them and saving writes
  // them. Changing the wording here would change what is stored.
  ui_.theme->addItems({QStringLiteral("dark"), QStringLiteral("light")});
  form->addRow(QStringLiteral("Theme"), ui_.theme);
  ui_.always_on_top = new QCheckBox(QStringLiteral("Keep window always on top"), tab);
  form->addRow(ui_.always_on_top);
  ui_.invisible_mode = new QCheckBox(QStringLiteral("Hide from screen capture (invisible mode)"), tab);
  form->addRow(ui_.invisible_mode);
  return tab;
}

QWidget* SettingsWindow::build_logs_tab() {
  auto* tab = new QWidget(this);
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(8);

  ui_.log_path = note(LOG_FILE(), SMALL_NOTE_STYLE, tab);
  ui_.log_path->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(ui_.log_path);

  ui_.log_view = new QPlainTextEdit(tab);
  ui_.log_view->setReadOnly(true);
  ui_.log_view->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont font(QStringLiteral("Menlo"), 10);
  font.setStyleHint(QFont::Monospace);
  // QFont accepts a family that is not installed and substitutes another, so the installed
  // families are checked. If Menlo is missing, the system's fixed-width font is used, set to the
  // same 10 points.
  if (!QFontDatabase::families().contains(QStringLiteral("Menlo"))) {
    font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(10);
  }
  ui_.log_view->setFont(font);
  ui_.log_view->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: rgba(0,0,0,0.25); color: #cdd2dc; border: 1px solid #3b4256; "
                     "border-radius: 6px; padding: 6px; }"));
  layout->addWidget(ui_.log_view, 1);

  auto* row = new QHBoxLayout();
  ui_.refresh_log = button(QStringLiteral("Refresh"), tab);
  connect(ui_.refresh_log, &QPushButton::clicked, this, &SettingsWindow::reload_log);
  ui_.open_log = button(QStringLiteral("Open in editor"), tab);
  connect(ui_.open_log, &QPushButton::clicked, this, &SettingsWindow::open_log_in_editor);
  ui_.reveal_log = button(QStringLiteral("Show in folder"), tab);
  connect(ui_.reveal_log, &QPushButton::clicked, this, &SettingsWindow::reveal_log_in_folder);
  ui_.copy_log = button(QStringLiteral("Copy to clipboard"), tab);
  connect(ui_.copy_log, &QPushButton::clicked, this, &SettingsWindow::copy_log_to_clipboard);
  for (QPushButton* b : {ui_.refresh_log, ui_.open_log, ui_.reveal_log, ui_.copy_log}) row->addWidget(b);
  row->addStretch();
  layout->addLayout(row);

  // Needs `ui_.log_view`, so it comes after the view is created. This fills the tab once, when the
  // window is built; after that the text changes only through Refresh.
  reload_log();
  return tab;
}

// --- load and save

void SettingsWindow::load_values() {
  // Fills the widgets from what is stored and assumes that build() has run. Values that do not fit
  // a widget are replaced by a fallback or clamped, so a later save() may write something other
  // than what was read.
  refresh_account_view();
  QDir().mkpath(FILES_PATH());
  const std::optional<QString> resume = existing_resume();
  ui_.resume_name->setText(resume ? QFileInfo(*resume).fileName() : NO_RESUME);
  read_job_desc();
  // The loaded text is also kept in `job_desc_loaded_`, which save() compares with the field to
  // see whether the user changed it when the file could not be read.
  ui_.job_desc->setPlainText(job_desc_loaded_);

  ui_.mic_enabled->setChecked(settings_->get_bool(keys::MIC_ENABLED));
  select_value(ui_.mic_device, settings_->get(keys::MIC_DEVICE));
  // On macOS this may ask for the Screen Recording permission at once.
  if (loopback_) ui_.speaker_enabled->setChecked(settings_->get_bool(keys::SPEAKER_ENABLED));
  select_value(ui_.speaker_device, settings_->get(keys::SPEAKER_DEVICE));
  ui_.vad_threshold->setValue(settings_->get_double(keys::VAD_THRESHOLD));
  ui_.silence_seconds->setValue(settings_->get_double(keys::SILENCE_SECONDS));
  ui_.min_segment_seconds->setValue(settings_->get_double(keys::MIN_SEGMENT_SECONDS));
  select_value(ui_.language, settings_->get_string(keys::LANGUAGE).toStdString());
  for (const ShortcutDef& def : SHORTCUTS()) ui_.hotkeys[def.key]->setText(humanize(get(*settings_, def.action)));
  // The search gives -1 for a theme that is not in the list, and the first entry, "dark", is taken
  // instead.
  const int theme = ui_.theme->findText(settings_->get_string(keys::THEME));
  ui_.theme->setCurrentIndex(theme < 0 ? 0 : theme);
  ui_.always_on_top->setChecked(settings_->get_bool(keys::ALWAYS_ON_TOP));
  ui_.invisible_mode->setChecked(settings_->get_bool(keys::INVISIBLE_MODE));

  select_value(ui_.mode, mode_or_default(settings_->get_string(keys::MODE)).toStdString());
  ui_.age->setText(text_form(settings_->get(keys::AGE)));
  const QString gender = text_form(settings_->get(keys::GENDER));
  // The match ignores case, so a stored "female" selects "Female". An empty value skips the search
  // and takes the blank entry at index 0.
  const int listed = gender.isEmpty() ? 0 : ui_.gender->findText(gender, Qt::MatchFixedString);
  if (listed >= 0) {
    ui_.gender->setCurrentIndex(listed);
  } else {
    // The index is set first because selecting an entry overwrites the edit text. In the other
    // order, a gender the user had typed in would be lost from the field.
    ui_.gender->setCurrentIndex(0);
    ui_.gender->setEditText(gender);
  }
  ui_.custom_prompt->setPlainText(settings_->get_string(keys::CUSTOM_PROMPT));
}

// Stores the job description first, since that is the step that can stop the save. If it fails,
// the method returns before touching the settings, and the window stays open for another try.
// After that the settings go to the store in one update, `saved` is emitted, and the window is
// accepted.
void SettingsWindow::save() {
  QDir().mkpath(FILES_PATH());
  const QString job_desc = ui_.job_desc->toPlainText();
  // After a failed read `job_desc_loaded_` is empty, so this holds when the field is still empty
  // too. Writing then would replace contents the user never saw with an empty file. If the user
  // has typed "Backend role", the texts differ and the other branch runs.
  if (job_desc_unreadable_ && job_desc == job_desc_loaded_) {
    LOG.info(QStringLiteral("Leaving the unreadable job description file as it is"));
  } else {
    QString error;
    // The user's new text replaces a file we could not read only once that file
    // is set aside. Anything else in its place (a folder) is not ours to move.
    if (job_desc_unreadable_ && QFileInfo(JOB_DESCRIPTION_FILE()).isFile()) {
      const QString aside = set_aside_unreadable(JOB_DESCRIPTION_FILE(), &error);
      if (aside.isEmpty()) {
        LOG.warning(QStringLiteral("Cannot set the unreadable job description aside: ") + error);
        dialogs::warning(this, QStringLiteral("Job description"), QStringLiteral("Save failed: ") + error);
        return;
      }
      LOG.warning(QStringLiteral("The unreadable job description was set aside as ") + aside);
      // The old file has been moved by now. Clearing the flag keeps a second press of Save, after
      // a failed write below, from trying to set a file aside again.
      job_desc_unreadable_ = false;
    }
    if (!write_file_atomically(JOB_DESCRIPTION_FILE(), job_desc.toUtf8(), &error)) {
      LOG.warning(QStringLiteral("Job description save failed: ") + error);
      dialogs::warning(this, QStringLiteral("Job description"), QStringLiteral("Save failed: ") + error);
      return;
    }
  }

  Json update = Json::object();
  // With no mode selected the value is null, and the default mode is stored in its place. The keys
  // are passed as bare pointers from data(), so the constants must be null-terminated.
  const Json mode = selected_value(ui_.mode);
  update[keys::MODE.data()] = mode.is_string() ? mode : Json(DEFAULT_MODE.data());
  // Age is stored as text, even if it was a number before; text_form() reads both forms back.
  update[keys::AGE.data()] = ui_.age->text().trimmed().toStdString();
  update[keys::GENDER.data()] = ui_.gender->currentText().trimmed().toStdString();
  // Trimming comes before the cut, so spaces at the start do not use up part of the 2000
  // characters.
  update[keys::CUSTOM_PROMPT.data()] =
      first_code_points(ui_.custom_prompt->toPlainText().trimmed(), CUSTOM_PROMPT_MAX).toStdString();
  update[keys::MIC_ENABLED.data()] = ui_.mic_enabled->isChecked();
  update[keys::MIC_DEVICE.data()] = selected_value(ui_.mic_device);
  // Support is asked for again at this point, so that "on" is stored only where capture can work
  // at the time of saving.
  update[keys::SPEAKER_ENABLED.data()] = ui_.speaker_enabled->isChecked() && loopback_supported();
  update[keys::SPEAKER_DEVICE.data()] = selected_value(ui_.speaker_device);
  update[keys::VAD_THRESHOLD.data()] = ui_.vad_threshold->value();
  update[keys::SILENCE_SECONDS.data()] = ui_.silence_seconds->value();
  update[keys::MIN_SEGMENT_SECONDS.data()] = ui_.min_segment_seconds->value();
  update[keys::LANGUAGE.data()] = selected_value(ui_.language);
  update[keys::THEME.data()] = ui_.theme->currentText().toStdString();
  update[keys::ALWAYS_ON_TOP.data()] = ui_.always_on_top->isChecked();
  update[keys::INVISIBLE_MODE.data()] = ui_.invisible_mode->isChecked();
  for (const ShortcutDef& def : SHORTCUTS()) {
    const QString typed = ui_.hotkeys[def.key]->text().trimmed();
    // An empty field means "use the default", so clearing a field resets a shortcut rather than
    // switching it off.
    update[def.key.toStdString()] = (typed.isEmpty() ? def.default_ : typed).toStdString();
  }
  settings_->update(update);
  Q_EMIT saved();
  accept();
}

// --- account

void SettingsWindow::refresh_account_view() {
  const std::optional<Credentials> creds = load_credentials();
  // Credentials without a user name count as not signed in. The method sets the badge and both
  // lines in either case, so it can be called again after each sign-in or sign-out.
  if (creds && !creds->username.isEmpty()) {
    const QString& who = creds->username;
    ui_.user_line->setText(QStringLiteral("Signed in as ") + who);
    ui_.status_line->setText(QStringLiteral("Token stored in your OS keyring. Use Sign out to remove it."));
    ui_.badge->setText(who);
    ui_.badge->setToolTip(QStringLiteral("Signed in as ") + who);
    ui_.badge->show();
  } else {
    ui_.user_line->setText(NOT_SIGNED_IN);
    ui_.status_line->setText(SIGN_IN_HINT);
    ui_.badge->hide();
  }
}

void SettingsWindow::launch_login() {
  // Modal, but without a nested event loop: the window may close while a sign-in runs.
  auto* login = new LoginWindow(this);
  login->setAttribute(Qt::WA_DeleteOnClose);
  connect(login, &LoginWindow::signed_in, this, [this] { refresh_account_view(); });
  login->show();
}

void SettingsWindow::sign_out() {
  clear_credentials();
  refresh_account_view();
  dialogs::information(this, QStringLiteral("Signed out"), QStringLiteral("Credentials cleared."));
}

// --- résumé and job description

void SettingsWindow::choose_resume() {
  const QString chosen = dialogs::get_open_file_name(this, QStringLiteral("Choose resume"), QString(),
                                                     QStringLiteral("Resume (*.pdf *.docx)"));
  if (chosen.isEmpty()) return;
  QString error;
  // The import happens now, and the label takes the name it returns. On failure the method leaves
  // early, and the label keeps the previous name.
  const std::optional<QString> name = import_resume(chosen, &error);
  if (!name) {
    LOG.warning(QStringLiteral("Resume import failed: ") + error);
    dialogs::warning(this, QStringLiteral("Resume"), QStringLiteral("Failed to import: ") + error);
    return;
  }
  ui_.resume_name->setText(*name);
}

void SettingsWindow::clear_resume() {
  remove_resume();
  ui_.resume_name->setText(NO_RESUME);
}

// Tells a missing file from an unreadable one. A missing file gives an empty text and leaves the
// flag false, so save() may create it; a failed open or read sets the flag, which makes save()
// protect the existing file.
void SettingsWindow::read_job_desc() {
  job_desc_loaded_.clear();
  job_desc_unreadable_ = false;
  QFile f(JOB_DESCRIPTION_FILE());
  if (!f.exists()) return;
  if (!f.open(QIODevice::ReadOnly)) {
    LOG.warning(QStringLiteral("Cannot read the job description: ") + f.errorString());
    job_desc_unreadable_ = true;
    return;
  }
  const QByteArray bytes = f.readAll();
  // readAll() reports no failure of its own and may return only part of the file, so the error
  // state is checked before the bytes are trusted.
  if (f.error() != QFileDevice::NoError) {
    LOG.warning(QStringLiteral("Cannot read the job description: ") + f.errorString());
    job_desc_unreadable_ = true;
    return;
  }
  job_desc_loaded_ = QString::fromUtf8(bytes);
}

// --- logs

void SettingsWindow::reload_log() {
  // Shows the end of the log or, if that fails, a message in the same view. Of a file of 250000
  // bytes it skips the first 50000, reads the rest and drops everything up to the first line feed.
  // A file of at most 200000 bytes is shown whole.
  const QString path = LOG_FILE();
  if (!QFileInfo::exists(path)) {
    ui_.log_view->setPlainText(QStringLiteral("(log file not created yet)"));
    return;
  }
  QFile f(path);
  QByteArray bytes;
  bool ok = f.open(QIODevice::ReadOnly);
  if (ok) {
    const qint64 size = f.size();
    const bool tail = size > LOG_TAIL_BYTES;
    ok = !tail || f.seek(size - LOG_TAIL_BYTES);
    if (ok) bytes = f.readAll();
    ok = ok && f.error() == QFileDevice::NoError;
    if (ok && tail) {
      // Start at the beginning of a line; a stretch without a line feed shows nothing.
      const qsizetype newline = bytes.indexOf('\n');
      // Cutting after a line feed also keeps the text from starting inside a multi-byte UTF-8
      // character, because that byte never occurs within one.
      bytes = newline < 0 ? QByteArray() : bytes.mid(newline + 1);
    }
  }
  if (!ok) {
    ui_.log_view->setPlainText(QStringLiteral("(failed to read log: ") + f.errorString() + QStringLiteral(")"));
    return;
  }
  ui_.log_view->setPlainText(QString::fromUtf8(bytes));
  // The newest entries are at the bottom, so the view is moved there after each load.
  ui_.log_view->moveCursor(QTextCursor::End);
  ui_.log_view->verticalScrollBar()->setValue(ui_.log_view->verticalScrollBar()->maximum());
}

void SettingsWindow::open_log_in_editor() {
  const QString path = LOG_FILE();
  if (!QFileInfo::exists(path)) {
    dialogs::information(this, QStringLiteral("Logs"), QStringLiteral("Log file not created yet."));
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void SettingsWindow::reveal_log_in_folder() {
  // Opens the folder that holds the log, so unlike open_log_in_editor() it does not need the log
  // file to exist.
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(LOG_FILE()).path()));
}

void SettingsWindow::copy_log_to_clipboard() {
  // Copies what the view holds, which may be just the tail of the log or a message, and not the
  // file itself.
  QGuiApplication::clipboard()->setText(ui_.log_view->toPlainText());
  dialogs::information(this, QStringLiteral("Logs"), QStringLiteral("Copied current view to clipboard."));
}

// --- macOS Screen Recording permission

void SettingsWindow::on_mac_speaker_toggled(bool checked) {
  // Runs on each change of the speaker box, including those made by code. It asks the user only
  // when the box was switched on, screen capture is available and the permission has not been
  // granted; otherwise it returns without a question.
  if (!checked || !platform::is_macos()) return;
  if (!platform::mac_screen_capture()) return;
  if (has_permission()) return;
  const QMessageBox::StandardButton answer = dialogs::question(
      this, QStringLiteral("Allow system-audio capture"),
      QStringLiteral("Lumora needs Screen Recording permission to listen to the interviewer's voice (uses Apple's "
                     "ScreenCaptureKit — no virtual driver required).\n\n"
                     "After you click Allow in the next macOS prompt, the system will close Lumora so the permission "
                     "takes effect. Just relaunch the app and speaker capture will work.\n\n"
                     "Continue?"),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
  if (answer != QMessageBox::Yes) {
    // This triggers the handler again with `checked` false, and that call ends at its first test.
    ui_.speaker_enabled->setChecked(false);
    return;
  }
  QWidget* parent = parentWidget();
  // The cast gives null when there is no parent or the parent is of another kind; the stay-on-top
  // steps are then skipped, and the permission is still requested.
  auto* host = dynamic_cast<StayOnTopHost*>(parent);
  if (host) {
    // The exception is caught here so that a failed suspend does not stop the permission request.
    try {
      host->suspend_always_on_top();
    } catch (const std::exception& e) {
      LOG.exception(QStringLiteral("Could not suspend stay-on-top"), e);
    }
  }
  // If the request does not yield the permission, the system's privacy page is opened so that the
  // user can grant it there.
  if (!request_permission()) QDesktopServices::openUrl(QUrl(SCREEN_RECORDING_SETTINGS));
  if (host) {
    // Owned by the parent, so stay-on-top comes back even when this window has closed by then.
    auto* restore = new QTimer(parent);
    restore->setObjectName(QStringLiteral("restore_always_on_top"));
    restore->setSingleShot(true);
    restore->setInterval(RESTORE_ON_TOP_MS);
    // `host` and `parent` are the same object, and using it as the connection's context means the
    // lambda cannot run after it is gone. The timer is marked for deletion first, so it goes away
    // even if restoring throws.
    connect(restore, &QTimer::timeout, parent, [host, restore] {
      restore->deleteLater();
      try {
        host->restore_always_on_top();
      } catch (const std::exception& e) {
        LOG.exception(QStringLiteral("Could not restore stay-on-top"), e);
      }
    });
    restore->start();
  }
}

}  // namespace lumora
