#pragma once

#include "modules/look/permissions.h"

#include <QDialog>
#include <QFrame>
#include <QWidget>

#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

namespace lumora {

class SettingsStore;

// One permission with its state, a Grant button and a way to System Settings.
// After a Grant click it polls the state until the grant is seen or the
// polling window has passed.
class PermissionRow : public QFrame {
  Q_OBJECT
 public:
  static constexpr int POLL_INTERVAL_MS = 750;
  static constexpr int POLL_LIMIT_MS = 30000;

  explicit PermissionRow(Permission permission, QWidget* parent = nullptr);

  void refresh();

  const Permission& permission() const { return permission_; }
  QLabel* badge() const { return badge_; }
  QPushButton* grant_button() const { return btn_grant_; }
  QPushButton* settings_button() const { return btn_settings_; }
  QTimer* poll_timer() const { return poll_; }
  // How long after a Grant click the polling stops; tests shorten it.
  void set_poll_limit_ms(int ms) { poll_limit_ms_ = ms; }

 Q_SIGNALS:
  void granted(const QString& key);

 private:
  void on_grant();
  void on_poll();

  Permission permission_;
  QLabel* badge_ = nullptr;
  QPushButton* btn_settings_ = nullptr;
  QPushButton* btn_grant_ = nullptr;
  QTimer* poll_ = nullptr;
  int poll_limit_ms_ = POLL_LIMIT_MS;
};

// One row per permission the platform requires, or a note when it requires none.
class PermissionsView : public QWidget {
  Q_OBJECT
 public:
  explicit PermissionsView(QWidget* parent = nullptr);

  // Asks every row's permission again; the rows are not rebuilt.
  void refresh();

  const std::vector<PermissionRow*>& rows() const { return rows_; }
  QLabel* note() const { return note_; }

 Q_SIGNALS:
  void any_granted();

 private:
  std::vector<PermissionRow*> rows_;
  QLabel* note_ = nullptr;
};

// The standalone prompt: the permissions and "Don't ask again on launch".
class PermissionsDialog : public QDialog {
  Q_OBJECT
 public:
  PermissionsDialog(SettingsStore* settings, QWidget* parent = nullptr);

  PermissionsView* view() const { return view_; }
  QCheckBox* dont_ask_box() const { return dont_ask_; }
  QPushButton* continue_button() const { return btn_continue_; }

 private:
  void on_continue();

  SettingsStore* settings_;
  PermissionsView* view_ = nullptr;
  QCheckBox* dont_ask_ = nullptr;
  QPushButton* btn_continue_ = nullptr;
};

// Whether the launch-time prompt is due: never after "Don't ask again", and
// otherwise only while some required permission is missing.
bool should_prompt_at_launch(const SettingsStore& settings);

}  // namespace lumora
