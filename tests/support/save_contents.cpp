/*
 * Builds large, repeatable JSON and text values by appending short phrases until a byte size is
 * reached. A bool argument picks one of two contents that differ from the first characters on. No
 * state is kept, so equal arguments give equal results.
 */
#include "support/save_contents.h"

#include <cstdio>
#include <string>

namespace lumora::test {

using Json = nlohmann::ordered_json;

namespace {

// Appends whole units, so no UTF-8 character is cut and the result may pass size by up to one unit
// less a byte. The unit must not be empty, or the loop never ends.
std::string repeated(const char* unit, size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  return text;
}

}  // namespace

Json settings_value(bool old_value) {
  // Non-ASCII, so the file holds long runs of \u escapes.
  return repeated(old_value ? "old value — ancien " : "new value — nouveau ", 600 * 1024);
}

Json transcript_rows() {
  Json rows = Json::array();
  for (int i = 0; i < 400; ++i) {
    std::string content = "Turn " + std::to_string(i) + ": " + repeated("réponse détaillée, ", 1500);
    rows.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", content}, {"ts", "2025-03-07T13:05:09Z"}});
  }
  return rows;
}

QString job_description(bool old_text) {
  return QString::fromStdString(
      repeated(old_text ? "Senior engineer, payments — old posting.\n" : "Staff engineer, search — new posting.\n",
               400 * 1024));
}

QString summary() {
  return QString::fromStdString("## Session summary\n\n" + repeated("- A point that came up — très bien.\n", 600 * 1024));
}

std::vector<Json> notes(bool old_set) {
  std::vector<Json> out;
  for (int i = 0; i < 60; ++i) {
    char id[33];
    // Pads to 32 hex digits, which fill id together with the terminator. Old ids end in 1000 to
    // 103b and new ones in 2000 to 203b, so the sets share none.
    std::snprintf(id, sizeof id, "%032x", (old_set ? 0x1000 : 0x2000) + i);
    out.push_back(Json{{"id", id},
                       {"body", repeated(old_set ? "old note — ancienne " : "new note — nouvelle ", 8 * 1024)},
                       {"created_at", "2025-03-07T13:05:09Z"},
                       {"updated_at", old_set ? "2025-03-07T13:05:09Z" : "2025-03-08T09:00:00Z"}});
  }
  return out;
}

}  // namespace lumora::test
