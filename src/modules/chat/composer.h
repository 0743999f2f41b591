#pragma once

#include <QFrame>
#include <QLabel>
#include <QList>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

class QHBoxLayout;

namespace lumora {

// A text box that grows with its text from one to eight lines, then scrolls.
// Enter (with any modifier but Shift) submits instead of breaking the line.
class AutoTextEdit : public QPlainTextEdit {
  Q_OBJECT

 public:
  static constexpr int MIN_LINES = 1;
  static constexpr int MAX_LINES = 8;

  explicit AutoTextEdit(QWidget* parent = nullptr);

  // Visual lines of the text after wrapping (an empty box has one).
  int visual_lines() const;

 Q_SIGNALS:
  void submit();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void adjust_height();
};

// One attachment above the composer card: thumbnail, short name, remove button.
class Chip : public QFrame {
  Q_OBJECT

 public:
  Chip(const QString& path, const QString& theme, QWidget* parent = nullptr);

  const QString& path() const { return path_; }
  const QString& theme() const { return theme_; }
  void set_theme(const QString& theme) { theme_ = theme; }
  // The file name, cut to 18 characters and "…" when longer than 19.
  static QString short_name(const QString& path);

 Q_SIGNALS:
  void removed(lumora::Chip* chip);

 private:
  QString path_;
  QString theme_;
};

// The message input at the bottom of the main window. It never sends by itself:
// submitting emits send_requested and leaves text and chips in place.
class Composer : public QWidget {
  Q_OBJECT

 public:
  static const QStringList IMAGE_EXTS;

  explicit Composer(const QString& theme = QStringLiteral("dark"), QWidget* parent = nullptr, double ui_alpha = 1.0);

  void add_attachment(const QString& path);
  QStringList attachments() const { return attachments_; }
  void clear();
  void focus_input();
  void set_theme(const QString& theme);
  void set_ui_alpha(double alpha);
  void on_submit();

  AutoTextEdit* text_edit() const { return text_edit_; }
  QToolButton* btn_attach() const { return btn_attach_; }
  QToolButton* btn_screenshot() const { return btn_screenshot_; }
  QToolButton* btn_mic() const { return btn_mic_; }
  QLabel* hint() const { return hint_; }
  QPushButton* btn_send() const { return btn_send_; }
  QWidget* chips_row() const { return chips_row_; }
  QList<Chip*> chips() const { return chips_; }
  QFrame* card() const { return card_; }
  const QString& theme() const { return theme_; }
  double ui_alpha() const { return ui_alpha_; }

  // True for a path whose suffix is one of IMAGE_EXTS, in any case.
  static bool is_image_path(const QString& path);

 Q_SIGNALS:
  void send_requested(const QString& text, const QStringList& attachments);
  void attach_screenshot_requested();
  void attach_images_requested();
  void toggle_listen_requested();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  QToolButton* tool(const QString& icon_name, const QString& tooltip);
  QString card_style() const;
  void remove_chip(Chip* chip);

  QString theme_;
  double ui_alpha_;
  QStringList attachments_;
  QList<Chip*> chips_;
  QWidget* chips_row_ = nullptr;
  QHBoxLayout* chips_layout_ = nullptr;
  QFrame* card_ = nullptr;
  AutoTextEdit* text_edit_ = nullptr;
  QToolButton* btn_attach_ = nullptr;
  QToolButton* btn_screenshot_ = nullptr;
  QToolButton* btn_mic_ = nullptr;
  QLabel* hint_ = nullptr;
  QPushButton* btn_send_ = nullptr;
};

}  // namespace lumora
