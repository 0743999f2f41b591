#pragma once

#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QList>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QTextDocument>

namespace lumora {

// The one code fence form that is recognised.
inline const QString FENCE = QStringLiteral("```");

// One piece of a reply: prose ("text") or a fenced block ("code").
struct Segment {
  QString kind;
  QString language;
  QString content;
  bool operator==(const Segment&) const = default;
};

// Splits Markdown at code fences, in one left-to-right pass. Works on partial
// text while a reply streams: an unclosed block runs to the end of the text.
QList<Segment> parse_segments(const QString& text);

// A prose segment rendered from Markdown (GitHub dialect).
class TextSegment : public QLabel {
  Q_OBJECT

 public:
  explicit TextSegment(const QString& theme = QStringLiteral("dark"), QWidget* parent = nullptr);

  // Shows the Markdown text; the same text again does no work.
  void set_markdown(const QString& md);
  const QString& raw() const { return raw_; }
  const QString& theme() const { return theme_; }
  // Links take the theme's accent, so a new theme converts the text again.
  void set_theme(const QString& theme);

  // Measuring rich text lays the whole document out twice, and layouts ask
  // every label of a bubble on every pass; answers are kept until something
  // that changes them does.
  int heightForWidth(int width) const override;
  // QLabel's own hints lay the document out six times, once at zero width, on
  // every text change; these take one measurement of the raw text instead.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* e) override;

 private:
  void convert();

  void forget_sizes() const;

  mutable QList<std::pair<int, int>> height_cache_;
  mutable QSize size_hint_;

  QString theme_;
  QString raw_;
  QTextDocument doc_;
};

// A fenced code block: a header with the language and a Copy button above a
// read-only monospace body sized to its lines.
class CodeSegment : public QFrame {
  Q_OBJECT

 public:
  explicit CodeSegment(const QString& theme = QStringLiteral("dark"), QWidget* parent = nullptr);

  // Shows the language and the code; unchanged parts do no work.
  void set_content(const QString& lang, const QString& code);
  // Re-applies the frame and header look from the palette of the theme name.
  void restyle();

  const QString& theme() const { return theme_; }
  void set_theme(const QString& theme) { theme_ = theme; }
  const QString& language() const { return lang_; }
  const QString& code() const { return code_; }
  QLabel* lang_label() const { return lang_label_; }
  QPushButton* copy_btn() const { return copy_btn_; }
  QPlainTextEdit* body() const { return body_; }

  // How long the button reads "Copied" after a click.
  static constexpr int COPY_FEEDBACK_MS = 900;

 private:
  void adjust_height();
  void on_copy();

  QString theme_;
  QString lang_;
  QString code_;
  QFrame* head_ = nullptr;
  QLabel* lang_label_ = nullptr;
  QPushButton* copy_btn_ = nullptr;
  QPlainTextEdit* body_ = nullptr;
  QFontMetrics metrics_;
};

}  // namespace lumora
