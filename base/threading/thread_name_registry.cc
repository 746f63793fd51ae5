/*
 * Maps thread ids to handles and handles to names, and keeps a thread-local pointer to the calling
 * thread's own name. A thread must be registered before it calls `SetName`, since an unregistered
 * caller is recorded as the main thread. `lock_` guards the maps and the observer list.
 */
#include "base/threading/thread_name_registry.h"

#include <algorithm>

#include "base/check.h"

namespace base {

namespace {

// Holds the literal or an interned string, neither of which is ever freed, so it can be read
// without the lock.
thread_local const char* g_current_thread_name = "";

}  // namespace

// static
ThreadNameRegistry* ThreadNameRegistry::GetInstance() {
  // Never deleted, so threads still running during static destruction can use it.
  static ThreadNameRegistry* const instance = new ThreadNameRegistry();
  return instance;
}

// `Intern` uses `interned_names_` here, so that member must be declared before `empty_name_`.
ThreadNameRegistry::ThreadNameRegistry() : empty_name_(Intern(std::string())) {}

// `SetName` calls this with `lock_` held, as the map requires. Equal names yield the same pointer.
const std::string* ThreadNameRegistry::Intern(const std::string& name) {
  auto it = interned_names_.find(name);
  if (it != interned_names_.end())
    return it->second;
  // Interned copies are never freed: thread-local pointers and observers may
  // hold them for the rest of the process.
  const std::string* copy = new std::string(name);
  interned_names_.emplace(name, copy);
  return copy;
}

void ThreadNameRegistry::RegisterThread(HANDLE handle, PlatformThreadId id) {
  AutoLock hold(lock_);
  id_to_handle_[id] = handle;
  handle_to_name_[handle] = empty_name_;
}

void ThreadNameRegistry::RemoveName(HANDLE handle, PlatformThreadId id) {
  AutoLock hold(lock_);
  auto handle_entry = handle_to_name_.find(handle);
  CHECK(handle_entry != handle_to_name_.end());
  handle_to_name_.erase(handle_entry);
  // Say a thread with id 7 ends and a new one registers id 7 under another handle before this
  // call: the entry then belongs to the newcomer and has to stay.
  auto id_entry = id_to_handle_.find(id);
  CHECK(id_entry != id_to_handle_.end());
  // A thread with a reused id may have registered meanwhile.
  if (id_entry->second == handle)
    id_to_handle_.erase(id_entry);
}

void ThreadNameRegistry::SetName(const std::string& name) {
  const PlatformThreadId id = PlatformThread::CurrentThreadId();
  AutoLock hold(lock_);
  const std::string* interned = Intern(name);
  g_current_thread_name = interned->c_str();
  // Observers run on the thread being named with `lock_` held, so they must not call back into
  // methods that take it.
  for (Observer* observer : observers_)
    observer->OnThreadNameChanged(interned->c_str());
  auto id_entry = id_to_handle_.find(id);
  if (id_entry == id_to_handle_.end()) {
    // Only the main thread starts outside the program's start routine.
    main_thread_name_ = interned;
    main_thread_id_ = id;
    return;
  }
  handle_to_name_[id_entry->second] = interned;
}

// static
const char* ThreadNameRegistry::GetNameForCurrentThread() {
  return g_current_thread_name;
}

std::string ThreadNameRegistry::GetName(PlatformThreadId id) {
  AutoLock hold(lock_);
  // The main thread has no entry in `id_to_handle_`, so it is looked up first.
  if (id == main_thread_id_ && main_thread_name_)
    return *main_thread_name_;
  auto id_entry = id_to_handle_.find(id);
  // An unknown id gives the same empty string as a registered thread without a name.
  if (id_entry == id_to_handle_.end())
    return std::string();
  auto name_entry = handle_to_name_.find(id_entry->second);
  return name_entry == handle_to_name_.end() ? std::string()
                                             : *name_entry->second;
}

void ThreadNameRegistry::AddObserver(Observer* observer) {
  AutoLock hold(lock_);
  observers_.push_back(observer);
}

void ThreadNameRegistry::RemoveObserver(Observer* observer) {
  // `SetName` notifies under this lock, so no notification is still running once the observer is
  // removed.
  AutoLock hold(lock_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer),
                   observers_.end());
}

}  // namespace base
