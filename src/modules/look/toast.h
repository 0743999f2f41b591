#pragma once

#include <QFrame>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <optional>

namespace lumora {

// Short self-dismissing messages stacked in the top-right corner of a window,
// newest on top. Toasts are child widgets of that window. Interface thread only.
class ToastManager : public QObject {
  Q_OBJECT

 public:
  static constexpr int MARGIN = 14;
  static constexpr int SPACING = 8;
  static constexpr int DEFAULT_DURATION_MS = 3500;
  static constexpr int WIDTH = 320;

  // The manager is a child of `parent` and lives as long as it.
  explicit ToastManager(QWidget* parent);

  // kind: "info", "success", "warning" or "error" (anything else shows as info).
  // A duration of 0 or none means DEFAULT_DURATION_MS. An empty message shows nothing.
  void show(const QString& message, const QString& kind = QStringLiteral("info"),
            std::optional<int> duration_ms = std::nullopt);
  void info(const QString& message, std::optional<int> duration_ms = std::nullopt);
  void success(const QString& message, std::optional<int> duration_ms = std::nullopt);
  void warning(const QString& message, std::optional<int> duration_ms = std::nullopt);
  void error(const QString& message, std::optional<int> duration_ms = std::nullopt);

  // The live toasts, oldest first.
  QList<QFrame*> toasts() const;

 private:
  struct ToastEntry {
    QPointer<QFrame> widget;
    QPointer<QTimer> timer;
  };

  void dismiss(QFrame* widget);
  void reposition();

  QWidget* parent_;
  QList<ToastEntry> entries_;
  QObject* resize_hook_ = nullptr;
};

}  // namespace lumora
