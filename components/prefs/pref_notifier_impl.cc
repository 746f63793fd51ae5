/*
 * Keeps the observers of one preference service, in one list for all paths and one list per path,
 * and walks them when a change or the end of the service is announced. Load callbacks are held
 * apart and used up by the next announcement of loading. The service must be set before changes
 * are announced, since the registration lookup goes through it; until then they are dropped.
 */
#include "components/prefs/pref_notifier_impl.h"

#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "components/prefs/pref_service.h"

namespace prefs {

PrefNotifierImpl::PrefNotifierImpl() = default;

PrefNotifierImpl::~PrefNotifierImpl() {
  // Callbacks still queued here are destroyed without being run, as no announcement came after
  // they were added.
  if (!load_callbacks_.empty()) {
    LOG(WARNING) << "Init observer found at shutdown.";
  }
  load_callbacks_.clear();
}

void PrefNotifierImpl::SetPrefService(PrefService* service) {
  // A second call fails even with the same service.
  CHECK(!pref_service_);
  pref_service_ = service;
}

void PrefNotifierImpl::AddPrefObserver(std::string_view path,
                                       PrefObserver* observer) {
  auto it = pref_observers_.find(path);
  if (it == pref_observers_.end()) {
    it = pref_observers_
             .emplace(std::string(path), std::make_unique<PrefObserverList>())
             .first;
  }
  it->second->AddObserver(observer);
}

void PrefNotifierImpl::RemovePrefObserver(std::string_view path,
                                          PrefObserver* observer) {
  auto it = pref_observers_.find(path);
  if (it == pref_observers_.end()) {
    return;
  }
  it->second->RemoveObserver(observer);
}

void PrefNotifierImpl::AddAllPrefsObserver(PrefObserver* observer) {
  all_prefs_observers_.AddObserver(observer);
}

void PrefNotifierImpl::RemoveAllPrefsObserver(PrefObserver* observer) {
  all_prefs_observers_.RemoveObserver(observer);
}

void PrefNotifierImpl::AddLoadCallback(LoadCallback callback) {
  load_callbacks_.push_back(std::move(callback));
}

void PrefNotifierImpl::NotifyPrefChanged(std::string_view path) {
  FirePrefObservers(path);
}

void PrefNotifierImpl::NotifyStoresLoaded(bool succeeded) {
  // Emptied first, so a callback may queue one for the next announcement.
  std::vector<LoadCallback> callbacks = std::move(load_callbacks_);
  load_callbacks_.clear();
  for (LoadCallback& callback : callbacks) {
    std::move(callback).Run(succeeded);
  }
}

void PrefNotifierImpl::FirePrefObservers(std::string_view path) {
  if (!pref_service_ || !pref_service_->FindPreference(path)) {
    return;
  }
  // An observer may add or remove observers while this runs; the path's
  // list is held by pointer, which a rehash of the map does not move.
  std::string path_copy(path);
  for (PrefObserver& observer : all_prefs_observers_) {
    observer.OnPrefChanged(pref_service_, path_copy);
  }
  // Looked up only after the loop above, so a list first made by one of those observers is found
  // too.
  auto it = pref_observers_.find(path_copy);
  if (it == pref_observers_.end()) {
    return;
  }
  for (PrefObserver& observer : *it->second) {
    observer.OnPrefChanged(pref_service_, path_copy);
  }
}

void PrefNotifierImpl::NotifyServiceDestroyed() {
  for (PrefObserver& observer : all_prefs_observers_) {
    observer.OnServiceDestroyed(pref_service_);
  }
  // The pointers are gathered first because an observer may add a new path while being told, and a
  // rehash would invalidate the map's iterators. The lists stay alive, as no path is erased.
  std::vector<PrefObserverList*> lists;
  lists.reserve(pref_observers_.size());
  for (auto& [path, list] : pref_observers_) {
    lists.push_back(list.get());
  }
  for (PrefObserverList* list : lists) {
    for (PrefObserver& observer : *list) {
      observer.OnServiceDestroyed(pref_service_);
    }
  }
}

}  // namespace prefs
