#include "modules/window/main_window.h"

#include "modules/service/api_client.h"
#include "modules/chat/chat_view.h"
#include "modules/chat/composer.h"
#include "modules/core/config.h"
#include "modules/window/control_bar.h"
#include "modules/service/credentials.h"
#include "modules/core/directory_setup.h"
#include "modules/look/icons.h"
#include "modules/core/logging.h"
#include "modules/dialogs/login_window.h"
#include "modules/look/screen_protect.h"
#include "modules/core/profile_choices.h"
#include "modules/core/settings_keys.h"
#include "modules/core/settings_store.h"
#include "modules/core/shortcut_defs.h"
#include "modules/look/theme.h"
#include "modules/look/toast.h"
#include "modules/audio/transcriber.h"
#include "modules/look/window_chrome.h"
#include "modules/service/workers.h"
#include "platform/os.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <thread>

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
  settings_ = std::make_unique<SettingsStore>();
  client_ = std::make_shared<LumoraClient>();
  transcriber_ = std::make_unique<Transcriber>(*client_, *settings_);
  pending_text_.clear();
  pending_voice_.clear();

  heartbeat_ = new QTimer(this);
  heartbeat_->setInterval(20000);
  connect(heartbeat_, &QTimer::timeout, this, &MainWindow::on_heartbeat_tick);

  init_window();
  build();

  toasts_ = new ToastManager(this);

  wire_signals();
  wire_shortcuts();
  apply_theme();
  set_session_active(false);
  load_credentials_into_client();
  QTimer::singleShot(0, this, &MainWindow::refresh_tooltips);
}

MainWindow::~MainWindow() {
  // Answers still streaming must not reach bubbles that are going away.
  for (const auto& record : pending_text_) {
    if (record->worker) record->worker->cancel();
  }
  transcriber_->cancel_all();
  transcriber_->stop();
  if (control_bar_) delete control_bar_;
}

// ---------------------------------------------------------------- frame

void MainWindow::init_window() {
  setWindowTitle(QStringLiteral("Lumora"));
  resize(620, 760);
  setMinimumSize(420, 360);
  Qt::WindowFlags flags = Qt::FramelessWindowHint;
  if (!platform::is_macos()) flags |= Qt::Tool;
  if (settings_->get_bool(keys::ALWAYS_ON_TOP)) flags |= Qt::WindowStaysOnTopHint;
  setWindowFlags(flags);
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
  layout->addWidget(build_title_bar());
  layout->addWidget(build_session_strip());
  chat_ = new ChatView(theme, central, alpha);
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

QFrame* MainWindow::build_title_bar() {
  title_bar_ = new QFrame(this);
  title_bar_->setStyleSheet(QStringLiteral("QFrame { background: transparent; }"));
  title_bar_->setFixedHeight(44);
  title_bar_->installEventFilter(this);
  auto* row = new QHBoxLayout(title_bar_);
  row->setContentsMargins(14, 6, 8, 6);
  row->setSpacing(8);

  auto* title = new QLabel(QStringLiteral("Lumora"), title_bar_);
  title->setObjectName(QStringLiteral("title"));
  title->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 14px;"));
  row->addWidget(title);
  row->addStretch();

  btn_short_ = new QToolButton(title_bar_);
  btn_short_->setText(QStringLiteral("Short answers"));
  btn_short_->setCheckable(true);
  btn_short_->setChecked(settings_->get_bool(keys::SHORT_ANSWERS));
  btn_short_->setCursor(Qt::PointingHandCursor);
  btn_short_->setToolTip(
      QStringLiteral("When enabled, the AI keeps replies to 1–2 short sentences.\nSafe to toggle during a live "
                     "session — applies on the next reply."));
  btn_short_->setStyleSheet(QStringLiteral(
      "QToolButton { background: transparent; color: #cdd2dc; border: 1px solid #3b4256; border-radius: 10px; "
      "padding: 2px 10px; font-size: 11px; }"
      "QToolButton:hover { background: rgba(255,255,255,0.06); }"
      "QToolButton:checked { background: #88c0d0; color: #1f2330; border-color: #88c0d0; }"));
  connect(btn_short_, &QToolButton::toggled, this, &MainWindow::on_short_answers_toggled);
  row->addWidget(btn_short_);

  btn_min_ = new QToolButton(title_bar_);
  btn_min_->setIcon(icon(QStringLiteral("minus"), QStringLiteral("#cdd2dc"), 14));
  btn_min_->setIconSize(QSize(14, 14));
  btn_min_->setFixedSize(30, 28);
  btn_min_->setCursor(Qt::PointingHandCursor);
  btn_min_->setStyleSheet(
      QStringLiteral("QToolButton { background: transparent; border: none; border-radius: 6px; }"
                     "QToolButton:hover { background: rgba(255,255,255,0.08); }"));
  connect(btn_min_, &QToolButton::clicked, this, &QWidget::showMinimized);
  row->addWidget(btn_min_);
  return title_bar_;
}

QFrame* MainWindow::build_session_strip() {
  auto* strip = new QFrame(this);
  strip->setObjectName(QStringLiteral("strip"));
  strip->setStyleSheet(
      QStringLiteral("QFrame#strip { background: transparent; border: none; border-bottom: 1px solid #3b4256; }"));
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(14, 8, 14, 8);
  row->setSpacing(10);

  connection_dot_ = new QLabel(QStringLiteral("●"), strip);
  connection_dot_->setStyleSheet(QStringLiteral("color: #bf616a; font-size: 14px;"));
  row->addWidget(connection_dot_);
  connection_label_ = new QLabel(QStringLiteral("No session"), strip);
  connection_label_->setStyleSheet(QStringLiteral("color: #9aa3b8;"));
  row->addWidget(connection_label_);
  row->addSpacing(4);
  row->addStretch();

  mode_combo_ = new QComboBox(strip);
  for (const ModeChoice& m : MODE_CHOICES) mode_combo_->addItem(QString::fromUtf8(m.shown), QString::fromUtf8(m.value));
  const int current = mode_combo_->findData(mode_setting(*settings_));
  if (current >= 0) mode_combo_->setCurrentIndex(current);
  mode_combo_->setToolTip(QStringLiteral("Mode applies on the next session start"));
  connect(mode_combo_, &QComboBox::currentIndexChanged, this, &MainWindow::on_mode_changed);
  row->addWidget(mode_combo_);

  btn_start_ = new QPushButton(QStringLiteral("Start session"), strip);
  btn_start_->setObjectName(QStringLiteral("primary"));
  connect(btn_start_, &QPushButton::clicked, this, &MainWindow::on_start_session);
  row->addWidget(btn_start_);
  btn_end_ = new QPushButton(QStringLiteral("End session"), strip);
  btn_end_->setObjectName(QStringLiteral("ghost"));
  btn_end_->hide();
  connect(btn_end_, &QPushButton::clicked, this, &MainWindow::on_end_session);
  row->addWidget(btn_end_);
  return strip;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == title_bar_) {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton) {
          drag_offset_ = e->globalPosition().toPoint() - frameGeometry().topLeft();
          return true;
        }
        break;
      }
      case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (drag_offset_ && (e->buttons() & Qt::LeftButton)) {
          move(e->globalPosition().toPoint() - *drag_offset_);
          return true;
        }
        break;
      }
      case QEvent::MouseButtonRelease:
        drag_offset_.reset();
        break;
      case QEvent::MouseButtonDblClick:
        if (isMaximized()) {
          showNormal();
        } else {
          showMaximized();
        }
        return true;
      default:
        break;
    }
  }
  return QMainWindow::eventFilter(watched, event);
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

  connect(composer_, &Composer::send_requested, this, &MainWindow::on_send);
  connect(composer_, &Composer::attach_screenshot_requested, this, &MainWindow::attach_screenshot);
  connect(composer_, &Composer::attach_images_requested, this, &MainWindow::attach_images);
  connect(composer_, &Composer::toggle_listen_requested, this, &MainWindow::toggle_recording);

  Transcriber* t = transcriber_.get();
  connect(t, &Transcriber::segment_started, this, &MainWindow::on_voice_started, Qt::QueuedConnection);
  connect(t, &Transcriber::transcription_received, this, &MainWindow::on_voice_transcription, Qt::QueuedConnection);
  connect(t, &Transcriber::tip_chunk, this, &MainWindow::on_voice_tip, Qt::QueuedConnection);
  connect(t, &Transcriber::tip_complete, this, &MainWindow::on_voice_complete, Qt::QueuedConnection);
  connect(
      t, &Transcriber::error, this, [this](int, const QString& msg) { show_error(msg); }, Qt::QueuedConnection);
  connect(
      t, &Transcriber::listening_changed, this, [this](bool on) { control_bar_->set_recording(on); },
      Qt::QueuedConnection);
}

void MainWindow::wire_shortcuts() {
  for (QShortcut* s : shortcuts_) delete s;
  shortcuts_.clear();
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
    const QKeySequence seq(get(*settings_, def.action));
    if (seq.isEmpty()) continue;
    auto* shortcut = new QShortcut(seq, this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, it->second);
    shortcuts_.push_back(shortcut);
  }
}

void MainWindow::refresh_tooltips() {
  btn_start_->setText(QStringLiteral("Start session"));
  btn_end_->setText(QStringLiteral("End"));
  auto tip = [this](QWidget* w, const char* label, const char* action) {
    if (w) w->setToolTip(tooltip(QString::fromUtf8(label), get(*settings_, QString::fromUtf8(action))));
  };
  tip(btn_min_, "Minimize", "minimize");
  tip(btn_start_, "Start session", "start_session");
  tip(btn_end_, "End session", "end_session");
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

void MainWindow::set_resize_hover(int) {}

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
    // Without a first-run wizard the sign-in window serves both cases.
    QTimer::singleShot(150, this, &MainWindow::launch_login);
    return;
  }
  QTimer::singleShot(300, this, &MainWindow::auto_start_session);
}

void MainWindow::auto_start_session() {
  if (client_->has_credentials() && !client_->session_id()) on_start_session();
}

void MainWindow::launch_login() {
  if (really_quitting_) return;
  // Kept as a child after it closes: a sign-in still running finishes into it.
  auto* login = new LoginWindow(this);
  connect(login, &LoginWindow::signed_in, this, &MainWindow::on_signed_in);
  login->exec();
}

void MainWindow::on_signed_in(const QVariantMap& payload) {
  load_credentials_into_client();
  refresh_tooltips();
  const QString name = payload.value(QStringLiteral("username")).toString();
  toasts_->success(QStringLiteral("Signed in as %1.").arg(name.isEmpty() ? QStringLiteral("you") : name));
}

void MainWindow::keep_task_worker(TaskWorker* worker) {
  // Each worker stays alive until it has reported, then goes.
  task_worker_ = worker;
  connect(worker, &TaskWorker::done, worker, &QObject::deleteLater);
  connect(worker, &TaskWorker::error, worker, &QObject::deleteLater);
}

void MainWindow::on_start_session() {
  if (client_->session_id() || start_in_flight_) return;
  if (!client_->has_credentials()) {
    show_error(QStringLiteral("Add credentials in Settings first."));
    return;
  }
  set_connection(QStringLiteral("Connecting…"), QStringLiteral("warn"));
  btn_start_->setEnabled(false);
  start_in_flight_ = true;
  std::shared_ptr<LumoraClient> client = client_;
  auto* worker = new TaskWorker([client] { return QVariant(client->start_session()); }, this);
  connect(worker, &TaskWorker::done, this, [this](const QVariant& v) { on_start_done(v.toBool()); });
  connect(worker, &TaskWorker::error, this, &MainWindow::on_start_error);
  keep_task_worker(worker);
  worker->start();
}

void MainWindow::on_start_done(bool ok) {
  start_in_flight_ = false;
  if (ok && client_->session_id()) {
    const QString sid = *client_->session_id();
    set_connection(QStringLiteral("Session active · ") + sid.left(8) + QStringLiteral("…"), QStringLiteral("ok"));
    set_session_active(true);
    chat_->add_bubble(QStringLiteral("Lumora"), QStringLiteral("Session started — ready to listen."));
    maybe_start_recording_after_session();
    return;
  }
  QString message = client_->last_start_error();
  if (message.isEmpty()) message = QStringLiteral("Failed to start session.");
  set_connection(message.left(60), QStringLiteral("error"));
  toasts_->error(message);
  set_session_active(false);
  pending_record_after_start_ = false;
}

void MainWindow::on_start_error(const QString& msg) {
  start_in_flight_ = false;
  set_connection(QStringLiteral("Failed to start session"), QStringLiteral("error"));
  show_error(QStringLiteral("Start session failed: ") + msg);
  set_session_active(false);
}

void MainWindow::on_end_session() {
  if (transcriber_->is_running()) transcriber_->stop();
  if (!client_->session_id()) return;
  btn_end_->setEnabled(false);
  // The summary dialog belongs here once it exists; until then the session ends at once.
  finalize_end_session();
}

void MainWindow::finalize_end_session() {
  std::shared_ptr<LumoraClient> client = client_;
  auto* worker = new TaskWorker([client] { return QVariant(client->end_session()); }, this);
  connect(worker, &TaskWorker::done, this, &MainWindow::on_end_done);
  connect(worker, &TaskWorker::error, this, [this](const QString& msg) {
    show_error(msg);
    on_end_done();
  });
  keep_task_worker(worker);
  worker->start();
}

void MainWindow::on_end_done() {
  set_session_active(false);
  set_connection(QStringLiteral("No session"), QStringLiteral("muted"));
  chat_->add_bubble(QStringLiteral("Lumora"), QStringLiteral("Session ended. Transcript saved to past sessions."));
}

void MainWindow::set_session_active(bool active) {
  btn_start_->setVisible(!active);
  btn_start_->setEnabled(true);
  btn_end_->setVisible(active);
  btn_end_->setEnabled(active);
  control_bar_->btn_end->setVisible(active);
  if (active) {
    if (!heartbeat_->isActive()) heartbeat_->start();
  } else {
    heartbeat_->stop();
  }
}

void MainWindow::on_heartbeat_tick() {
  std::shared_ptr<LumoraClient> client = client_;
  std::thread([client] {
    try {
      client->ping();
    } catch (const std::exception& e) {
      LOG.exception(QStringLiteral("Heartbeat ping failed"), e);
    }
  }).detach();
  Q_EMIT heartbeat_sent();
}

void MainWindow::set_connection(const QString& text, const QString& status) {
  const Palette& p = lumora::palette(theme_name());
  QString colour = p.text_muted;
  if (status == QLatin1String("ok")) {
    colour = p.ai_role;
  } else if (status == QLatin1String("warn")) {
    colour = p.warn;
  } else if (status == QLatin1String("error")) {
    colour = p.error;
  }
  connection_label_->setText(text);
  connection_dot_->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(colour));
}

void MainWindow::on_record_toggled(bool on) {
  if (on && !client_->session_id()) {
    pending_record_after_start_ = true;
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
  if (!pending_record_after_start_) return;
  pending_record_after_start_ = false;
  if (client_->session_id() && !transcriber_->is_running()) {
    transcriber_->start();
    control_bar_->set_recording(transcriber_->is_running());
  }
}

void MainWindow::on_mode_changed(int index) {
  QString value = mode_combo_->itemData(index).toString();
  value = mode_or_default(value);
  settings_->set(keys::MODE, value.toStdString());
  client_->set_profile(std::nullopt, std::nullopt, std::nullopt, value);
  if (client_->session_id()) toasts_->info(QStringLiteral("Mode change applies on the next session start."));
}

// ---------------------------------------------------------------- questions and answers

void MainWindow::on_send(const QString& raw_text, const QStringList& attachments) {
  if (!client_->session_id()) {
    show_error(QStringLiteral("Start a session first."));
    return;
  }
  const QString text = raw_text.trimmed();
  if (text.isEmpty() && attachments.isEmpty()) return;

  auto record = std::make_shared<Pending>();
  record->kind = QStringLiteral("text");
  record->user_text = text;
  std::weak_ptr<Pending> weak = record;
  record->user_bubble = chat_->add_bubble(
      QStringLiteral("You"), text.isEmpty() ? QStringLiteral("📎 attached") : text, attachments, nullptr, nullptr,
      [this, text, attachments] {
        composer_->text_edit()->setPlainText(text);
        for (const QString& path : attachments) composer_->add_attachment(path);
        composer_->focus_input();
      });
  std::function<void()> on_regenerate;
  if (!text.isEmpty()) on_regenerate = [this, text, attachments] { on_send(text, attachments); };
  // The cancel action holds the record itself, so it works after the record left the list.
  record->ai_bubble = chat_->add_bubble(
      QStringLiteral("Lumora"), QString(), {},
      [record] {
        if (record->worker && !record->completed) record->worker->cancel();
      },
      on_regenerate, nullptr, true);

  const QStringList in_flight = collect_in_flight_user_texts();
  QString sent = text;
  if (!in_flight.isEmpty() && !text.isEmpty()) {
    sent = QStringLiteral("(Follow-up: previous question(s) still being answered: ") +
           in_flight.join(QStringLiteral(" | ")) + QStringLiteral(")\n\n") + text;
  }

  StreamFactory factory;
  if (attachments.isEmpty()) {
    const bool short_answer = settings_->get_bool(keys::SHORT_ANSWERS);
    const QString prompt = settings_->get_string(keys::CUSTOM_PROMPT);
    factory = text_stream(*client_, sent, short_answer, prompt);
  } else {
    factory = multi_stream(*client_, attachments, sent);
  }
  auto* worker = new StreamWorker(std::move(factory), this);
  record->worker = worker;
  pending_text_.push_back(record);

  std::shared_ptr<Bubble> bubble = record->ai_bubble;
  connect(worker, &StreamWorker::chunk, this, [this, bubble](const QString& chunk) { chat_->append_text(bubble, chunk); });
  connect(worker, &StreamWorker::error, this, &MainWindow::show_error);
  connect(worker, &StreamWorker::finished, this, [this, record] { finalize_text(record); });
  connect(worker, &StreamWorker::finished, worker, &QObject::deleteLater);
  worker->start();
  composer_->clear();
}

QStringList MainWindow::collect_in_flight_user_texts() const {
  QStringList out;
  for (const auto& r : pending_text_) {
    if (!r->completed && r->user_text && !r->user_text->isEmpty()) out << *r->user_text;
  }
  for (const auto& [sid, r] : pending_voice_) {
    if (!r->completed && r->user_text && !r->user_text->isEmpty()) out << *r->user_text;
  }
  return out;
}

void MainWindow::finalize_text(const std::shared_ptr<Pending>& record) {
  record->completed = true;
  if (record->ai_bubble) chat_->finalize(record->ai_bubble);
  pending_text_.erase(std::remove_if(pending_text_.begin(), pending_text_.end(),
                                     [](const std::shared_ptr<Pending>& r) { return r->completed; }),
                      pending_text_.end());
}

void MainWindow::composer_send() { composer_->on_submit(); }

std::shared_ptr<Pending> MainWindow::voice_record(int sid) const {
  for (const auto& [id, r] : pending_voice_) {
    if (id == sid) return r;
  }
  return nullptr;
}

void MainWindow::on_voice_started(int sid, const QString& source) {
  const bool mic = source == QLatin1String("mic");
  auto record = std::make_shared<Pending>();
  record->kind = QStringLiteral("voice");
  record->sid = sid;
  record->user_bubble =
      chat_->add_bubble(mic ? QStringLiteral("Me") : QStringLiteral("Interviewer"), QStringLiteral("(transcribing audio…)"));
  if (!mic) {
    record->ai_bubble = chat_->add_bubble(QStringLiteral("Lumora"), QString(), {},
                                          [this, sid] { cancel_voice(sid); }, nullptr, nullptr, true);
  }
  pending_voice_.emplace_back(sid, record);
}

void MainWindow::cancel_voice(int) {
  try {
    transcriber_->cancel_all();
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Cancelling spoken answers failed"), e);
  }
}

void MainWindow::on_voice_transcription(int sid, const QString& text, const QString&) {
  const auto record = voice_record(sid);
  if (!record) return;
  if (!text.isEmpty()) record->user_text = text;
  if (record->user_bubble) chat_->replace_text(record->user_bubble, text.isEmpty() ? QStringLiteral("(silence)") : text);
}

void MainWindow::on_voice_tip(int sid, const QString& chunk) {
  const auto record = voice_record(sid);
  if (record && record->ai_bubble) chat_->append_text(record->ai_bubble, chunk);
}

void MainWindow::on_voice_complete(int sid) {
  auto it = std::find_if(pending_voice_.begin(), pending_voice_.end(), [sid](const auto& p) { return p.first == sid; });
  if (it == pending_voice_.end()) return;
  const std::shared_ptr<Pending> record = it->second;
  pending_voice_.erase(it);
  record->completed = true;
  if (record->ai_bubble) chat_->finalize(record->ai_bubble);
}

std::optional<QString> MainWindow::capture_screenshot() {
  try {
    QDir().mkpath(TEMP_PATH());
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    const QPixmap grab = screen->grabWindow(0);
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
      QFileDialog::getOpenFileNames(this, QStringLiteral("Attach images"), QDir::currentPath(),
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
  for (auto it = pending_text_.rbegin(); it != pending_text_.rend(); ++it) {
    if ((*it)->worker && !(*it)->completed) {
      (*it)->worker->cancel();
      return;
    }
  }
  if (!pending_voice_.empty()) {
    transcriber_->cancel_all();
    return;
  }
  setFocus(Qt::OtherFocusReason);
}

void MainWindow::clear_chat() { chat_->clear(); }

// ---------------------------------------------------------------- look, visibility, placement

QString MainWindow::theme_name() const {
  const QString theme = settings_->get_string(keys::THEME);
  return theme.isEmpty() ? QStringLiteral("dark") : theme;
}

double MainWindow::ui_alpha() const { return clamp_ui_opacity(settings_->get(keys::UI_OPACITY)); }

void MainWindow::apply_theme() {
  const QString theme = theme_name();
  const double alpha = ui_alpha();
  qApp->setStyleSheet(app_stylesheet(theme, alpha));
  chat_->set_theme(theme);
  chat_->set_ui_alpha(alpha);
  composer_->set_theme(theme);
  composer_->set_ui_alpha(alpha);
  control_bar_->set_ui_alpha(alpha);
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
  qApp->setStyleSheet(app_stylesheet(theme_name(), alpha));
  chat_->set_ui_alpha(alpha);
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
  control_bar_->show();
  position_control_bar();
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
    control_bar_->show();
    position_control_bar();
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
    } else if (windowFlags() & Qt::WindowStaysOnTopHint) {
      setWindowFlag(Qt::WindowStaysOnTopHint, false);
      show();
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
      setWindowFlag(Qt::WindowStaysOnTopHint, wanted);
      show();
    }
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Could not restore stay-on-top"), e);
  }
}

void MainWindow::open_settings() {
  hotkey_snapshot_.clear();
  for (const ShortcutDef& def : SHORTCUTS()) hotkey_snapshot_[def.key] = setting_text(settings_->get(def.key));
  // The settings window attaches here.
}

void MainWindow::on_settings_saved() {
  load_credentials_into_client();
  apply_theme();
  const bool wanted = settings_->get_bool(keys::ALWAYS_ON_TOP);
  if (platform::is_macos()) {
    set_mac_floating(this, wanted);
    set_mac_floating(control_bar_, true);
  } else {
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, wanted);
    if (flags != windowFlags()) {
      setWindowFlags(flags);
      show();
    }
  }
  bool changed = hotkey_snapshot_.empty();
  for (const ShortcutDef& def : SHORTCUTS()) {
    auto it = hotkey_snapshot_.find(def.key);
    if (it == hotkey_snapshot_.end() || it->second != setting_text(settings_->get(def.key))) changed = true;
  }
  if (changed) {
    wire_shortcuts();
    refresh_tooltips();
  }
  const int index = mode_combo_->findData(mode_setting(*settings_));
  if (index >= 0) {
    const QSignalBlocker block(mode_combo_);
    mode_combo_->setCurrentIndex(index);
  }
}

void MainWindow::open_notes() {}
void MainWindow::open_past_sessions() {}

void MainWindow::on_quit() {
  really_quitting_ = true;
  try {
    for (const auto& record : pending_text_) {
      if (record->worker && !record->completed) record->worker->cancel();
    }
    transcriber_->cancel_all();
    if (transcriber_->is_running()) transcriber_->stop();
    if (client_->session_id()) {
      std::shared_ptr<LumoraClient> client = client_;
      auto* worker = new TaskWorker([client] { return QVariant(client->end_session()); }, this);
      worker->start();
    }
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Quitting met a failure"), e);
  }
  if (control_bar_) control_bar_->close();
  QCoreApplication::quit();
}

// ---------------------------------------------------------------- window events

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  QTimer::singleShot(0, this, &MainWindow::refresh_tooltips);
  QTimer::singleShot(120, this, &MainWindow::focus_composer);
}

void MainWindow::resizeEvent(QResizeEvent* event) { QMainWindow::resizeEvent(event); }

void MainWindow::closeEvent(QCloseEvent* event) {
  if (really_quitting_) {
    event->accept();
    return;
  }
  event->ignore();
  toggle_visibility();
}

}  // namespace lumora
