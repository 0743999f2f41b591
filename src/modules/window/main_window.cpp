#include "modules/window/main_window.h"

#include "modules/service/api_client.h"
#include "modules/chat/chat_view.h"
#include "modules/chat/composer.h"
#include "modules/core/config.h"
#include "modules/window/control_bar.h"
#include "modules/window/session_strip.h"
#include "modules/window/title_bar.h"
#include "modules/service/credentials.h"
#include "modules/core/directory_setup.h"
#include "modules/look/dialogs.h"
#include "modules/look/accessibility.h"
#include "modules/look/icons.h"
#include "modules/core/logging.h"
#include "modules/dialogs/login_window.h"
#include "modules/dialogs/my_notes.h"
#include "modules/dialogs/past_sessions.h"
#include "modules/dialogs/settings_window.h"
#include "modules/look/screen_protect.h"
#include "modules/core/profile_choices.h"
#include "modules/core/settings_keys.h"
#include "modules/core/settings_store.h"
#include "modules/core/shortcut_defs.h"
#include "modules/dialogs/onboarding.h"
#include "modules/keyboard/hotkeys.h"
#include "modules/keyboard/shortcut_manager.h"
#include "modules/keyboard/type_redirect.h"
#include "modules/look/permissions.h"
#include "modules/look/permissions_dialog.h"
#include "modules/look/resizing.h"
#include "modules/look/theme.h"
#include "modules/look/toast.h"
#include "modules/audio/transcriber.h"
#include "modules/look/window_chrome.h"
#include "platform/memory.h"
#include "platform/os.h"
#include "platform/screen_grab.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace lumora {

namespace {

const Log LOG{"modules.main_window"};

QString setting_text(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_number_integer()) return v.get<long long>() == 0 ? QString() : QString::number(v.get<long long>());
  if (v.is_number()) return v.get<double>() == 0.0 ? QString() : QString::number(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("True") : QString();
  return QString();
}

QString mode_setting(const SettingsStore& s) { return mode_or_default(s.get_string(keys::MODE)); }

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  enable_accessibility();
  settings_ = std::make_unique<SettingsStore>();
  client_ = std::make_shared<LumoraClient>();
  transcriber_ = std::make_unique<Transcriber>(*client_, *settings_);
  hotkeys_ = std::make_unique<Hotkeys>(*settings_);
  session_ = new SessionController(client_, this);
  shortcut_mgr_ = new ShortcutManager(qApp);
  // The style sheet goes in before any widget exists, so each is polished once
  // when it is first shown instead of again for a sheet set afterwards.
  set_app_style_sheet(app_stylesheet(theme_name(), ui_alpha()));

  init_window();
  build();
  conversation_ = new Conversation(chat_, composer_, client_, *settings_, *transcriber_, this);

  toasts_ = new ToastManager(this);
  type_redirect_ = new TypeRedirectFilter(this, composer_);
  install_resize_overlay();

  wire_signals();
  wire_shortcuts();
  apply_theme();
  set_session_active(false);
  // The credential store answers over D-Bus, which costs more than the whole
  // first paint: the credentials are read right after it.
  QTimer::singleShot(0, this, &MainWindow::refresh_tooltips);
  // Polished now, while the window manager takes in the control bar just
  // shown: the hotkey listener's first answer from the display server waits
  // for that, and showing the window would polish it all later anyway.
  ensurePolished();
  hotkeys_->start();
  if (platform::is_macos()) QTimer::singleShot(800, this, &MainWindow::maybe_prompt_permissions);
}

MainWindow::~MainWindow() {
  hotkeys_->stop();
  // Its bindings call into this window.
  delete shortcut_mgr_;
  // Answers still streaming must not reach bubbles that are going away.
  conversation_->cancel_all();
  transcriber_->stop();
  if (control_bar_) delete control_bar_;
}

// ---------------------------------------------------------------- frame

void MainWindow::init_window() {
  setWindowTitle(QStringLiteral("Lumora"));
  resize(620, 760);
  setMinimumSize(420, 360);
  Qt::WindowFlags flags = Qt::FramelessWindowHint;
  if (settings_->get_bool(keys::ALWAYS_ON_TOP)) flags |= Qt::WindowStaysOnTopHint;
  setWindowFlags(flags);
  if (!platform::is_macos()) hide_from_taskbar(this);
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowOpacity(1.0);
  install_rounded_corners(this, 14);
  install_mac_floating_panel(this);
  set_mac_floating(this, settings_->get_bool(keys::ALWAYS_ON_TOP));
}

void MainWindow::build() {
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("main_surface"));
  central->setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  const QString theme = theme_name();
  const double alpha = ui_alpha();
  styled_with_ = {theme, alpha};
  title_bar_ = new TitleBar(settings_->get_bool(keys::SHORT_ANSWERS), central);
  connect(title_bar_, &TitleBar::short_answers_toggled, this, &MainWindow::on_short_answers_toggled);
  connect(title_bar_, &TitleBar::minimize_requested, this, &QWidget::showMinimized);
  layout->addWidget(title_bar_);
  strip_ = new SessionStrip(mode_setting(*settings_), central);
  connect(strip_, &SessionStrip::mode_changed, this, &MainWindow::on_mode_changed);
  connect(strip_, &SessionStrip::start_requested, this, &MainWindow::on_start_session);
  connect(strip_, &SessionStrip::end_requested, this, &MainWindow::on_end_session);
  layout->addWidget(strip_);
  chat_ = new ChatView(theme, central, alpha);
  chat_->set_backdrop(surface_color(theme, alpha));
  layout->addWidget(chat_, 1);
  composer_ = new Composer(theme, central, alpha);
  layout->addWidget(composer_);
  setCentralWidget(central);

  control_bar_ = new ControlBar(nullptr, alpha);
  // Placed once before mapping too: a window manager keeps a position given before the
  // window appears, but may place the window itself when the first move comes too late.
  position_control_bar();
  control_bar_->show();
  position_main_under_bar();
  QTimer::singleShot(0, this, [this] {
    position_control_bar();
    QTimer::singleShot(0, this, &MainWindow::position_main_under_bar);
  });
}

// ---------------------------------------------------------------- wiring

void MainWindow::wire_signals() {
  connect(control_bar_, &ControlBar::record_toggled, this, &MainWindow::on_record_toggled);
  connect(control_bar_, &ControlBar::visibility_toggled, this, &MainWindow::toggle_visibility);
  connect(control_bar_, &ControlBar::settings_requested, this, &MainWindow::open_settings);
  connect(control_bar_, &ControlBar::notes_requested, this, &MainWindow::open_notes);
  connect(control_bar_, &ControlBar::past_sessions_requested, this, &MainWindow::open_past_sessions);
  connect(control_bar_, &ControlBar::end_session_requested, this, &MainWindow::on_end_session);
  connect(control_bar_, &ControlBar::quit_requested, this, &MainWindow::on_quit);

  connect(composer_, &Composer::send_requested, conversation_, &Conversation::send);
  connect(conversation_, &Conversation::error, this, &MainWindow::show_error);

  connect(session_, &SessionController::status_changed, this, &MainWindow::set_connection);
  connect(session_, &SessionController::starting, this, [this] { strip_->btn_start->setEnabled(false); });
  connect(session_, &SessionController::active_changed, this, &MainWindow::set_session_active);
  connect(session_, &SessionController::started, this, &MainWindow::on_session_started);
  // The Listen button shows the listening look at once; without a session nothing listens.
  connect(session_, &SessionController::start_failed, this, [this] {
    if (!transcriber_->is_running()) control_bar_->set_recording(false);
  });
  connect(session_, &SessionController::ended, this, &MainWindow::on_end_done);
  connect(session_, &SessionController::error, this, &MainWindow::show_error);
  connect(session_, &SessionController::heartbeat_sent, this, &MainWindow::heartbeat_sent);
  connect(composer_, &Composer::attach_screenshot_requested, this, &MainWindow::attach_screenshot);
  connect(composer_, &Composer::attach_images_requested, this, &MainWindow::attach_images);
  connect(composer_, &Composer::toggle_listen_requested, this, &MainWindow::toggle_recording);

  Transcriber* t = transcriber_.get();
  conversation_->follow_transcriber();
  connect(
      t, &Transcriber::error, this, [this](int, const QString& msg) { show_error(msg); }, Qt::QueuedConnection);
  connect(
      t, &Transcriber::listening_changed, this, [this](bool on) { control_bar_->set_recording(on); },
      Qt::QueuedConnection);
  connect(
      t, &Transcriber::listening_resumed, this,
      [this] {
        if (toasts_) toasts_->success(QStringLiteral("Listening resumed."));
      },
      Qt::QueuedConnection);

  // Emitted on the listener's thread.
  Hotkeys* h = hotkeys_.get();
  connect(h, &Hotkeys::toggle_listen, this, &MainWindow::toggle_recording, Qt::QueuedConnection);
  connect(h, &Hotkeys::screenshot, this, &MainWindow::attach_screenshot, Qt::QueuedConnection);
  connect(h, &Hotkeys::toggle_window, this, &MainWindow::toggle_visibility, Qt::QueuedConnection);
  connect(h, &Hotkeys::quit, this, &MainWindow::on_quit, Qt::QueuedConnection);
  connect(h, &Hotkeys::move_left, this, &MainWindow::move_left, Qt::QueuedConnection);
  connect(h, &Hotkeys::move_right, this, &MainWindow::move_right, Qt::QueuedConnection);
  connect(h, &Hotkeys::move_up, this, &MainWindow::move_up, Qt::QueuedConnection);
  connect(h, &Hotkeys::move_down, this, &MainWindow::move_down, Qt::QueuedConnection);
  connect(h, &Hotkeys::focus_app, this, &MainWindow::focus_app_from_anywhere, Qt::QueuedConnection);
  connect(h, &Hotkeys::unavailable, this, &MainWindow::on_hotkeys_unavailable, Qt::QueuedConnection);
}

void MainWindow::on_hotkeys_unavailable() {
  if (hotkeys_notice_shown_) return;
  hotkeys_notice_shown_ = true;
  toasts_->warning(QStringLiteral("Global hotkeys are not available on this desktop; in-app shortcuts still work."));
}

void MainWindow::wire_shortcuts() {
  shortcut_mgr_->clear();
  const std::map<QString, std::function<void()>> operations = {
      {QStringLiteral("attach_images"), [this] { attach_images(); }},
      {QStringLiteral("send"), [this] { composer_send(); }},
      {QStringLiteral("start_session"), [this] { on_start_session(); }},
      {QStringLiteral("end_session"), [this] { on_end_session(); }},
      {QStringLiteral("minimize"), [this] { showMinimized(); }},
      {QStringLiteral("close"), [this] { close(); }},
      {QStringLiteral("quit"), [this] { on_quit(); }},
      {QStringLiteral("settings"), [this] { open_settings(); }},
      {QStringLiteral("notes"), [this] { open_notes(); }},
      {QStringLiteral("past_sessions"), [this] { open_past_sessions(); }},
      {QStringLiteral("focus_input"), [this] { focus_composer(); }},
      {QStringLiteral("clear_chat"), [this] { clear_chat(); }},
      {QStringLiteral("cancel"), [this] { cancel_or_blur(); }},
      {QStringLiteral("opacity_up"), [this] { opacity_up(); }},
      {QStringLiteral("opacity_down"), [this] { opacity_down(); }},
  };
  for (const ShortcutDef& def : SHORTCUTS()) {
    if (def.global_) continue;
    auto it = operations.find(def.action);
    if (it == operations.end()) continue;
    shortcut_mgr_->bind(get(*settings_, def.action), it->second);
  }
}

void MainWindow::refresh_tooltips() {
  strip_->btn_start->setText(QStringLiteral("Start session"));
  strip_->btn_end->setText(QStringLiteral("End"));
  auto tip = [this](QWidget* w, const char* label, const char* action) {
    if (w) w->setToolTip(tooltip(QString::fromUtf8(label), get(*settings_, QString::fromUtf8(action))));
  };
  tip(title_bar_->btn_min, "Minimize", "minimize");
  tip(strip_->btn_start, "Start session", "start_session");
  tip(strip_->btn_end, "End session", "end_session");
  tip(composer_->btn_attach(), "Attach images", "attach_images");
  tip(composer_->btn_screenshot(), "Attach screenshot", "screenshot");
  tip(composer_->btn_mic(), "Toggle listening", "toggle_listen");
  tip(composer_->btn_send(), "Send", "send");
  tip(control_bar_->btn_record, "Toggle listening", "toggle_listen");
  tip(control_bar_->btn_hide, "Show / hide window", "toggle_window");
  tip(control_bar_->btn_notes, "Notes", "notes");
  tip(control_bar_->btn_past_sessions, "Past sessions", "past_sessions");
  tip(control_bar_->btn_settings, "Settings", "settings");
  tip(control_bar_->btn_end, "End session", "end_session");
  tip(control_bar_->btn_quit, "Quit", "quit");
}

void MainWindow::show_error(const QString& msg) {
  LOG.warning(QStringLiteral("Shown to the user: %1").arg(msg));
  if (toasts_) {
    toasts_->error(msg);
  } else if (chat_) {
    chat_->add_bubble(QStringLiteral("Error"), msg);
  }
}

void MainWindow::set_resize_hover(int edges) {
  if (resize_overlay_) resize_overlay_->set_edges(edges);
}

void MainWindow::install_resize_overlay() {
  resize_overlay_ = new ResizeHighlight(this);
  resize_overlay_->setGeometry(rect());
  resize_overlay_->raise();
  resize_filter_ = new ResizeFilter(this);
}

QLabel* MainWindow::connection_label() const { return strip_->connection_label; }
QLabel* MainWindow::connection_dot() const { return strip_->connection_dot; }
QPushButton* MainWindow::start_button() const { return strip_->btn_start; }
QPushButton* MainWindow::end_button() const { return strip_->btn_end; }
QToolButton* MainWindow::short_answers_button() const { return title_bar_->btn_short; }
QComboBox* MainWindow::mode_combo() const { return strip_->mode_combo; }

// ---------------------------------------------------------------- credentials and sessions

void MainWindow::load_credentials_into_client() {
  const std::optional<Credentials> creds = load_credentials();
  if (creds) {
    client_->set_credentials(creds->username, creds->auth_token);
  } else {
    client_->set_credentials(QString(), QString());
  }
  client_->set_profile(setting_text(settings_->get(keys::AGE)),
                       setting_text(settings_->get(keys::GENDER)),
                       setting_text(settings_->get(keys::LANGUAGE)), mode_setting(*settings_));
  if (!creds) {
    if (settings_->get_bool(keys::ONBOARDING_COMPLETE)) {
      schedule_login();
    } else {
      QTimer::singleShot(200, this, &MainWindow::launch_onboarding);
    }
    return;
  }
  QTimer::singleShot(300, session_, &SessionController::auto_start);
}

void MainWindow::launch_onboarding() {
  if (really_quitting_ || onboarding_) return;
  auto* wizard = new OnboardingWizard(settings_.get(), this);
  onboarding_ = wizard;
  connect(wizard, &OnboardingWizard::completed, this, &MainWindow::on_onboarding_done);
  wizard->exec();
  // A sign-in still running in its login window finishes into the wizard.
  wizard->deleteLater();
  // Setup done or skipped without signing in: the sign-in window comes next,
  // once the wizard is out of the way.
  if (!really_quitting_ && !client_->has_credentials() && settings_->get_bool(keys::ONBOARDING_COMPLETE)) {
    schedule_login();
  }
}

void MainWindow::on_onboarding_done() {
  // Still signed out, this schedules the sign-in window.
  load_credentials_into_client();
  refresh_tooltips();
  toasts_->success(QStringLiteral("Setup complete — start a session when you're ready."));
}

// The wizard's finish and its closing both ask for the sign-in window; it opens
// once, and a window the user closed does not come back.
void MainWindow::schedule_login() {
  if (login_scheduled_) return;
  login_scheduled_ = true;
  QTimer::singleShot(150, this, &MainWindow::launch_login);
}

void MainWindow::launch_login() {
  login_scheduled_ = false;
  if (really_quitting_ || onboarding_ || login_open_ || client_->has_credentials()) return;
  login_open_ = true;
  // Kept as a child after it closes: a sign-in still running finishes into it.
  auto* login = new LoginWindow(this);
  connect(login, &LoginWindow::signed_in, this, &MainWindow::on_signed_in);
  login->exec();
  login_open_ = false;
}

void MainWindow::on_signed_in(const QVariantMap& payload) {
  load_credentials_into_client();
  refresh_tooltips();
  const QString name = payload.value(QStringLiteral("username")).toString();
  toasts_->success(QStringLiteral("Signed in as %1.").arg(name.isEmpty() ? QStringLiteral("you") : name));
}

void MainWindow::on_start_session() { session_->start(); }

void MainWindow::on_session_started(bool listen) {
  chat_->add_bubble(QStringLiteral("Lumora"), QStringLiteral("Session started — ready to listen."));
  if (listen) maybe_start_recording_after_session();
}

void MainWindow::on_end_session() {
  if (transcriber_->is_running()) transcriber_->stop();
  // Further end requests while the summary or the end call is in flight do nothing.
  if (session_->end_with_summary(this)) strip_->btn_end->setEnabled(false);
}

void MainWindow::on_end_done(bool saved) {
  chat_->add_bubble(QStringLiteral("Lumora"), saved ? QStringLiteral("Session ended. Transcript saved to past sessions.")
                                                    : QStringLiteral("Session ended. No transcript was saved."));
}

void MainWindow::set_session_active(bool active) {
  strip_->btn_start->setVisible(!active);
  strip_->btn_start->setEnabled(true);
  strip_->btn_end->setVisible(active);
  strip_->btn_end->setEnabled(active);
  control_bar_->btn_end->setVisible(active);
}

void MainWindow::set_connection(const QString& text, ConnectionStatus status) {
  const Palette& p = lumora::palette(theme_name());
  QString colour = p.text_muted;
  switch (status) {
    case ConnectionStatus::Ok:
      colour = p.ai_role;
      break;
    case ConnectionStatus::Warn:
      colour = p.warn;
      break;
    case ConnectionStatus::Error:
      colour = p.error;
      break;
    case ConnectionStatus::Muted:
      break;
  }
  strip_->set_status(text, colour);
}

void MainWindow::on_record_toggled(bool on) {
  if (on && !session_->is_open()) {
    session_->request_listen_after_start();
    on_start_session();
    return;
  }
  if (on) {
    if (!transcriber_->start()) control_bar_->set_recording(false);
  } else {
    transcriber_->stop();
  }
}

void MainWindow::toggle_recording() {
  on_record_toggled(!transcriber_->is_running());
  control_bar_->set_recording(transcriber_->is_running());
}

void MainWindow::maybe_start_recording_after_session() {
  if (session_->is_open() && !transcriber_->is_running()) {
    transcriber_->start();
    control_bar_->set_recording(transcriber_->is_running());
  }
}

void MainWindow::on_mode_changed(const QString& mode) {
  settings_->set(keys::MODE, mode.toStdString());
  client_->set_profile(std::nullopt, std::nullopt, std::nullopt, mode);
  if (session_->is_open()) toasts_->info(QStringLiteral("Mode change applies on the next session start."));
}

std::optional<QString> MainWindow::capture_screenshot() {
  try {
    QDir().mkpath(TEMP_PATH());
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    const QPixmap grab = platform::grab_screen(screen);
    if (grab.isNull()) throw std::runtime_error("the screen could not be grabbed");
    QString path;
    for (int n = 1;; ++n) {
      path = get_screenshot_path(n);
      if (!QFile::exists(path)) break;
    }
    if (!grab.save(path, "PNG")) throw std::runtime_error(("cannot write " + path).toStdString());
    return path;
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Screenshot failed"), e);
    show_error(QStringLiteral("Screenshot failed: ") + QString::fromUtf8(e.what()));
    return std::nullopt;
  }
}

void MainWindow::attach_screenshot() {
  const std::optional<QString> path = capture_screenshot();
  if (!path) return;
  composer_->add_attachment(*path);
  composer_->focus_input();
}

void MainWindow::attach_images() {
  const QStringList files =
      dialogs::get_open_file_names(this, QStringLiteral("Attach images"), QDir::currentPath(),
                                    QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp *.gif)"));
  for (const QString& f : files) composer_->add_attachment(f);
  if (!files.isEmpty()) composer_->focus_input();
}

void MainWindow::on_short_answers_toggled(bool on) {
  settings_->set(keys::SHORT_ANSWERS, on);
  if (!toasts_) return;
  toasts_->info(on ? QStringLiteral("Short answers ON — applies starting with the next reply.")
                   : QStringLiteral("Short answers OFF — replies are full length again."));
}

void MainWindow::cancel_or_blur() {
  if (!conversation_->cancel_newest()) setFocus(Qt::OtherFocusReason);
}

void MainWindow::clear_chat() {
  chat_->clear();
  // Once the bubbles' widgets are gone, what they held goes back to the system.
  QTimer::singleShot(RELEASE_MEMORY_DELAY_MS, this, [] { platform::release_free_memory(); });
}

void MainWindow::composer_send() { composer_->on_submit(); }

// ---------------------------------------------------------------- look, visibility, placement

QString MainWindow::theme_name() const {
  const QString theme = settings_->get_string(keys::THEME);
  return theme.isEmpty() ? json_text(default_of(keys::THEME)) : theme;
}

double MainWindow::ui_alpha() const { return clamp_ui_opacity(settings_->get(keys::UI_OPACITY)); }

void MainWindow::set_app_style_sheet(const QString& sheet) {
  // Setting a sheet, even the same one, parses it and re-polishes every widget.
  if (qApp->styleSheet() != sheet) qApp->setStyleSheet(sheet);
}

void MainWindow::apply_theme() {
  const QString theme = theme_name();
  const double alpha = ui_alpha();
  set_app_style_sheet(app_stylesheet(theme, alpha));
  if (resize_overlay_) resize_overlay_->set_color(lumora::palette(theme).accent);
  // The parts were built in this look; styling them again costs a re-polish each.
  if (styled_with_ != std::pair{theme, alpha}) {
    styled_with_ = {theme, alpha};
    chat_->set_theme(theme);
    chat_->set_ui_alpha(alpha);
    chat_->set_backdrop(surface_color(theme, alpha));
    composer_->set_theme(theme);
    composer_->set_ui_alpha(alpha);
    title_bar_->set_theme(theme);
    control_bar_->set_ui_alpha(alpha);
  }
  const bool invisible = settings_->get_bool(keys::INVISIBLE_MODE);
  QPointer<ControlBar> bar = control_bar_;
  QTimer::singleShot(50, this, [this, invisible] {
    if (invisible) {
      apply_protection(this);
    } else {
      remove_protection(this);
    }
  });
  QTimer::singleShot(50, this, [bar, invisible] {
    if (!bar) return;
    if (invisible) {
      apply_protection(bar);
    } else {
      remove_protection(bar);
    }
  });
}

void MainWindow::apply_alpha(double alpha) {
  set_app_style_sheet(app_stylesheet(theme_name(), alpha));
  styled_with_.second = alpha;
  chat_->set_ui_alpha(alpha);
  chat_->set_backdrop(surface_color(theme_name(), alpha));
  composer_->set_ui_alpha(alpha);
  control_bar_->set_ui_alpha(alpha);
}

void MainWindow::bump_opacity(double delta) {
  const double current = ui_alpha();
  const double next = clamp_ui_opacity(current + delta);
  if (std::fabs(next - current) < 0.001) return;
  settings_->set(keys::UI_OPACITY, next);
  apply_alpha(next);
}

void MainWindow::opacity_up() { bump_opacity(UI_OPACITY_STEP); }
void MainWindow::opacity_down() { bump_opacity(-UI_OPACITY_STEP); }

void MainWindow::toggle_visibility() {
  if (isVisible()) {
    was_visible_extras_.clear();
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w == this || w == control_bar_ || !w->isVisible()) continue;
      was_visible_extras_.emplace_back(w);
      w->hide();
    }
    hide();
    control_bar_->hide();
    return;
  }
  show();
  // Placed before it is mapped: some window managers (weston through XWayland)
  // take a position only when the window appears.
  position_control_bar();
  control_bar_->show();
  for (const QPointer<QWidget>& w : was_visible_extras_) {
    if (!w) continue;
    w->show();
    w->raise();
  }
  was_visible_extras_.clear();
  force_foreground(this);
  QTimer::singleShot(50, this, &MainWindow::focus_composer);
  if (settings_->get_bool(keys::INVISIBLE_MODE)) {
    QPointer<ControlBar> bar = control_bar_;
    QTimer::singleShot(20, this, [this] { apply_protection(this); });
    QTimer::singleShot(20, this, [bar] {
      if (bar) apply_protection(bar);
    });
  }
}

void MainWindow::focus_app_from_anywhere() {
  if (!isVisible()) {
    show();
    position_control_bar();
    control_bar_->show();
  }
  force_foreground(this);
  QTimer::singleShot(50, this, &MainWindow::focus_composer);
}

void MainWindow::focus_composer() {
  if (composer_) composer_->focus_input();
}

void MainWindow::position_control_bar() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen || !control_bar_) return;
  const QRect area = screen->availableGeometry();
  // Right after start the bar may not have taken its own size yet; the window goes below it.
  control_bar_->adjustSize();
  const int x = area.left() + (area.width() - control_bar_->sizeHint().width()) / 2;
  control_bar_->move(x, area.top() + 24);
}

void MainWindow::position_main_under_bar() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const int x = area.left() + (area.width() - width()) / 2;
  int y = control_bar_->frameGeometry().bottom() + 12;
  if (y + height() > area.bottom()) y = std::max(area.top() + 24, area.bottom() - height() - 8);
  move(x, y);
}

void MainWindow::move_window(int dx, int dy) {
  if (!isVisible()) return;
  QPoint p = pos() + QPoint(dx, dy);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    p.setX(std::clamp(p.x(), area.left() - width() + MOVE_STEP, area.right() - MOVE_STEP));
    p.setY(std::clamp(p.y(), area.top(), area.bottom() - 60));
  }
  move(p);
}

void MainWindow::move_left() { move_window(-MOVE_STEP, 0); }
void MainWindow::move_right() { move_window(MOVE_STEP, 0); }
void MainWindow::move_up() { move_window(0, -MOVE_STEP); }
void MainWindow::move_down() { move_window(0, MOVE_STEP); }

void MainWindow::suspend_always_on_top() {
  if (aot_suspended_) return;
  aot_suspended_ = true;
  try {
    if (platform::is_macos()) {
      set_mac_floating(this, false);
      set_mac_floating(control_bar_, false);
    } else {
      set_stays_on_top(this, false);
    }
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Could not suspend stay-on-top"), e);
  }
}

void MainWindow::restore_always_on_top() {
  if (!aot_suspended_) return;
  aot_suspended_ = false;
  try {
    const bool wanted = settings_->get_bool(keys::ALWAYS_ON_TOP);
    if (platform::is_macos()) {
      set_mac_floating(this, wanted);
      set_mac_floating(control_bar_, true);
    } else {
      set_stays_on_top(this, wanted);
    }
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Could not restore stay-on-top"), e);
  }
}

SettingsWindow* MainWindow::settings_window() const { return settings_dlg_; }

void MainWindow::open_settings() {
  // One settings window at a time: another press brings the open one forward.
  if (!settings_dlg_) {
    hotkey_snapshot_.clear();
    for (const ShortcutDef& def : SHORTCUTS()) hotkey_snapshot_[def.key] = setting_text(settings_->get(def.key));
    auto* dlg = new SettingsWindow(settings_.get(), this);
    connect(dlg, &SettingsWindow::saved, this, &MainWindow::on_settings_saved);
    connect(dlg, &QDialog::finished, this, [this, dlg] {
      if (settings_dlg_ == dlg) settings_dlg_ = nullptr;
      dlg->deleteLater();
    });
    settings_dlg_ = dlg;
  }
  settings_dlg_->show();
  settings_dlg_->raise();
  settings_dlg_->activateWindow();
}

void MainWindow::on_settings_saved() {
  load_credentials_into_client();
  apply_theme();
  const bool wanted = settings_->get_bool(keys::ALWAYS_ON_TOP);
  if (platform::is_macos()) {
    set_mac_floating(this, wanted);
    set_mac_floating(control_bar_, true);
  } else {
    set_stays_on_top(this, wanted);
  }
  bool changed = hotkey_snapshot_.empty();
  for (const ShortcutDef& def : SHORTCUTS()) {
    auto it = hotkey_snapshot_.find(def.key);
    if (it == hotkey_snapshot_.end() || it->second != setting_text(settings_->get(def.key))) changed = true;
  }
  if (changed) {
    hotkeys_->reload();
    wire_shortcuts();
    refresh_tooltips();
  }
  strip_->select_mode(mode_setting(*settings_));
}

void MainWindow::open_notes() {
  // Any change still waiting is written when the window is dismissed, so it can go right after.
  MyNotesWindow notes(this);
  notes.exec();
}

void MainWindow::open_past_sessions() {
  PastSessionsWindow past(this);
  past.exec();
}

void MainWindow::on_quit() {
  really_quitting_ = true;
  try {
    conversation_->cancel_all();
    if (transcriber_->is_running()) transcriber_->stop();
    // Through the session's own end call: a summary still on screen ends the
    // session too when it closes with the application, and one end is enough.
    if (session_->is_open()) session_->end();
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Quitting met a failure"), e);
  }
  hotkeys_->stop();
  if (control_bar_) control_bar_->close();
  QCoreApplication::quit();
}

// ---------------------------------------------------------------- window events

bool MainWindow::event(QEvent* event) {
  const bool handled = QMainWindow::event(event);
  if (event->type() == QEvent::Paint && !credentials_requested_) {
    credentials_requested_ = true;
    QTimer::singleShot(0, this, &MainWindow::load_credentials_into_client);
  }
  return handled;
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  QTimer::singleShot(0, this, &MainWindow::refresh_tooltips);
  QTimer::singleShot(120, this, &MainWindow::focus_composer);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (resize_overlay_) {
    resize_overlay_->setGeometry(rect());
    resize_overlay_->raise();
  }
}

void MainWindow::maybe_prompt_permissions() {
  if (!settings_->get_bool(keys::ONBOARDING_COMPLETE)) return;
  if (!should_prompt_at_launch(*settings_)) return;
  if (perm_dlg_) return;
  suspend_always_on_top();
  auto* dialog = new PermissionsDialog(settings_.get(), this);
  perm_dlg_ = dialog;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(false);
  connect(dialog, &QDialog::finished, this, &MainWindow::restore_always_on_top);
  dialog->show();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (really_quitting_) {
    event->accept();
    return;
  }
  event->ignore();
  toggle_visibility();
}

}  // namespace lumora
