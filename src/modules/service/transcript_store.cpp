#include "modules/service/transcript_store.h"

#include "modules/core/directory_setup.h"
#include "modules/core/settings_store.h"
#include "modules/service/api_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lumora {

namespace {

using Json = nlohmann::ordered_json;

QString utc_stamp() { return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + 'Z'; }

}  // namespace

QString save_conversation(const QString& username, const Json& rows) {
  const QString now = utc_stamp();
  Json messages = Json::array();
  if (rows.is_array()) {
    for (const Json& row : rows) {
      if (!row.is_object()) continue;
      const Json role = row.contains("role") ? row["role"] : Json();
      if (role.is_string() && role.get<std::string>() == "system") continue;
      QString content;
      if (row.contains("content")) {
        const Json& c = row["content"];
        if (c.is_string()) {
          content = json_text(c);
        } else if (!c.is_null()) {
          content = QString::fromStdString(c.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
      }
      content = content.trimmed();
      if (content.isEmpty()) continue;
      Json message = Json::object();
      message["role"] = role;
      message["content"] = content.toStdString();
      const Json ts = row.contains("ts") ? row["ts"] : Json();
      const bool empty_ts = ts.is_null() || (ts.is_string() && ts.get<std::string>().empty()) ||
                            ((ts.is_array() || ts.is_object()) && ts.empty());
      message["ts"] = empty_ts ? Json(now.toStdString()) : ts;
      messages.push_back(std::move(message));
    }
  }
  if (messages.empty()) return QString();

  Json doc = Json::object();
  doc["version"] = 1;
  doc["saved_at"] = now.toStdString();
  doc["username"] = username.toStdString();
  doc["messages"] = std::move(messages);
  const QByteArray bytes = QByteArray::fromStdString(doc.dump(2, ' ', false, Json::error_handler_t::replace));

  if (!QDir().mkpath(PAST_INTERVIEWS_PATH())) {
    throw ClientError(QStringLiteral("cannot create the folder %1").arg(PAST_INTERVIEWS_PATH()));
  }
  // A second transcript in the same second takes the next suffix, which still
  // sorts before the first (newest first) in descending name order.
  const QString base = get_conversation_path();
  QString error;
  const QString written = write_under_free_name(base, bytes, &error);
  if (written.isEmpty()) throw ClientError(QStringLiteral("cannot save the transcript %1: %2").arg(base, error));
  return written;
}

QString write_under_free_name(const QString& path, const QByteArray& bytes, QString* error) {
  const auto fail = [&](const QString& why) {
    if (error) *error = why;
    return QString();
  };
  const QFileInfo info(path);
  const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
  const QString stem = path.chopped(suffix.size());
  // Written whole beside the target first, under a name no other writer uses.
  static std::atomic<unsigned> temp_counter{0};
  const QString temp = path + QStringLiteral(".%1-%2.tmp").arg(QCoreApplication::applicationPid()).arg(temp_counter++);
  QString why;
  if (!write_file_atomically(temp, bytes, &why)) {
    QFile::remove(temp);
    return fail(QStringLiteral("cannot write %1: %2").arg(temp, why));
  }
  // A hard link never replaces an existing file, so two writers racing for one
  // name both end up with a file of their own. (QFile::rename is no help here:
  // when the name is taken between its check and its rename, it falls back to
  // copying over the other writer's file.)
  const QByteArray temp_path = QFile::encodeName(temp);
  for (int n = 0; n < 1000; ++n) {
    const QString candidate = n == 0 ? path : stem + QStringLiteral("_%1").arg(n, 3, 10, QLatin1Char('0')) + suffix;
    if (QFile::exists(candidate)) continue;
    if (::link(temp_path.constData(), QFile::encodeName(candidate).constData()) == 0) {
      ::unlink(temp_path.constData());
      return candidate;
    }
    if (errno == EEXIST) continue;
    // A file system without hard links: a plain rename, which only two writers
    // in the same instant could race.
    if (::rename(temp_path.constData(), QFile::encodeName(candidate).constData()) == 0) return candidate;
    why = QString::fromLocal8Bit(std::strerror(errno));
    break;
  }
  QFile::remove(temp);
  return fail(why.isEmpty() ? QStringLiteral("no free name") : why);
}

}  // namespace lumora
