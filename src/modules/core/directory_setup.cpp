/*
 * Resolves the data home and builds the folder and file names below it. init_paths() stores the
 * home and the legacy folder together under a mutex; the path functions read them through
 * current_paths(), which resolves them on first use if that has not happened yet.
 * ensure_all_directories() creates the folders and then runs migrate_legacy(), which copies over
 * entries whose names are still free in the home and leaves a marker so that later starts skip the
 * work.
 */
#include "modules/core/directory_setup.h"

#include "modules/core/config.h"
#include "platform/os.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace lumora {

namespace fs = std::filesystem;

namespace {

struct Paths {
  bool ready = false;
  QString base;
  QString legacy;
};

std::mutex g_paths_mutex;
Paths g_paths;

QString env_value(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

// Returns a copy, so callers hold no lock while they build names. The first lock must end before
// init_paths(), which takes the same non-recursive mutex and would deadlock.
Paths current_paths() {
  {
    std::lock_guard lock(g_paths_mutex);
    if (g_paths.ready) return g_paths;
  }
  init_paths();
  std::lock_guard lock(g_paths_mutex);
  return g_paths;
}

QString sub(const char* name) { return join_path(current_paths().base, QString::fromLatin1(name)); }

fs::path to_fs(const QString& p) { return fs::path(p.toStdString()); }

// Copies one legacy entry: folders with everything below them, files with their
// modification time and permission bits, symbolic links as links (never followed).
void copy_entry(const fs::path& from, const fs::path& to) {
  // symlink_status() looks at the link itself. Plain status() would report the target, and a link
  // to a parent folder could then be descended into without end.
  const fs::file_status st = fs::symlink_status(from);
  if (fs::is_symlink(st)) {
    fs::copy_symlink(from, to);
  } else if (fs::is_directory(st)) {
    fs::create_directory(to);
    for (const fs::directory_entry& e : fs::directory_iterator(from)) {
      copy_entry(e.path(), to / e.path().filename());
    }
    // Set after the content is in: a folder copied as read-only would refuse its own entries.
    fs::permissions(to, st.permissions());
  } else if (fs::is_regular_file(st)) {
    fs::copy_file(from, to);
    fs::permissions(to, st.permissions());
    // A fresh copy carries the current time, so the old one is put back last.
    fs::last_write_time(to, fs::last_write_time(from));
  }
}

}  // namespace

// Adds a separator only where one is missing: on Linux "/a" and "/a/" joined with "b" both give
// "/a/b". An empty base gives the name alone, not a path at the root.
QString join_path(const QString& base, const QString& name) {
  const QChar sep = platform::is_windows() ? QLatin1Char('\\') : QLatin1Char('/');
  if (base.isEmpty()) return name;
  if (base.endsWith(sep)) return base + name;
  return base + sep + name;
}

// LUMORA_HOME wins on each OS and gets no application folder appended. Otherwise the OS rule
// applies, and an empty variable counts as unset: on Linux with the home /home/u and no
// XDG_DATA_HOME the result is /home/u/.local/share/Lumora.
QString default_base_dir() {
  const QString home_override = env_value("LUMORA_HOME");
  if (!home_override.isEmpty()) return home_override;
  const QString home = QDir::homePath();
  switch (platform::os()) {
    case platform::Os::Windows: {
      const QString local = env_value("LOCALAPPDATA");
      if (!local.isEmpty()) return join_path(local, APP_NAME);
      QString profile = env_value("USERPROFILE");
      if (profile.isEmpty()) profile = QDir::toNativeSeparators(home);
      return join_path(join_path(join_path(profile, QStringLiteral("AppData")), QStringLiteral("Local")), APP_NAME);
    }
    case platform::Os::MacOS:
      return home + QStringLiteral("/Library/Application Support/") + APP_NAME;
    case platform::Os::Linux:
      break;
  }
  QString xdg = env_value("XDG_DATA_HOME");
  if (xdg.isEmpty()) xdg = home + QStringLiteral("/.local/share");
  return join_path(xdg, APP_NAME);
}

void init_paths() {
  Paths p;
  p.ready = true;
  p.base = default_base_dir();
  // Made absolute here, so a later change of the working directory does not move the legacy
  // folder.
  p.legacy = QDir::current().absoluteFilePath(QStringLiteral("lumora-data"));
  std::lock_guard lock(g_paths_mutex);
  g_paths = p;
}

QString BASE_DATA_DIR() { return current_paths().base; }
QString LOGS_PATH() { return sub("logs"); }
QString LOG_FILE() { return join_path(LOGS_PATH(), QStringLiteral("app.log")); }
QString SETTINGS_PATH() { return sub("settings"); }
QString SETTINGS_FILE() { return join_path(SETTINGS_PATH(), QStringLiteral("settings.json")); }
QString TEMP_PATH() { return sub("temp"); }
QString PAST_INTERVIEWS_PATH() { return sub("past_interviews"); }
QString FILES_PATH() { return sub("files"); }
QString JOB_DESCRIPTION_FILE() { return join_path(FILES_PATH(), QStringLiteral("job_description.txt")); }
QString LEGACY_DATA_DIR() { return current_paths().legacy; }

// Stops at the first folder that cannot be made. The reason goes to lumora_error.txt in the user's
// home folder, because the folder for the log may be the very one that failed. A failed migration
// does not change the result.
bool ensure_all_directories() {
  const QString base = BASE_DATA_DIR();
  const QString folders[] = {base, LOGS_PATH(), SETTINGS_PATH(), TEMP_PATH(), PAST_INTERVIEWS_PATH(), FILES_PATH()};
  for (const QString& folder : folders) {
    std::error_code ec;
    fs::create_directories(to_fs(folder), ec);
    // Checked besides the error code, so that a path counts as done only if it really is a folder.
    if (ec || !QFileInfo(folder).isDir()) {
      const QString reason = ec ? QString::fromStdString(ec.message()) : QStringLiteral("not a folder: %1").arg(folder);
      QFile f(QDir::home().filePath(QStringLiteral("lumora_error.txt")));
      if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.write(QStringLiteral("Failed to create directories: %1\nAttempted base directory: %2\n")
                    .arg(reason, base)
                    .toUtf8());
      }
      return false;
    }
  }
  migrate_legacy();
  return true;
}

void migrate_legacy() {
  try {
    const fs::path legacy = to_fs(LEGACY_DATA_DIR());
    std::error_code ec;
    // Ends here when there is no legacy folder, and also when that name is a symbolic link, since
    // the link is not followed.
    if (!fs::is_directory(fs::symlink_status(legacy, ec))) return;
    const fs::path home = fs::absolute(to_fs(BASE_DATA_DIR()));
    // The home may be the legacy folder itself. Comparing normalised text settles "." and ".." in
    // the paths; equivalent() below also recognises one folder reached through a link.
    if (fs::absolute(legacy).lexically_normal() == home.lexically_normal()) return;
    if (fs::equivalent(legacy, home, ec)) return;
    const fs::path marker = home / ".legacy_migrated";
    if (fs::exists(fs::symlink_status(marker))) return;
    fs::create_directories(home);
    for (const fs::directory_entry& e : fs::directory_iterator(legacy)) {
      const fs::path target = home / e.path().filename();
      if (fs::exists(fs::symlink_status(target))) continue;
      try {
        copy_entry(e.path(), target);
      } catch (const std::exception&) {
        // One entry that cannot be copied does not stop the others.
      }
    }
    // Written after the loop: an earlier marker would make an interrupted migration look finished.
    QSaveFile f(QString::fromStdString(marker.string()));
    if (f.open(QIODevice::WriteOnly)) {
      f.write("migrated\n");
      f.commit();
    }
  } catch (const std::exception&) {
    // Tried again at the next start, since no marker was written.
  }
}

// The name depends on n alone, so a repeated number means the same file.
QString get_screenshot_path(int n) {
  return join_path(TEMP_PATH(), QStringLiteral("screenshot_%1.png").arg(n));
}

namespace {

// Uses dashes in the time because Windows allows no colon in file names. Year first and fixed
// widths make names sort by time. The stamp is exact to the second, so two calls within one second
// give the same text.
QString local_stamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")); }

}  // namespace

QString get_conversation_path() {
  return join_path(PAST_INTERVIEWS_PATH(), QStringLiteral("conversation_%1.json").arg(local_stamp()));
}

QString get_summary_path() {
  return join_path(PAST_INTERVIEWS_PATH(), QStringLiteral("summary_%1.md").arg(local_stamp()));
}

}  // namespace lumora
