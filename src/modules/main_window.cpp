/*
 * Sets up the overlay window and creates the settings store it owns.
 */
#include "modules/main_window.h"

#include "modules/settings_store.h"

namespace lumora {

MainWindow::MainWindow(QWidget* parent) : QWidget(parent), settings_(std::make_unique<SettingsStore>()) {
  setWindowTitle(QStringLiteral("Lumora"));
  resize(420, 560);
}

// Defaulted here, where SettingsStore is complete, as unique_ptr needs for deletion.
MainWindow::~MainWindow() = default;

}  // namespace lumora
