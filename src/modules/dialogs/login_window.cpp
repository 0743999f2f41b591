/*
 * Signs a user in through a password form or the browser, saves the resulting token and reports it
 * with signed_in before closing. An attempt disables the inputs and runs its flow on a detached
 * thread, which reaches the window only through the shared relay. The relay emits the window's
 * signals, and queued connections carry them to the window's own thread, where the widgets are
 * updated and the credentials saved. Destroying the window clears the relay's pointer, so an
 * attempt that ends later has its result dropped.
 */
#include "modules/dialogs/login_window.h"

#include "modules/service/auth.h"
#include "modules/service/credentials.h"
#include "modules/core/logging.h"
#include "modules/look/accessibility.h"
#include "modules/look/window_chrome.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTimer>
#include <QVBoxLayout>

#include <iterator>
#include <mutex>
#include <thread>

namespace lumora {

namespace {

const Log LOG{"modules.login_window"};

// Packs the result into a type that Qt can already copy through a queued signal. The token entry
// is left out when there is none; apply_result() then reads it as an empty string and treats the
// attempt as failed.
QVariantMap to_map(const SignInResult& r) {
  QVariantMap m;
  m[QStringLiteral("status")] = r.status;
  if (r.token) m[QStringLiteral("token")] = *r.token;
  m[QStringLiteral("username")] = r.username;
  m[QStringLiteral("message")] = r.message;
  return m;
}

QLabel* note_label(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: #9aa3b8; font-size: 11px;"));
  return l;
}

}  // namespace

// Lets a sign-in thread reach the window for as long as the window exists.
struct LoginRelay {
  // Guards window and is held during the emit, so the destructor cannot finish while a thread is
  // still using the pointer. The constructor's connections are queued, so their slots do not run
  // under this lock.
  std::mutex mutex;
  LoginWindow* window = nullptr;

  void status(const QString& text) {
    std::lock_guard lock(mutex);
    if (window) Q_EMIT window->status_changed(text);
  }
  void result(const QVariantMap& result) {
    std::lock_guard lock(mutex);
    if (window) Q_EMIT window->result_received(result);
  }
};

LoginWindow::LoginWindow(QWidget* parent) : QDialog(parent), relay_(std::make_shared<LoginRelay>()) {
  enable_accessibility();
  // Set before the buttons exist, so no attempt can start with an unconnected relay.
  relay_->window = this;
  password_flow_ = [](const QString& user, const QString& pass) { return login_password(user, pass); };
  browser_flow_ = [](const std::function<void(const QString&)>& on_status) {
    return login_browser(QString(), on_status);
  };

  setWindowTitle(QStringLiteral("Sign in to Lumora"));
  setMinimumSize(460, 480);
  setModal(true);
  // It draws its own header and close button; a system title bar would be cut by the rounded mask.
  setWindowFlag(Qt::FramelessWindowHint);
  hide_from_taskbar(this);
  install_rounded_corners(this, 14);
  install_window_drag(this);
  build();
  // The field is created by build(), so this has to come after it.
  username_->setFocus(Qt::OtherFocusReason);
  // Both signals are emitted from sign-in threads. Queued delivery runs the slots from the
  // window's event loop, the only place where its widgets may be touched.
  connect(this, &LoginWindow::status_changed, this, [this](const QString& text) { set_status(text); },
          Qt::QueuedConnection);
  connect(this, &LoginWindow::result_received, this, &LoginWindow::apply_result, Qt::QueuedConnection);
}

// Sign-in threads are not joined. Each holds its own share of the relay, which therefore outlives
// the window, and once the pointer is null the relay's calls do nothing. Taking the lock first
// waits for an emit already in progress.
LoginWindow::~LoginWindow() {
  std::lock_guard lock(relay_->mutex);
  relay_->window = nullptr;
}

// An empty function leaves the current flow in place. A running attempt has its own copy, so a
// change takes effect from the next attempt.
void LoginWindow::set_flows_for_testing(PasswordFlow password, BrowserFlow browser) {
  if (password) password_flow_ = std::move(password);
  if (browser) browser_flow_ = std::move(browser);
}

void LoginWindow::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(28, 24, 28, 18);
  outer->setSpacing(14);

  auto* header = new QHBoxLayout();
  auto* title = new QLabel(QStringLiteral("Sign in to Lumora"), this);
  title->setObjectName(QStringLiteral("title"));
  title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 600;"));
  header->addWidget(title);
  header->addStretch();
  QToolButton* close = make_close_button(this);
  header->addWidget(close);
  outer->addLayout(header);

  auto* subtitle = new QLabel(QStringLiteral("Choose a way to log in."), this);
  subtitle->setStyleSheet(QStringLiteral("color: #9aa3b8;"));
  outer->addWidget(subtitle);

  tabs_ = new QTabWidget(this);

  auto* pw_tab = new QWidget(tabs_);
  auto* pw_layout = new QVBoxLayout(pw_tab);
  pw_layout->setContentsMargins(8, 14, 8, 8);
  pw_layout->setSpacing(10);
  auto* form = new QFormLayout();
  username_ = new QLineEdit(pw_tab);
  username_->setPlaceholderText(QStringLiteral("you@example.com"));
  password_ = new QLineEdit(pw_tab);
  password_->setEchoMode(QLineEdit::Password);
  password_->setPlaceholderText(QStringLiteral("••••••••"));
  // Return in the password field takes the same path as the Sign in button.
  connect(password_, &QLineEdit::returnPressed, this, &LoginWindow::do_password);
  form->addRow(QStringLiteral("Username"), username_);
  form->addRow(QStringLiteral("Password"), password_);
  pw_layout->addLayout(form);
  btn_sign_in_ = new QPushButton(QStringLiteral("Sign in"), pw_tab);
  btn_sign_in_->setObjectName(QStringLiteral("primary"));
  // Push buttons in a QDialog are auto-default unless told otherwise, and Return in a field would
  // then also click one of them. The other push buttons here turn it off for the same reason.
  btn_sign_in_->setAutoDefault(false);
  connect(btn_sign_in_, &QPushButton::clicked, this, &LoginWindow::do_password);
  pw_layout->addWidget(btn_sign_in_);
  pw_layout->addWidget(note_label(
      QStringLiteral("Your password is sent over HTTPS to the Lumora server. Only the resulting bearer token is "
                     "stored locally — in your OS keyring."),
      pw_tab));
  pw_layout->addStretch();
  tabs_->addTab(pw_tab, QStringLiteral("Username && password"));  // "&&" shows one "&", not a mnemonic

  auto* br_tab = new QWidget(tabs_);
  auto* br_layout = new QVBoxLayout(br_tab);
  br_layout->setContentsMargins(8, 14, 8, 8);
  br_layout->setSpacing(10);
  auto* explain = new QLabel(
      QStringLiteral("Click the button below to sign in through your default browser. If you're already signed in "
                     "to Lumora in that browser, the app will pick up the session automatically — no password "
                     "needed."),
      br_tab);
  explain->setWordWrap(true);
  br_layout->addWidget(explain);
  btn_browser_ = new QPushButton(QStringLiteral("Sign in with browser"), br_tab);
  btn_browser_->setObjectName(QStringLiteral("primary"));
  btn_browser_->setAutoDefault(false);
  connect(btn_browser_, &QPushButton::clicked, this, &LoginWindow::do_browser);
  br_layout->addWidget(btn_browser_);
  br_layout->addWidget(note_label(
      QStringLiteral("The browser will redirect to localhost on a random port to hand the auth code back to Lumora. "
                     "Nothing is exposed publicly."),
      br_tab));
  br_layout->addStretch();
  tabs_->addTab(br_tab, QStringLiteral("Sign in via browser"));
  outer->addWidget(tabs_, 1);

  status_ = new QLabel(this);
  status_->setWordWrap(true);
  status_->setStyleSheet(QStringLiteral("color: #9aa3b8;"));
  outer->addWidget(status_);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("ghost"));
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  outer->addLayout(buttons);

  // The fields first, their buttons, then the way out and the other tab.
  QWidget* order[] = {username_, password_, btn_sign_in_, btn_browser_, cancel, close, tabs_->tabBar()};
  // setTabOrder links one pair at a time, so the seven widgets need six calls; the i + 1 bound
  // keeps the second of each pair inside the array.
  for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

// ok changes only the colour. Progress and error texts share the grey one.
void LoginWindow::set_status(const QString& text, bool ok) {
  status_->setText(text);
  status_->setStyleSheet(ok ? QStringLiteral("color: #a3be8c;") : QStringLiteral("color: #9aa3b8;"));
}

// The disabled buttons also serve as the mark of a running attempt: do_password() and do_browser()
// return early when theirs is disabled. Cancel, the close button and the tabs stay usable.
void LoginWindow::set_busy(bool busy) {
  for (QWidget* w : std::initializer_list<QWidget*>{btn_sign_in_, btn_browser_, username_, password_}) {
    w->setEnabled(!busy);
  }
}

void LoginWindow::do_password() {
  // Return in the password field gets here without going through the button, so the button's state
  // is checked explicitly.
  if (!btn_sign_in_->isEnabled()) return;
  const QString user = username_->text().trimmed();
  // The password is taken exactly as typed, since spaces may belong to it; only the username is
  // trimmed.
  const QString pass = password_->text();
  if (user.isEmpty() || pass.isEmpty()) {
    set_status(QStringLiteral("Enter both a username and a password."));
    return;
  }
  set_busy(true);
  set_status(QStringLiteral("Signing in…"));
  // Captures copies and never this, because the window may be destroyed before the flow returns.
  std::thread([relay = relay_, flow = password_flow_, user, pass] {
    SignInResult r;
    // An exception leaving a thread function ends the program. A std::exception is logged and
    // turned into an "error" result, which then travels the same way as any other.
    try {
      r = flow(user, pass);
    } catch (const std::exception& e) {
      LOG.exception(QStringLiteral("Password sign-in failed"), e);
      r.status = QStringLiteral("error");
      r.message = QString::fromUtf8(e.what());
    }
    // Sent after success and failure alike, since its arrival is what enables the form again.
    relay->result(to_map(r));
  }).detach();
}

void LoginWindow::do_browser() {
  if (!btn_browser_->isEnabled()) return;
  set_busy(true);
  std::thread([relay = relay_, flow = browser_flow_] {
    SignInResult r;
    try {
      // The callback owns a share of the relay too, so progress text sent after the window has
      // gone is simply dropped.
      r = flow([relay](const QString& text) { relay->status(text); });
    } catch (const std::exception& e) {
      LOG.exception(QStringLiteral("Browser sign-in failed"), e);
      r.status = QStringLiteral("error");
      r.message = QString::fromUtf8(e.what());
    }
    relay->result(to_map(r));
  }).detach();
}

void LoginWindow::apply_result(const QVariantMap& result) {
  // Comes before the checks so that each early return below leaves a form that can be used again.
  set_busy(false);
  const QString token = result.value(QStringLiteral("token")).toString();
  // Success needs both the status and a token: "success" without a token shows the message, or
  // "Sign-in failed." when that is empty.
  if (result.value(QStringLiteral("status")).toString() != QLatin1String("success") || token.isEmpty()) {
    const QString message = result.value(QStringLiteral("message")).toString();
    set_status(message.isEmpty() ? QStringLiteral("Sign-in failed.") : message);
    return;
  }
  QString username = result.value(QStringLiteral("username")).toString();
  // Falls back to the typed name when the result carries none. After a browser sign-in that field
  // may be blank, and the name then stays empty.
  if (username.isEmpty()) username = username_->text().trimmed();
  QString error;
  // Saving comes before signed_in, so listeners hear of a sign-in only once its credentials are
  // stored. On failure the dialog stays open with the reason shown.
  if (!save_credentials(username, token, &error)) {
    set_status(QStringLiteral("Could not save credentials: ") + error);
    return;
  }
  set_status(QStringLiteral("Signed in. Welcome back!"), true);
  QVariantMap payload;
  payload[QStringLiteral("username")] = username;
  payload[QStringLiteral("token")] = token;
  Q_EMIT signed_in(payload);
  // The half second leaves the success text visible before the dialog closes. Passing this as the
  // context cancels the call if the window is destroyed first.
  QTimer::singleShot(500, this, &QDialog::accept);
}

}  // namespace lumora
