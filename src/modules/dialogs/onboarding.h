#pragma once

#include <QDialog>
#include <QVariantMap>

#include <optional>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

namespace lumora {

class PermissionsView;
class SettingsStore;

// The first-run wizard: welcome, account, résumé and job description,
// preferences, permissions and done, one page at a time. Leaving the
// preferences page saves what was chosen and marks onboarding complete.
class OnboardingWizard : public QDialog {
  Q_OBJECT
 public:
  static constexpr int PAGE_COUNT = 6;
  static constexpr int PREFERENCES_PAGE = 3;
  static constexpr int PERMISSIONS_PAGE = 4;
  static constexpr int DONE_PAGE = 5;

  explicit OnboardingWizard(SettingsStore* settings, QWidget* parent = nullptr);

  void next();
  void back();
  void skip();
  void open_login();
  void pick_resume();
  // Writes the résumé copy, the job description and the preferences; false
  // with the reason when the save as a whole failed.
  bool persist(QString* error);

  int current_page() const;
  QStackedWidget* stack() const { return stack_; }
  QLabel* subtitle() const { return subtitle_; }
  QLabel* progress_label() const { return progress_; }
  QPushButton* skip_button() const { return btn_skip_; }
  QPushButton* back_button() const { return btn_back_; }
  QPushButton* next_button() const { return btn_next_; }
  QLabel* account_status() const { return account_status_; }
  QPushButton* login_button() const { return btn_login_; }
  QLabel* resume_label() const { return resume_label_; }
  QPushButton* resume_button() const { return btn_resume_; }
  QPlainTextEdit* job_box() const { return job_box_; }
  QComboBox* mode_combo() const { return mode_combo_; }
  QComboBox* language_combo() const { return language_combo_; }
  // Null when the platform requires no permission.
  PermissionsView* permissions_view() const { return permissions_view_; }

 Q_SIGNALS:
  // The preferences page has been saved; the wizard may still be open.
  void completed();

 private:
  void build();
  QWidget* build_welcome();
  QWidget* build_account();
  QWidget* build_resume();
  QWidget* build_preferences();
  QWidget* build_permissions();
  QWidget* build_done();
  void sync_footer();
  void on_step_changed(int index);
  void on_logged_in(const QVariantMap& payload);
  void suspend_parent_aot();
  void restore_parent_aot();

  SettingsStore* settings_;
  std::optional<QString> resume_path_;
  QStackedWidget* stack_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QLabel* progress_ = nullptr;
  QPushButton* btn_skip_ = nullptr;
  QPushButton* btn_back_ = nullptr;
  QPushButton* btn_next_ = nullptr;
  QLabel* account_status_ = nullptr;
  QPushButton* btn_login_ = nullptr;
  QLabel* resume_label_ = nullptr;
  QPushButton* btn_resume_ = nullptr;
  QPlainTextEdit* job_box_ = nullptr;
  QComboBox* mode_combo_ = nullptr;
  QComboBox* language_combo_ = nullptr;
  PermissionsView* permissions_view_ = nullptr;
};

}  // namespace lumora
