#include "modules/core/command_line.h"
#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "modules/window/main_window.h"
#include "platform/display_session.h"
#include "platform/font_setup.h"
#include "platform/os.h"
#include "platform/quit_signals.h"
#include "platform/scheduling.h"
#include "platform/session_bus.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QImage>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace {

const lumora::Log LOG{"modules.main"};

void apply_font() {
  QStringList families;
  switch (lumora::platform::os()) {
    case lumora::platform::Os::MacOS:
      families = {"SF Pro Text", "Helvetica Neue", "Inter", "Arial"};
      break;
    case lumora::platform::Os::Windows:
      families = {"Segoe UI", "Inter", "Arial"};
      break;
    case lumora::platform::Os::Linux:
      families = {"Inter", "DejaVu Sans", "Arial"};
      break;
  }
  // Looked up among the installed families: asking a QFont for an exact match
  // loads a font, and a missing family makes the font system search every
  // font for a stand-in first.
  const QStringList installed = QFontDatabase::families();
  for (const QString& family : families) {
    if (installed.contains(family, Qt::CaseInsensitive)) {
      QApplication::setFont(QFont(family, 10));
      return;
    }
  }
}

// Once, whichever comes first: right after the first frame, or a second
// after start-up for a window that has not been painted by then.
void give_windows_their_icon() {
  static bool given = false;
  if (std::exchange(given, true)) return;
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/lumora/lumora.svg")));
}

// Qt looks its image format plug-ins up once per process, reading each
// plug-in's description from disk. Done here on another core, the style
// sheet's arrow images, written on a first start and read when the window is
// first shown, find the list made. A PNG written and read back in memory finds
// the plug-ins without loading any: PNG is built in.
void start_image_format_lookup() {
  std::thread([] {
    QImage probe(1, 1, QImage::Format_ARGB32);
    probe.fill(Qt::transparent);
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    probe.save(&buffer, "PNG");
    QImage::fromData(buffer.data(), "PNG");
  }).detach();
}

// Logs once when the main window has first been painted: the start-up time
// users feel. From then on the interface thread asks for prompt wake-ups;
// start-up itself, a long run of round trips to the display server, is
// quicker with the scheduler's usual time slice. The windows get their icon
// right after that frame: drawn at four sizes and sent to the display server
// for each window, it cost the first paint a few milliseconds for nothing
// shown in it.
class FirstPaintLogger : public QObject {
 public:
  explicit FirstPaintLogger(const QElapsedTimer& clock) : clock_(clock) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      LOG.info(QStringLiteral("First paint after %1 ms").arg(clock_.elapsed()));
      watched->removeEventFilter(this);
      QTimer::singleShot(0, qApp, &give_windows_their_icon);
      if (!lumora::platform::ask_for_prompt_wakeups()) {
        LOG.debug(QStringLiteral("The interface thread keeps the scheduler's usual time slice"));
      }
    }
    return false;
  }

 private:
  const QElapsedTimer& clock_;
};

}  // namespace

int main(int argc, char* argv[]) {
  QElapsedTimer clock;
  clock.start();
  // --version and --help answer before the data home, the log or a display
  // are touched.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (const auto answer = lumora::command_line_answer(arguments)) {
    std::fputs(answer->toLocal8Bit().constData(), stdout);
    return 0;
  }
  lumora::init_paths();
  lumora::ensure_all_directories();
  QString error;
  if (!lumora::setup_logging(lumora::LOG_FILE(), &error)) {
    std::fprintf(stderr, "Lumora cannot start logging: %s\n", qPrintable(error));
    return 1;
  }

  // Read on another core while the application connects to the display.
  lumora::platform::start_font_setup();
  const lumora::platform::DisplayChoice display = lumora::platform::choose_display();
  if (!display.forced_platform.isEmpty()) qputenv("QT_QPA_PLATFORM", display.forced_platform.toUtf8());

  QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QApplication app(argc, argv);
  start_image_format_lookup();
  lumora::platform::start_session_bus_connection();
  if (!display.note.isEmpty()) LOG.info(display.note);
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    LOG.info(lumora::platform::wayland_limits_note());
  }
  QApplication::setApplicationName(QStringLiteral("Lumora"));
  QApplication::setOrganizationName(QStringLiteral("Corvanta"));
  QApplication::setApplicationVersion(lumora::app_version());
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setEffectEnabled(Qt::UI_FadeTooltip, false);
  QApplication::setEffectEnabled(Qt::UI_AnimateTooltip, false);
  apply_font();

  LOG.info(QStringLiteral("Starting Lumora; data home %1").arg(lumora::BASE_DATA_DIR()));
  auto* window = new lumora::MainWindow();
  FirstPaintLogger first_paint(clock);
  window->installEventFilter(&first_paint);
  lumora::platform::install_quit_signal_handler(window, [window] { window->on_quit(); });
  window->show();
  QTimer::singleShot(1000, qApp, &give_windows_their_icon);
  const int status = QApplication::exec();
  LOG.info(QStringLiteral("Lumora exits with status %1").arg(status));
  delete window;
  lumora::shutdown_logging();
  // Detached service threads may still be waiting on the network; ending here
  // keeps them from meeting static objects that are being torn down.
  std::fflush(nullptr);
  std::_Exit(status);
}
