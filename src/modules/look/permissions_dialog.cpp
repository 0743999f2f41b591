/*
 * Builds the permission prompt and decides when it is due. The dialog holds a view, and the view
 * holds one row per required permission. A Grant click runs the permission's request callback and
 * starts a timer; the timer re-reads the state, and on the change from missing to present the row
 * stops the timer and emits granted, which the view passes on as any_granted. Continue stores the
 * checkbox under the same settings key that the launch check reads.
 */
#include "modules/look/permissions_dialog.h"

#include "modules/core/logging.h"
#include "modules/core/settings_keys.h"
#include "modules/core/settings_store.h"
#include "modules/look/window_chrome.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace lumora {

namespace {

const Log LOG{"modules.permissions_dialog"};

// The extra text is appended as is after the colour, so it has to be whole declarations: "
// font-size: 11px;" gives "color: #9aa3b8; font-size: 11px;".
QLabel* muted_label(const QString& text, QWidget* parent, const QString& extra = QString()) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: #9aa3b8;") + extra);
  return l;
}

}  // namespace

// ---------------------------------------------------------------- PermissionRow

PermissionRow::PermissionRow(Permission permission, QWidget* parent)
    : QFrame(parent), permission_(std::move(permission)) {
  // The name ties the sheet below to this frame. QLabel is a QFrame too, so a plain QFrame
  // selector would draw the border and background around the labels inside as well.
  setObjectName(QStringLiteral("permRow"));
  setStyleSheet(QStringLiteral(
      "QFrame#permRow { background: rgba(255, 255, 255, 0.04); border: 1px solid #3b4256; border-radius: 10px; }"));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 10, 14, 12);
  layout->setSpacing(4);

  auto* top = new QHBoxLayout();
  top->setSpacing(10);
  auto* title = new QLabel(permission_.title, this);
  title->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600;"));
  top->addWidget(title);
  top->addStretch(1);
  badge_ = new QLabel(this);
  top->addWidget(badge_);
  layout->addLayout(top);

  layout->addWidget(muted_label(permission_.purpose, this, QStringLiteral(" font-size: 11px;")));

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  btn_settings_ = new QPushButton(QStringLiteral("Open System Settings"), this);
  btn_settings_->setObjectName(QStringLiteral("ghost"));
  actions->addWidget(btn_settings_);
  btn_grant_ = new QPushButton(QStringLiteral("Grant"), this);
  btn_grant_->setObjectName(QStringLiteral("primary"));
  actions->addWidget(btn_grant_);
  layout->addLayout(actions);

  poll_ = new QTimer(this);
  poll_->setInterval(POLL_INTERVAL_MS);
  connect(poll_, &QTimer::timeout, this, &PermissionRow::on_poll);
  connect(btn_grant_, &QPushButton::clicked, this, &PermissionRow::on_grant);
  connect(btn_settings_, &QPushButton::clicked, this, [this] { open_settings(permission_); });

  // The first state is read here, after badge_ and btn_grant_ exist, because refresh() writes to
  // both.
  refresh();
}

void PermissionRow::refresh() {
  // A permission without a has callback counts as not granted.
  const bool ok = permission_.has && permission_.has();
  if (ok) {
    badge_->setText(QStringLiteral("Granted"));
    badge_->setStyleSheet(QStringLiteral("color: #a3be8c; font-weight: 600;"));
    // The button's enabled flag doubles as the last known state; on_poll() compares against it.
    btn_grant_->setEnabled(false);
    btn_grant_->setText(QStringLiteral("Granted"));
  } else {
    badge_->setText(QStringLiteral("Not granted"));
    badge_->setStyleSheet(QStringLiteral("color: #ebcb8b; font-weight: 600;"));
    btn_grant_->setEnabled(true);
    btn_grant_->setText(QStringLiteral("Grant"));
  }
}

void PermissionRow::on_grant() {
  if (permission_.request) permission_.request();
  // Starting a running timer again would begin its interval anew, so quick repeated clicks could
  // keep putting off the next poll. With the defaults one click gives about 40 polls, 30000 / 750.
  if (!poll_->isActive()) poll_->start();
  // Each click ends the polling it may have started; a later click does not
  // postpone an earlier click's end.
  QTimer::singleShot(poll_limit_ms_, poll_, &QTimer::stop);
}

void PermissionRow::on_poll() {
  // Read before refresh(), which overwrites the flag. The signal thus marks a change seen by this
  // poll, not the mere fact that the permission is there.
  const bool was_missing = btn_grant_->isEnabled();
  refresh();
  if (was_missing && !btn_grant_->isEnabled()) {
    poll_->stop();
    Q_EMIT granted(permission_.key);
  }
}

// ---------------------------------------------------------------- PermissionsView

PermissionsView::PermissionsView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  std::vector<Permission> permissions = required_permissions();
  if (permissions.empty()) {
    // In this case rows_ stays empty, so refresh() has nothing to do; otherwise note_ stays null.
    note_ = muted_label(QStringLiteral("No additional permissions are required on this platform."), this);
    layout->addWidget(note_);
    return;
  }
  // Each entry is moved into its row, so the local vector must not be read after this loop.
  for (Permission& p : permissions) {
    auto* row = new PermissionRow(std::move(p), this);
    connect(row, &PermissionRow::granted, this, [this] { Q_EMIT any_granted(); });
    rows_.push_back(row);
    layout->addWidget(row);
  }
  layout->addStretch(1);
}

void PermissionsView::refresh() {
  for (PermissionRow* row : rows_) row->refresh();
}

// ---------------------------------------------------------------- PermissionsDialog

PermissionsDialog::PermissionsDialog(SettingsStore* settings, QWidget* parent) : QDialog(parent), settings_(settings) {
  setWindowTitle(QStringLiteral("Grant permissions"));
  setMinimumSize(560, 480);
  setModal(true);
  // It draws its own header and close button; a system title bar would be cut by the rounded mask.
  setWindowFlag(Qt::FramelessWindowHint);
  hide_from_taskbar(this);
  install_rounded_corners(this, 14);
  install_window_drag(this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 18);
  layout->setSpacing(12);

  auto* header = new QHBoxLayout();
  auto* title = new QLabel(QStringLiteral("Grant permissions"), this);
  title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600;"));
  header->addWidget(title);
  header->addStretch(1);
  header->addWidget(make_close_button(this));
  layout->addLayout(header);

  layout->addWidget(muted_label(
      QStringLiteral("Lumora needs a few macOS permissions to work end-to-end. You can grant them now or skip — "
                     "features that need a missing permission will ask again on demand."),
      this));

  view_ = new PermissionsView(this);
  layout->addWidget(view_, 1);

  dont_ask_ = new QCheckBox(QStringLiteral("Don't ask again on launch"), this);
  // Without a store the box starts unchecked and on_continue() skips the save. The store is not
  // owned and is used again on Continue, so it has to outlive the dialog.
  dont_ask_->setChecked(settings_ && json_truthy(settings_->get(keys::DONT_ASK_PERMISSIONS)));
  layout->addWidget(dont_ask_);

  auto* footer = new QHBoxLayout();
  footer->addStretch(1);
  btn_continue_ = new QPushButton(QStringLiteral("Continue"), this);
  btn_continue_->setObjectName(QStringLiteral("primary"));
  footer->addWidget(btn_continue_);
  layout->addLayout(footer);

  connect(btn_continue_, &QPushButton::clicked, this, &PermissionsDialog::on_continue);
}

void PermissionsDialog::on_continue() {
  try {
    // An unchecked box is stored as well, which clears an earlier choice. Closing with Escape does
    // not come through here and leaves the stored value as it was.
    if (settings_) settings_->set(keys::DONT_ASK_PERMISSIONS, dont_ask_->isChecked());
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Could not store the permission prompt choice"), e);
  }
  // Outside the try block, so a failed save still closes the dialog.
  accept();
}

bool should_prompt_at_launch(const SettingsStore& settings) {
  if (json_truthy(settings.get(keys::DONT_ASK_PERMISSIONS))) return false;
  return !missing_permissions().empty();
}

}  // namespace lumora
