// Child process of the crash-safe file trials: saves one kind of user file
// over and over in the data home named by LUMORA_HOME, alternating between two
// contents (the new one first), until it is killed. Prints "ready" just before
// the first save and "saved" after each one.
//   lumora_save_loop settings|transcript
#include "modules/core/directory_setup.h"
#include "modules/core/settings_store.h"
#include "modules/service/transcript_store.h"
#include "support/save_contents.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

using namespace lumora;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumora_save_loop KIND\n");
    return 2;
  }
  init_paths();
  const char* kind = argv[1];
  const auto say = [](const char* what) {
    std::puts(what);
    std::fflush(stdout);
  };
  try {
    if (std::strcmp(kind, "settings") == 0) {
      SettingsStore store;
      say("ready");
      for (unsigned i = 0;; ++i) {
        store.set(test::BIG_SETTING, test::settings_value(i % 2 == 1));
        say("saved");
      }
    }
    if (std::strcmp(kind, "transcript") == 0) {
      const Json rows = test::transcript_rows();
      say("ready");
      // Every save takes a name of its own; there are at most 1000 a second.
      for (int i = 0; i < 900; ++i) {
        save_conversation(QStringLiteral("saver"), rows);
        say("saved");
      }
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumora_save_loop: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "lumora_save_loop: unknown kind %s\n", kind);
  return 2;
}
