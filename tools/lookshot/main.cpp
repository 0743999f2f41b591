// Renders the look of Lumora's widgets into PNG files, one per theme and page:
// every icon, the button kinds, a combo box, a text field and three toasts over
// a translucent main surface, a chat, and each tab of the settings window.
// Runs without a display (offscreen platform).
#include "modules/chat/chat_view.h"
#include "modules/chat/composer.h"
#include "modules/core/directory_setup.h"
#include "modules/core/settings_store.h"
#include "modules/dialogs/settings_window.h"
#include "modules/look/icons.h"
#include "modules/look/theme.h"
#include "modules/look/toast.h"
#include "modules/look/window_chrome.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QVBoxLayout>

#include <cstdio>

using namespace lumora;

namespace {

// Handed to both app_stylesheet() and the chat widgets, so the styled surface and the parts that
// take their own alpha agree. Change it here only, or the two would differ in the pictures.
constexpr double UI_ALPHA = 0.92;

// Stands in for the desktop behind the overlay, so translucency shows.
class Backdrop : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // Paints a diagonal three-colour gradient, then a faint white grid every 40 pixels. The straight
  // lines make it easy to see how much shows through a surface on top.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, QColor("#c96d3b"));
    g.setColorAt(0.5, QColor("#3b7ac9"));
    g.setColorAt(1, QColor("#4fa35a"));
    p.fillRect(rect(), g);
    p.setPen(QColor(255, 255, 255, 90));
    for (int x = 0; x < width(); x += 40) p.drawLine(x, 0, x, height());
    for (int y = 0; y < height(); y += 40) p.drawLine(0, y, width(), y);
  }
};

// Builds the look page as a child of the backdrop, which owns and deletes it, so a caller may
// ignore the returned pointer. The palette is needed beside the application stylesheet because
// icon pixmaps and the inline styles take their colours directly.
QWidget* look_page(const QString& theme, QWidget* backdrop) {
  const Palette& pal = palette(theme);
  auto* surface = new QWidget(backdrop);
  surface->setObjectName(QStringLiteral("main_surface"));
  // A bare QWidget needs this attribute for the stylesheet's background and border to be drawn in
  // full.
  surface->setAttribute(Qt::WA_StyledBackground, true);
  // The backdrop has no layout, so the size is worked out once, here: resize the backdrop before
  // calling. A backdrop of 780x640 gives a surface of 732x592 with a 24 pixel rim left visible all
  // round.
  surface->setGeometry(24, 24, backdrop->width() - 48, backdrop->height() - 48);
  install_rounded_corners(surface, 14);

  auto* outer = new QVBoxLayout(surface);
  outer->setContentsMargins(20, 18, 20, 18);
  outer->setSpacing(14);

  auto* header = new QHBoxLayout();
  auto* title = new QLabel(QStringLiteral("Lumora look — %1 theme").arg(theme), surface);
  title->setObjectName(QStringLiteral("title"));
  header->addWidget(title);
  header->addStretch();
  header->addWidget(make_close_button(surface));
  outer->addLayout(header);

  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(6);
  const QStringList names = icon_names();
  for (int i = 0; i < names.size(); ++i) {
    auto* cell = new QWidget(surface);
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* glyph = new QLabel(cell);
    // Each icon is drawn twice, at 18 pixels in the text colour and at 14 in the accent colour, so
    // a glyph that blurs or fades at one of them can be spotted.
    glyph->setPixmap(icon(names[i], pal.text, 18).pixmap(18, 18));
    auto* small = new QLabel(cell);
    small->setPixmap(icon(names[i], pal.accent, 14).pixmap(14, 14));
    auto* name = new QLabel(names[i], cell);
    name->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(pal.text_muted));
    row->addWidget(glyph);
    row->addWidget(small);
    row->addWidget(name);
    row->addStretch();
    // Four cells to a row, filled left to right: icon 5 lands in row 1, column 1.
    grid->addWidget(cell, i / 4, i % 4);
  }
  outer->addLayout(grid);

  auto* buttons = new QHBoxLayout();
  auto* primary = new QPushButton(QStringLiteral("  Send"), surface);
  primary->setObjectName(QStringLiteral("primary"));
  primary->setIcon(icon(QStringLiteral("send"), pal.bg, 15));
  auto* ghost = new QPushButton(QStringLiteral("Cancel"), surface);
  ghost->setObjectName(QStringLiteral("ghost"));
  auto* plain = new QPushButton(QStringLiteral("  Settings"), surface);
  plain->setIcon(icon(QStringLiteral("settings"), pal.text, 16));
  auto* combo = new QComboBox(surface);
  combo->addItems({QStringLiteral("Interview"), QStringLiteral("Meeting"), QStringLiteral("Casual")});
  combo->setMinimumWidth(160);
  buttons->addWidget(primary);
  buttons->addWidget(ghost);
  buttons->addWidget(plain);
  buttons->addStretch();
  buttons->addWidget(combo);
  outer->addLayout(buttons);

  auto* edit = new QLineEdit(surface);
  edit->setPlaceholderText(QStringLiteral("A text field"));
  outer->addWidget(edit);

  // Toasts hang from the top-right corner of their parent; a panel of their own
  // keeps them off the icon table.
  auto* panel = new QWidget(surface);
  panel->setMinimumHeight(230);
  panel->setObjectName(QStringLiteral("toast_panel"));
  // The selector names this panel by its id, so the dashed line isn't inherited by the toasts,
  // which are children of the panel.
  panel->setStyleSheet(QStringLiteral("QWidget#toast_panel { border-top: 1px dashed %1; }").arg(pal.border));
  panel->setAttribute(Qt::WA_StyledBackground, true);
  outer->addWidget(panel, 1);

  auto* toasts = new ToastManager(panel);
  toasts->info(QStringLiteral("Listening started"), 60000);
  toasts->success(QStringLiteral("Summary saved to past sessions"), 60000);
  // Far longer than the other two messages, to show what a toast does with long text.
  toasts->error(QStringLiteral("Could not start the session: the service answered 503 (Service Unavailable)"), 60000);
  return surface;
}

// Markdown that covers bold, a list with a wrapping item, inline code, a fenced block and a link.
// Text follows the closing fence, so the return from code to prose shows too.
const char* ANSWER =
    "Here is a **short** answer with a list:\n\n"
    "- first point, with `inline code`\n"
    "- second point, long enough to wrap across the width of the bubble so wrapping shows\n\n"
    "```python\n"
    "def greet(name):\n"
    "    return f\"Hello, {name}!\"\n"
    "```\n"
    "And a closing sentence after the block, with a [link](https://example.org).";

// A chat with every bubble kind above a composer holding two chips.
void chat_page(const QString& theme, QWidget* backdrop, const QString& image_path) {
  // Needs a backdrop that already has its size, as look_page() does, and leaves ownership with it
  // in the same way.
  auto* surface = new QWidget(backdrop);
  surface->setObjectName(QStringLiteral("main_surface"));
  surface->setAttribute(Qt::WA_StyledBackground, true);
  surface->setGeometry(24, 24, backdrop->width() - 48, backdrop->height() - 48);
  install_rounded_corners(surface, 14);
  auto* layout = new QVBoxLayout(surface);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* chat = new ChatView(theme, surface, UI_ALPHA);
  // The stretch gives the chat all the height the composer doesn't take.
  layout->addWidget(chat, 1);
  auto* composer = new Composer(theme, surface, UI_ALPHA);
  layout->addWidget(composer);

  // One attachment is a real image and the other a path with no file behind it, so both cases are
  // drawn. The callbacks are empty because nobody clicks in a still picture.
  chat->add_bubble(QStringLiteral("You"), QStringLiteral("How do I greet someone in Python?"),
                   {.attachments = {image_path, QStringLiteral("/nonexistent/notes.pdf")}, .on_edit = [] {}});
  // Follows the path of a streamed reply: an empty bubble first, then text added through the
  // returned handle, then finalize().
  auto answer = chat->add_bubble(
      QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .on_regenerate = [] {}, .streaming = true});
  chat->append_text(answer, QString::fromUtf8(ANSWER));
  chat->finalize(answer);
  chat->add_bubble(QStringLiteral("Interviewer"), QStringLiteral("Tell me about a project you are proud of."));
  // Never finalized and given no text, so the picture catches a reply that is still being waited
  // for.
  chat->add_bubble(
      QStringLiteral("Lumora"), QString(), {.on_cancel = [] {}, .streaming = true});
  chat->add_bubble(QStringLiteral("Error"), QStringLiteral("Could not reach the service: connection refused"));

  composer->add_attachment(image_path);
  composer->add_attachment(QStringLiteral("/tmp/a_rather_long_file_name_for_a_chip.pdf"));
  composer->text_edit()->setPlainText(QStringLiteral("A question that is being typed"));
}

// A small picture for thumbnails and chips.
QString sample_image(const QString& dir) {
  // Drawing text needs fonts, so a QApplication must exist before this is called.
  QImage img(160, 100, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, 160, 100);
  g.setColorAt(0, QColor("#e0a040"));
  g.setColorAt(1, QColor("#4060c0"));
  p.fillRect(img.rect(), g);
  p.setPen(Qt::white);
  p.drawText(img.rect(), Qt::AlignCenter, QStringLiteral("screenshot"));
  // Painting has to end before the image is saved.
  p.end();
  // The name is fixed, so the second theme's run overwrites the first one's file in the same
  // directory.
  const QString path = QDir(dir).filePath(QStringLiteral("sample_screenshot.png"));
  img.save(path);
  return path;
}

bool render_chat(const QString& theme, const QString& out_dir, QStringList* written) {
  qApp->setStyleSheet(app_stylesheet(theme, UI_ALPHA));
  Backdrop backdrop;
  backdrop.resize(780, 900);
  chat_page(theme, &backdrop, sample_image(TEMP_PATH()));
  backdrop.show();
  // Let deferred scrolls, layouts and the flush timer settle.
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents();
    QThread::msleep(20);
  }
  // Handles whatever fell due during the last sleep; the loop has waited at least 100 ms by then.
  QApplication::processEvents();
  const QString path = QDir(out_dir).filePath(QStringLiteral("chat_%1.png").arg(theme));
  // Grabbing the backdrop rather than the surface keeps the gradient behind the translucent parts.
  if (!backdrop.grab().save(path)) return false;
  written->append(path);
  return true;
}

// One picture per tab of the settings window, over the data home's settings.
bool render_settings(const QString& theme, const QString& out_dir, QStringList* written) {
  qApp->setStyleSheet(app_stylesheet(theme, UI_ALPHA));
  // Declared before the window, which holds a pointer to it, so it is destroyed after the window.
  SettingsStore store;
  SettingsWindow window(&store);
  window.resize(680, 600);
  window.show();
  QTabWidget* tabs = window.controls().tabs;
  for (int i = 0; i < tabs->count(); ++i) {
    tabs->setCurrentIndex(i);
    QApplication::processEvents();
    QString name = tabs->tabText(i).toLower();
    // Tab labels write a literal ampersand as "&&", so "A && B" becomes "a_and_b". Labels must
    // stay distinct, or one tab's picture would replace another's.
    name.replace(QStringLiteral("&&"), QStringLiteral("and")).replace(QLatin1Char(' '), QLatin1Char('_'));
    const QString path = QDir(out_dir).filePath(QStringLiteral("settings_%1_%2.png").arg(theme, name));
    if (!window.grab().save(path)) return false;
    written->append(path);
  }
  return true;
}

bool render(const QString& theme, const QString& out_dir, QStringList* written) {
  qApp->setStyleSheet(app_stylesheet(theme, UI_ALPHA));
  Backdrop backdrop;
  backdrop.resize(780, 640);
  look_page(theme, &backdrop);
  backdrop.show();
  QApplication::processEvents();
  const QString path = QDir(out_dir).filePath(QStringLiteral("look_%1.png").arg(theme));
  if (!backdrop.grab().save(path)) return false;
  written->append(path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before QApplication, which picks its platform when constructed. A value already set
  // wins, so the tool can also run on a real display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Chevron images go to a throwaway data home unless one is given.
  QTemporaryDir home;
  // The temporary directory is declared before the application object, so it is removed only after
  // that is gone.
  if (qEnvironmentVariableIsEmpty("LUMORA_HOME")) qputenv("LUMORA_HOME", QFile::encodeName(home.path()));
  init_paths();
  QApplication app(argc, argv);
  // Read after QApplication is constructed, because it takes Qt's own options out of argc and
  // argv; what remains first is the output directory.
  const QString out_dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("lookshot");
  QDir().mkpath(out_dir);
  QStringList written;
  for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
    // Stops at the first page that fails. Pictures saved before that stay on disk, but their paths
    // aren't printed.
    if (!render(theme, out_dir, &written) || !render_chat(theme, out_dir, &written) ||
        !render_settings(theme, out_dir, &written)) {
      std::fprintf(stderr, "lookshot: could not write the %s page\n", qPrintable(theme));
      return 1;
    }
  }
  // Standard output carries nothing but absolute paths, one per line, and only after a complete
  // run, so a script can read it directly.
  for (const QString& path : written) std::printf("%s\n", qPrintable(QFileInfo(path).absoluteFilePath()));
  return 0;
}
