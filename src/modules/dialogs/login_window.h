#pragma once

#include <QDialog>
#include <QVariantMap>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace lumora {

struct SignInResult;
struct LoginRelay;

// The modal sign-in dialog: name and password, or the browser. Each attempt
// runs on its own thread; results come back as queued signals.
class LoginWindow : public QDialog {
  Q_OBJECT
 public:
  explicit LoginWindow(QWidget* parent = nullptr);
  ~LoginWindow() override;

  // Where the flows go; tests point them at their own website.
  using PasswordFlow = std::function<SignInResult(const QString&, const QString&)>;
  using BrowserFlow = std::function<SignInResult(const std::function<void(const QString&)>&)>;
  void set_flows_for_testing(PasswordFlow password, BrowserFlow browser);

  QLineEdit* username_edit() const { return username_; }
  QLineEdit* password_edit() const { return password_; }
  QPushButton* sign_in_button() const { return btn_sign_in_; }
  QPushButton* browser_button() const { return btn_browser_; }
  QLabel* status_label() const { return status_; }

 Q_SIGNALS:
  void signed_in(const QVariantMap& payload);
  void status_changed(const QString& text);
  void result_received(const QVariantMap& result);

 private:
  void build();
  void set_status(const QString& text, bool ok = false);
  void set_busy(bool busy);
  void do_password();
  void do_browser();
  void apply_result(const QVariantMap& result);

  QTabWidget* tabs_ = nullptr;
  QLineEdit* username_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* btn_sign_in_ = nullptr;
  QPushButton* btn_browser_ = nullptr;
  QLabel* status_ = nullptr;
  PasswordFlow password_flow_;
  BrowserFlow browser_flow_;
  std::shared_ptr<LoginRelay> relay_;
};

}  // namespace lumora
