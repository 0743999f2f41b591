#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <vector>

namespace lumora {

struct ShortcutDef {
  QString action;
  QString key;
  QString label;
  QString default_;
  bool global_ = false;
};

// The catalogue, in order. Defaults follow the OS whose rules apply, so the
// list is rebuilt when a test changes that OS.
const std::vector<ShortcutDef>& SHORTCUTS();

// Throws std::out_of_range naming the action when it is not in the catalogue.
const ShortcutDef& by_action(const QString& action);

// key -> default combination, in catalogue order.
nlohmann::ordered_json defaults();

// Anything with get(key) returning a JSON value, such as the settings store.
using SettingsGetter = std::function<nlohmann::ordered_json(const QString& key)>;

QString get(const SettingsGetter& settings, const QString& action);

template <typename Settings>
QString get(const Settings& settings, const QString& action) {
  return get(SettingsGetter([&settings](const QString& key) { return settings.get(key); }), action);
}

QString pretty(const QString& spec);
QString humanize(const QString& spec);
QString tooltip(const QString& label, const QString& spec);

}  // namespace lumora
