#pragma once

#include <QWidget>

#include <memory>

namespace lumora {

class SettingsStore;

// The program's one overlay window. It owns every long-lived object.
class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  SettingsStore* settings() const { return settings_.get(); }

 private:
  std::unique_ptr<SettingsStore> settings_;
};

}  // namespace lumora
