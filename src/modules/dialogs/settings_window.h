#pragma once

#include <QDialog>
#include <QString>

#include <map>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace lumora {

class SettingsStore;

// The seven tabs of preferences over the settings store, the résumé and the
// job description. Edits take effect only through Save, which writes every
// value in one update; signing in or out and choosing or removing the résumé
// happen at once.
class SettingsWindow : public QDialog {
  Q_OBJECT
 public:
  explicit SettingsWindow(SettingsStore* settings, QWidget* parent = nullptr);

  // The controls, for tests and tools that drive the window.
  struct Controls {
    QTabWidget* tabs = nullptr;
    QLabel* badge = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* save = nullptr;
    // Account
    QLabel* user_line = nullptr;
    QLabel* status_line = nullptr;
    QPushButton* sign_in = nullptr;
    QPushButton* sign_out = nullptr;
    // Profile
    QComboBox* mode = nullptr;
    QLineEdit* age = nullptr;
    QComboBox* gender = nullptr;
    QPlainTextEdit* custom_prompt = nullptr;
    // Resume & Job
    QLabel* resume_name = nullptr;
    QPushButton* choose_resume = nullptr;
    QPushButton* remove_resume = nullptr;
    QPlainTextEdit* job_desc = nullptr;
    // Audio
    QCheckBox* mic_enabled = nullptr;
    QComboBox* mic_device = nullptr;
    QCheckBox* speaker_enabled = nullptr;
    QComboBox* speaker_device = nullptr;
    QComboBox* language = nullptr;
    QDoubleSpinBox* vad_threshold = nullptr;
    QDoubleSpinBox* silence_seconds = nullptr;
    QDoubleSpinBox* min_segment_seconds = nullptr;
    // Hotkeys: the field of each catalogue row, by its settings key
    std::map<QString, QLineEdit*> hotkeys;
    // Appearance
    QComboBox* theme = nullptr;
    QCheckBox* always_on_top = nullptr;
    QCheckBox* invisible_mode = nullptr;
    // Logs
    QLabel* log_path = nullptr;
    QPlainTextEdit* log_view = nullptr;
    QPushButton* refresh_log = nullptr;
    QPushButton* open_log = nullptr;
    QPushButton* reveal_log = nullptr;
    QPushButton* copy_log = nullptr;
  };
  const Controls& controls() const { return ui_; }

  // How long stay-on-top stays suspended after the Screen Recording prompt.
  static constexpr int RESTORE_ON_TOP_MS = 20000;

 Q_SIGNALS:
  void saved();

 private:
  void build();
  QWidget* build_account_tab();
  QWidget* build_profile_tab();
  QWidget* build_resume_tab();
  QWidget* build_audio_tab();
  QWidget* build_hotkeys_tab();
  QWidget* build_appearance_tab();
  QWidget* build_logs_tab();

  void load_values();
  void save();

  void refresh_account_view();
  void launch_login();
  void sign_out();

  void choose_resume();
  void clear_resume();
  void read_job_desc();

  void reload_log();
  void open_log_in_editor();
  void reveal_log_in_folder();
  void copy_log_to_clipboard();

  void on_mac_speaker_toggled(bool checked);

  SettingsStore* settings_;
  Controls ui_;
  bool loopback_ = false;
  // The job description as loaded, and whether an existing file could not be
  // read; such a file is left alone unless the user edits the box, and then
  // set aside before the new text is written.
  QString job_desc_loaded_;
  bool job_desc_unreadable_ = false;
};

}  // namespace lumora
