// Child process of the crash-safe file trials: saves one kind of user file
// over and over in the data home named by LUMORA_HOME, alternating between two
// contents (the new one first), until it is killed. Prints "ready" just before
// the first save and "saved" after each one.
//   lumora_save_loop settings|transcript|job_description|summary|notes
#include "modules/core/directory_setup.h"
#include "modules/core/settings_store.h"
#include "modules/dialogs/notes_storage.h"
#include "modules/dialogs/settings_window.h"
#include "modules/service/transcript_store.h"
#include "support/save_contents.h"

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>

#include <cstdio>
#include <cstring>
#include <functional>

using namespace lumora;

namespace {

void say(const char* what) {
  std::puts(what);
  std::fflush(stdout);
}

[[noreturn]] void save_forever(const std::function<void(bool old_content)>& save) {
  say("ready");
  for (unsigned i = 0;; ++i) {
    save(i % 2 == 1);
    say("saved");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The job description is saved by the settings window, which needs widgets.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumora_save_loop KIND\n");
    return 2;
  }
  init_paths();
  const QByteArray kind = argv[1];
  try {
    if (kind == "settings") {
      SettingsStore store;
      save_forever([&](bool old_content) { store.set(test::BIG_SETTING, test::settings_value(old_content)); });
    }
    if (kind == "job_description") {
      SettingsStore store;
      SettingsWindow window(&store);
      const SettingsWindow::Controls& ui = window.controls();
      save_forever([&](bool old_content) {
        ui.job_desc->setPlainText(test::job_description(old_content));
        ui.save->click();
      });
    }
    if (kind == "notes") {
      save_forever([](bool old_content) { save_notes(test::notes(old_content)); });
    }
    // Transcripts and summaries take a name of their own each time (at most
    // 1000 a second), so these loops end.
    if (kind == "transcript") {
      const Json rows = test::transcript_rows();
      say("ready");
      for (int i = 0; i < 900; ++i) {
        save_conversation(QStringLiteral("saver"), rows);
        say("saved");
      }
      return 0;
    }
    if (kind == "summary") {
      QDir().mkpath(PAST_INTERVIEWS_PATH());
      const QByteArray body = test::summary().toUtf8();
      say("ready");
      for (int i = 0; i < 900; ++i) {
        QString error;
        if (write_under_free_name(get_summary_path(), body, &error).isEmpty()) throw std::runtime_error(error.toStdString());
        say("saved");
      }
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumora_save_loop: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "lumora_save_loop: unknown kind %s\n", kind.constData());
  return 2;
}
