#pragma once

#include <QDialog>
#include <QVariantMap>

#include <array>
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
  static constexpr int WELCOME_PAGE = 0;
  static constexpr int ACCOUNT_PAGE = 1;
  static constexpr int RESUME_PAGE = 2;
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
  // A page's widgets are made when it is first shown or asked for.
  QLabel* account_status();
  QPushButton* login_button();
  QLabel* resume_label();
  QPushButton* resume_button();
  QPlainTextEdit* job_box();
  QComboBox* mode_combo();
  QComboBox* language_combo();
  // Null when the platform requires no permission.
  PermissionsView* permissions_view();

 Q_SIGNALS:
  // The preferences page has been saved; the wizard may still be open.
  void completed();

 private:
  void build();
  void ensure_page(int index);
  void build_welcome(QWidget* page);
  void build_account(QWidget* page);
  void build_resume(QWidget* page);
  void build_preferences(QWidget* page);
  void build_permissions(QWidget* page);
  void build_done(QWidget* page);
  void sync_footer();
  void on_step_changed(int index);
  void on_logged_in(const QVariantMap& payload);
  void suspend_parent_aot();
  void restore_parent_aot();

  SettingsStore* settings_;
  std::optional<QString> resume_path_;
  QStackedWidget* stack_ = nullptr;
  std::array<bool, PAGE_COUNT> built_{};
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
