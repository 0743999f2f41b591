/*
 * Runs a modal, frameless dialog that leads a new user through a stack of pages above one shared
 * footer. The pages start as empty widgets, and ensure_page fills one when it is first reached or
 * when an accessor asks for one of its widgets. next and back move the stack, whose currentChanged
 * signal leads to on_step_changed, which updates the footer and suspends or restores the parent's
 * stay-on-top. Choices stay in the widgets and in resume_path_ until next leaves the preferences
 * page and persist writes them; skip stores the completion flag alone.
 */
#include "modules/dialogs/onboarding.h"

#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "modules/core/profile_choices.h"
#include "modules/core/settings_keys.h"
#include "modules/core/settings_store.h"
#include "modules/dialogs/login_window.h"
#include "modules/look/dialogs.h"
#include "modules/look/permissions.h"
#include "modules/look/permissions_dialog.h"
#include "modules/look/stay_on_top.h"
#include "modules/look/window_chrome.h"
#include "modules/service/resume_reader.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace lumora {

namespace {

const Log LOG{"modules.onboarding"};

const QString SUBTITLE = QStringLiteral("Let's set you up in three quick steps.");
const QString MUTED = QStringLiteral("color: #9aa3b8;");

// An empty style sets no style sheet at all, so the label keeps the look it gets from its parents.
QLabel* wrapped(const QString& text, QWidget* parent, const QString& style = QString()) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  if (!style.isEmpty()) l->setStyleSheet(style);
  return l;
}

// Constructing the layout with the page installs it there. A widget takes only one layout, so a
// builder may call this once per page, which the built_ flags ensure.
QVBoxLayout* page_layout(QWidget* page, int spacing) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(8, 12, 8, 8);
  layout->setSpacing(spacing);
  return layout;
}

}  // namespace

// The settings pointer is kept but not owned: skip and persist write through it, so the store must
// outlive the wizard.
OnboardingWizard::OnboardingWizard(SettingsStore* settings, QWidget* parent) : QDialog(parent), settings_(settings) {
  setWindowTitle(QStringLiteral("Welcome to Lumora"));
  setMinimumSize(620, 520);
  setModal(true);
  // It draws its own header and close button; a system title bar would be cut by the rounded mask.
  setWindowFlag(Qt::FramelessWindowHint);
  hide_from_taskbar(this);
  install_rounded_corners(this, 14);
  install_window_drag(this);
  build();
  // Connected only after build, because adding the first page to the empty stack already emits
  // currentChanged. on_step_changed would then run sync_footer on footer buttons that do not exist
  // yet.
  connect(stack_, &QStackedWidget::currentChanged, this, &OnboardingWizard::on_step_changed);
  // Closing the wizard while it stands on the permissions page causes no further page change, so
  // finished is what gives the parent its stay-on-top back in that case.
  connect(this, &QDialog::finished, this, &OnboardingWizard::restore_parent_aot);
}

void OnboardingWizard::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(28, 24, 28, 18);
  outer->setSpacing(14);

  auto* title_row = new QHBoxLayout();
  auto* title = new QLabel(QStringLiteral("Welcome to Lumora"), this);
  title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 600;"));
  title_row->addWidget(title);
  title_row->addStretch(1);
  title_row->addWidget(make_close_button(this));
  outer->addLayout(title_row);

  // Besides the greeting, this label shows the error when next cannot save, so it is kept as a
  // member and its text and colour are reset after a later success.
  subtitle_ = new QLabel(SUBTITLE, this);
  subtitle_->setStyleSheet(MUTED);
  outer->addWidget(subtitle_);

  // The pages are filled in as they are reached: the wizard opens on the
  // first one, and every page's widgets would otherwise be made and styled
  // before it shows.
  stack_ = new QStackedWidget(this);
  // One placeholder per page, added in order, makes the stack's indexes equal the page constants
  // from the start. ensure_page relies on this when it looks up the widget to fill.
  for (int i = 0; i < PAGE_COUNT; ++i) stack_->addWidget(new QWidget(stack_));
  outer->addWidget(stack_, 1);

  auto* footer = new QHBoxLayout();
  progress_ = new QLabel(this);
  progress_->setStyleSheet(MUTED + QStringLiteral(" font-size: 11px;"));
  footer->addWidget(progress_);
  footer->addStretch(1);
  btn_skip_ = new QPushButton(QStringLiteral("Skip for now"), this);
  btn_skip_->setObjectName(QStringLiteral("ghost"));
  btn_back_ = new QPushButton(QStringLiteral("Back"), this);
  btn_back_->setObjectName(QStringLiteral("ghost"));
  btn_next_ = new QPushButton(QStringLiteral("Next"), this);
  btn_next_->setObjectName(QStringLiteral("primary"));
  footer->addWidget(btn_skip_);
  footer->addWidget(btn_back_);
  footer->addWidget(btn_next_);
  outer->addLayout(footer);

  connect(btn_skip_, &QPushButton::clicked, this, &OnboardingWizard::skip);
  connect(btn_back_, &QPushButton::clicked, this, &OnboardingWizard::back);
  connect(btn_next_, &QPushButton::clicked, this, &OnboardingWizard::next);
  // The first page has to be filled by hand, since the signal that would do it is not connected
  // yet. The footer buttons must exist by now, because ensure_page may place them in the tab
  // order.
  ensure_page(WELCOME_PAGE);
  sync_footer();
  // Return goes forward, never to the close mark that comes first in the tab order.
  for (QPushButton* b : findChildren<QPushButton*>()) b->setAutoDefault(false);
  btn_next_->setDefault(true);
  btn_next_->setFocus(Qt::OtherFocusReason);
}

void OnboardingWizard::ensure_page(int index) {
  // Out-of-range values are ignored, including the -1 a QStackedWidget reports when it has no
  // current page. A page already built returns here too, so callers may ask as often as they like.
  if (index < 0 || index >= PAGE_COUNT || built_[index]) return;
  // Set before the builder runs, so a builder that came back here for its own page would return at
  // once instead of filling it twice.
  built_[index] = true;
  QWidget* page = stack_->widget(index);
  switch (index) {
    case WELCOME_PAGE:
      build_welcome(page);
      break;
    case ACCOUNT_PAGE:
      build_account(page);
      break;
    case RESUME_PAGE:
      build_resume(page);
      break;
    case PREFERENCES_PAGE:
      build_preferences(page);
      break;
    case PERMISSIONS_PAGE:
      build_permissions(page);
      break;
    default:
      build_done(page);
      break;
  }
  // build clears autoDefault only for the buttons that exist at that moment. Pages filled later
  // need it done here, or one of their buttons could take the Return key from Next.
  for (QPushButton* b : page->findChildren<QPushButton*>()) b->setAutoDefault(false);
  // Made after the footer, the page's fields would come after its buttons in
  // the tab order: the footer moves behind them.
  QWidget* previous = nullptr;
  // Leaves the last widget found that accepts Tab focus, or null on a page made of plain labels,
  // where the footer's order needs no change.
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (w->focusPolicy() & Qt::TabFocus) previous = w;
  }
  if (previous) {
    for (QWidget* w :
         {static_cast<QWidget*>(btn_skip_), static_cast<QWidget*>(btn_back_), static_cast<QWidget*>(btn_next_)}) {
      // Links the buttons one after the other. On the account page the chain becomes sign-in
      // button, Skip, Back, Next.
      setTabOrder(previous, w);
      previous = w;
    }
  }
  // A page filled while it is already on screen shows what it was given.
  if (page->isVisible()) {
    // A child created under a visible parent stays hidden until it is shown. Children that were
    // already shown or hidden on purpose carry the attribute and are left as they are.
    for (QWidget* w : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!w->testAttribute(Qt::WA_WState_ExplicitShowHide)) w->show();
    }
  }
}

// This and the accessors below fill the page first, so they work before the user has been there.
// persist depends on that for the job description and the two combo boxes.
QLabel* OnboardingWizard::account_status() {
  ensure_page(ACCOUNT_PAGE);
  return account_status_;
}

QPushButton* OnboardingWizard::login_button() {
  ensure_page(ACCOUNT_PAGE);
  return btn_login_;
}

QLabel* OnboardingWizard::resume_label() {
  ensure_page(RESUME_PAGE);
  return resume_label_;
}

QPushButton* OnboardingWizard::resume_button() {
  ensure_page(RESUME_PAGE);
  return btn_resume_;
}

QPlainTextEdit* OnboardingWizard::job_box() {
  ensure_page(RESUME_PAGE);
  return job_box_;
}

QComboBox* OnboardingWizard::mode_combo() {
  ensure_page(PREFERENCES_PAGE);
  return mode_combo_;
}

QComboBox* OnboardingWizard::language_combo() {
  ensure_page(PREFERENCES_PAGE);
  return language_combo_;
}

// Still null after the page is built when required_permissions is empty, so callers must check the
// result.
PermissionsView* OnboardingWizard::permissions_view() {
  ensure_page(PERMISSIONS_PAGE);
  return permissions_view_;
}

void OnboardingWizard::build_welcome(QWidget* page) {
  auto* layout = page_layout(page, 8);
  layout->addWidget(wrapped(
      QStringLiteral("Lumora is your real-time interview & meeting assistant. It listens, transcribes, and replies in "
                     "your voice — on screen, out of sight of screen capture, and ready to read aloud."),
      page));
  auto* points =
      wrapped(QStringLiteral("<ul style=\"line-height: 160%;\">"
                             "<li><b>Listen</b> with one keystroke — Lumora transcribes you live.</li>"
                             "<li><b>Type or paste</b> a question and the assistant streams a human-style answer.</li>"
                             "<li><b>Drop a screenshot</b> or pick images and ask about them.</li>"
                             "<li><b>End-of-session insights</b> recap your strengths and improvement areas.</li>"
                             "</ul>"),
              page);
  points->setTextFormat(Qt::RichText);
  layout->addWidget(points);
  layout->addStretch(1);
}

void OnboardingWizard::build_account(QWidget* page) {
  auto* layout = page_layout(page, 10);
  layout->addWidget(wrapped(QStringLiteral("Sign in to your Lumora account. You can use a username + password or "
                                           "your existing browser session."),
                            page));
  // Kept as a member because on_logged_in rewrites its text and colour once the sign-in succeeds.
  account_status_ = wrapped(QStringLiteral("Not signed in yet."), page, MUTED);
  layout->addWidget(account_status_);
  auto* row = new QHBoxLayout();
  btn_login_ = new QPushButton(QStringLiteral("Open sign-in"), page);
  btn_login_->setObjectName(QStringLiteral("primary"));
  row->addWidget(btn_login_);
  row->addStretch(1);
  layout->addLayout(row);
  layout->addWidget(wrapped(QStringLiteral("Only the bearer token is stored locally — in your OS keyring (Windows "
                                           "Credential Manager / macOS Keychain). Your password is never written "
                                           "to disk."),
                            page, MUTED + QStringLiteral(" font-size: 11px;")));
  layout->addStretch(1);
  connect(btn_login_, &QPushButton::clicked, this, &OnboardingWizard::open_login);
}

void OnboardingWizard::build_resume(QWidget* page) {
  auto* layout = page_layout(page, 10);
  layout->addWidget(wrapped(QStringLiteral("Add your resume so the assistant speaks in your voice."), page));
  auto* row = new QHBoxLayout();
  resume_label_ = new QLabel(QStringLiteral("(none)"), page);
  resume_label_->setStyleSheet(MUTED);
  // The stretch gives the file name the spare width and keeps the button at the right edge.
  row->addWidget(resume_label_, 1);
  btn_resume_ = new QPushButton(QStringLiteral("Choose PDF or DOCX…"), page);
  row->addWidget(btn_resume_);
  layout->addLayout(row);
  layout->addSpacing(6);
  layout->addWidget(new QLabel(QStringLiteral("Job description (paste — optional)"), page));
  job_box_ = new QPlainTextEdit(page);
  job_box_->setPlaceholderText(
      QStringLiteral("Paste the job description, meeting agenda, or any context. Skip if not relevant."));
  layout->addWidget(job_box_, 1);
  connect(btn_resume_, &QPushButton::clicked, this, &OnboardingWizard::pick_resume);
}

void OnboardingWizard::build_preferences(QWidget* page) {
  auto* layout = page_layout(page, 10);
  layout->addWidget(wrapped(QStringLiteral("Pick a default mode and your spoken language."), page));
  auto* form = new QFormLayout();
  form->setSpacing(10);
  // Both combo boxes carry a readable text and, as item data, the value to store. persist reads
  // the data, so the texts can be reworded without changing what is saved.
  mode_combo_ = new QComboBox(page);
  for (const ModeChoice& m : MODE_CHOICES)
    mode_combo_->addItem(QString::fromUtf8(m.described), QString::fromUtf8(m.value));
  language_combo_ = new QComboBox(page);
  for (const LanguageChoice& l : LANGUAGE_CHOICES) {
    language_combo_->addItem(QString::fromUtf8(l.shown), QString::fromUtf8(l.code));
  }
  form->addRow(QStringLiteral("Default mode"), mode_combo_);
  form->addRow(QStringLiteral("Spoken language"), language_combo_);
  layout->addLayout(form);
  layout->addWidget(wrapped(QStringLiteral("All of these are editable later in Settings."), page, MUTED));
  layout->addStretch(1);
}

void OnboardingWizard::build_permissions(QWidget* page) {
  // Returning early leaves permissions_view_ null, which is why on_step_changed tests it before
  // refreshing.
  if (required_permissions().empty()) {
    auto* layout = page_layout(page, 8);
    layout->addWidget(wrapped(
        QStringLiteral("No additional permissions are required on this platform — you can continue."), page, MUTED));
    layout->addStretch(1);
    return;
  }
  auto* layout = page_layout(page, 10);
  layout->addWidget(wrapped(QStringLiteral("Grant the system permissions Lumora needs. You can skip any of these — "
                                           "features that depend on a missing permission will ask again the first "
                                           "time you use them."),
                            page));
  layout->addWidget(wrapped(QStringLiteral("Heads up: granting Screen Recording causes macOS to close Lumora so the "
                                           "entitlement takes effect. Just relaunch and onboarding will pick up "
                                           "where you left off."),
                            page, QStringLiteral("color: #ebcb8b; font-size: 11px;")));
  permissions_view_ = new PermissionsView(page);
  layout->addWidget(permissions_view_, 1);
}

void OnboardingWizard::build_done(QWidget* page) {
  auto* layout = page_layout(page, 10);
  auto* heading = new QLabel(QStringLiteral("You're all set 🎉"), page);
  heading->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600;"));
  layout->addWidget(heading);
  // The shortcut names are fixed text on every platform.
  auto* text = wrapped(
      QStringLiteral("Click <b>Start session</b> on the main window to begin. Use <b>Ctrl+L</b> to toggle listening, "
                     "<b>Ctrl+I</b> to grab a screenshot, and <b>Esc</b> to stop the most recent reply.<br><br>When "
                     "you end a session, you'll get an automatic summary with strengths and follow-up questions."),
      page);
  text->setTextFormat(Qt::RichText);
  layout->addWidget(text);
  layout->addStretch(1);
}

int OnboardingWizard::current_page() const { return stack_->currentIndex(); }

// Derives the whole footer from the current index. Index 4 gives "Finish", a visible Skip and
// "Step 5 of 6"; index 5 gives "Get started", no Skip and "Step 6 of 6". Back is disabled on index
// 0.
void OnboardingWizard::sync_footer() {
  const int i = stack_->currentIndex();
  btn_back_->setEnabled(i > 0);
  btn_skip_->setVisible(i < DONE_PAGE);
  btn_next_->setText(i == DONE_PAGE          ? QStringLiteral("Get started")
                     : i == PERMISSIONS_PAGE ? QStringLiteral("Finish")
                                             : QStringLiteral("Next"));
  progress_->setText(QStringLiteral("Step %1 of %2").arg(i + 1).arg(PAGE_COUNT));
}

// Moves one page forward, or closes the dialog as accepted from the last page. Only leaving the
// preferences page has a side effect: it saves first, and on failure the wizard stays there with
// the reason in the subtitle, so Next can be pressed again.
void OnboardingWizard::next() {
  const int i = stack_->currentIndex();
  if (i == DONE_PAGE) {
    accept();
    return;
  }
  if (i == PREFERENCES_PAGE) {
    QString error;
    if (!persist(&error)) {
      subtitle_->setText(QStringLiteral("Could not save settings: ") + error);
      subtitle_->setStyleSheet(QStringLiteral("color: #bf616a;"));
      return;
    }
    subtitle_->setText(SUBTITLE);
    subtitle_->setStyleSheet(MUTED);
    // Sent after the save has succeeded but before the page changes. A user who goes back and
    // passes this page again saves again, so receivers must cope with more than one signal.
    Q_EMIT completed();
  }
  // Filled before the switch, so the page never appears empty. on_step_changed asks again, which
  // then costs nothing.
  ensure_page(i + 1);
  stack_->setCurrentIndex(i + 1);
}

void OnboardingWizard::back() {
  const int i = stack_->currentIndex();
  if (i <= 0) return;
  ensure_page(i - 1);
  stack_->setCurrentIndex(i - 1);
}

// Stores only the completion flag; a resume or mode chosen but not yet saved is dropped. If the
// store throws, the failure is logged and the wizard closes all the same, so the user is never
// held in it.
void OnboardingWizard::skip() {
  try {
    settings_->set(keys::ONBOARDING_COMPLETE, true);
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Could not mark onboarding complete"), e);
  }
  reject();
}

void OnboardingWizard::pick_resume() {
  const QString path = dialogs::get_open_file_name(this, QStringLiteral("Choose resume"), QString(),
                                                   QStringLiteral("Resume (*.pdf *.docx)"));
  // An empty path leaves an earlier choice and its label as they were.
  if (path.isEmpty()) return;
  // Only the path is remembered here. The file is read when persist imports it, so it must still
  // be in place at that time.
  resume_path_ = path;
  resume_label_->setText(QFileInfo(path).fileName());
  resume_label_->setStyleSheet(QStringLiteral("color: #e5e9f0;"));
}

// Separates two kinds of failure. A missing folder or an exception, such as one from the settings
// store, returns false and keeps the user on the page; a failed resume import or job description
// write is collected, and the result is still true.
bool OnboardingWizard::persist(QString* error) {
  QStringList problems;
  try {
    if (!QDir().mkpath(FILES_PATH())) {
      *error = QStringLiteral("cannot create the folder %1").arg(FILES_PATH());
      return false;
    }
    // A failed copy or job description write does not stop the rest of the save,
    // but the user is told once it is done.
    if (resume_path_) {
      QString copy_error;
      if (!import_resume(*resume_path_, &copy_error, EarlierResume::Keep)) {
        LOG.warning(QStringLiteral("Resume copy failed: ") + copy_error);
        problems << QStringLiteral("Resume") << QStringLiteral("Failed to import: ") + copy_error;
      }
    }
    QString job_error;
    if (!write_file_atomically(JOB_DESCRIPTION_FILE(), job_box()->toPlainText().toUtf8(), &job_error)) {
      LOG.warning(QStringLiteral("Job description save failed: ") + job_error);
      problems << QStringLiteral("Job description") << QStringLiteral("Save failed: ") + job_error;
    }
    // With nothing selected the item data is empty, and the default mode is stored instead of an
    // empty string.
    const QString mode = mode_combo()->currentData().toString();
    // The completion flag travels in the same update as the preferences and comes after the file
    // writes. If the update throws, those files are already written, and pressing Next again
    // repeats the whole save.
    Json update = Json::object();
    update[std::string(keys::MODE.data())] = (mode.isEmpty() ? QString(DEFAULT_MODE) : mode).toStdString();
    update[std::string(keys::LANGUAGE.data())] = language_combo()->currentData().toString().toStdString();
    update[std::string(keys::ONBOARDING_COMPLETE.data())] = true;
    settings_->update(update);
  } catch (const std::exception& e) {
    *error = QString::fromUtf8(e.what());
    return false;
  }
  // The list is flat, a title followed by its text. Two failures make four entries, read at i = 0
  // and i = 2. The message boxes wait until here so that they do not hold up the save.
  for (int i = 0; i + 1 < problems.size(); i += 2) dialogs::warning(this, problems[i], problems[i + 1]);
  return true;
}

void OnboardingWizard::open_login() {
  auto* login = new LoginWindow(this);
  // Connected before exec, which blocks in its own event loop until the dialog closes; the signal
  // arrives during that call.
  connect(login, &LoginWindow::signed_in, this, &OnboardingWizard::on_logged_in);
  login->exec();
}

// A payload without a username yields an empty string, and the label then reads "Signed in as your
// account."
void OnboardingWizard::on_logged_in(const QVariantMap& payload) {
  const QString name = payload.value(QStringLiteral("username")).toString();
  account_status_->setText(
      QStringLiteral("Signed in as %1.").arg(name.isEmpty() ? QStringLiteral("your account") : name));
  account_status_->setStyleSheet(QStringLiteral("color: #a3be8c;"));
  btn_login_->setText(QStringLiteral("Switch account"));
}

// Runs for each page change, including one made directly through stack(), where nobody has called
// ensure_page beforehand. That is why the page is filled here as well.
void OnboardingWizard::on_step_changed(int index) {
  ensure_page(index);
  sync_footer();
  if (index == PERMISSIONS_PAGE) {
    if (permissions_view_) permissions_view_->refresh();
    // The system prompts must not open behind the floating main window.
    suspend_parent_aot();
  } else {
    // Called on arrival at any other page, whether or not a suspend came before. Going from the
    // welcome to the account page, for example, restores without having suspended.
    restore_parent_aot();
  }
}

// dynamic_cast gives null both without a parent and with one that is not a StayOnTopHost, and then
// nothing happens. Exceptions are logged here because this runs inside a Qt slot and must not
// throw into the event loop.
void OnboardingWizard::suspend_parent_aot() {
  try {
    if (auto* host = dynamic_cast<StayOnTopHost*>(parentWidget())) host->suspend_always_on_top();
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Could not suspend stay-on-top"), e);
  }
}

// Reached from page changes and from finished, so one run of the wizard calls it several times.
void OnboardingWizard::restore_parent_aot() {
  try {
    if (auto* host = dynamic_cast<StayOnTopHost*>(parentWidget())) host->restore_always_on_top();
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Could not restore stay-on-top"), e);
  }
}

}  // namespace lumora
