/*
 * Keeps defaults in a map filled by SetDefault. GetValue lends a pointer into that map, while
 * CopyAllValues clones the values into a nested dictionary.
 */
#include "components/prefs/default_value_store.h"

#include <utility>

namespace prefs {

DefaultValueStore::DefaultValueStore() = default;

DefaultValueStore::~DefaultValueStore() = default;

void DefaultValueStore::AddObserver(Observer* observer) {
  observers_.AddObserver(observer);
}

void DefaultValueStore::RemoveObserver(Observer* observer) {
  observers_.RemoveObserver(observer);
}

bool DefaultValueStore::HasObservers() const {
  return !observers_.empty();
}

bool DefaultValueStore::IsInitialized() const {
  return true;
}

bool DefaultValueStore::GetValue(std::string_view path,
                                 const base::Value** result) const {
  auto it = defaults_.find(path);
  if (it == defaults_.end()) {
    return false;
  }
  if (result) {
    *result = &it->second;
  }
  return true;
}

base::Value::Dict DefaultValueStore::CopyAllValues() const {
  base::Value::Dict all;
  for (const auto& [path, value] : defaults_) {
    // The key "a.b" becomes b inside a dictionary a here, though GetValue finds it only under the
    // whole string.
    all.SetByDottedPath(path, value.Clone());
  }
  return all;
}

void DefaultValueStore::SetDefault(std::string_view path, base::Value value) {
  auto it = defaults_.find(path);
  if (it == defaults_.end()) {
    defaults_.emplace(std::string(path), std::move(value));
  } else {
    // Assigning in place keeps the map's entry, so a pointer GetValue gave out earlier stays valid
    // and sees the new value.
    it->second = std::move(value);
  }
}

}  // namespace prefs
