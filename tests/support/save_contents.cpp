#include "support/save_contents.h"

#include <string>

namespace lumora::test {

using Json = nlohmann::ordered_json;

Json settings_value(bool old_value) {
  // Non-ASCII, so the file holds long runs of \u escapes.
  std::string text;
  const char* unit = old_value ? "old value — ancien " : "new value — nouveau ";
  while (text.size() < 600 * 1024) text += unit;
  return text;
}

Json transcript_rows() {
  Json rows = Json::array();
  for (int i = 0; i < 400; ++i) {
    std::string content = "Turn " + std::to_string(i) + ": ";
    while (content.size() < 1500) content += "réponse détaillée, ";
    rows.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", content}, {"ts", "2025-03-07T13:05:09Z"}});
  }
  return rows;
}

}  // namespace lumora::test
