// The process-wide record of thread names: which name each registered thread
// handle bears, the main thread's name, and the observers told of every new
// name. Names are interned and live until the process ends.
#ifndef BASE_THREADING_THREAD_NAME_REGISTRY_H_
#define BASE_THREADING_THREAD_NAME_REGISTRY_H_

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"

namespace base {

class ThreadNameRegistry {
 public:
  class Observer {
   public:
    // Called on the thread that took `name`, under the registry's lock.
    virtual void OnThreadNameChanged(const char* name) = 0;

   protected:
    virtual ~Observer() = default;
  };

  // Created on first use and never destroyed.
  static ThreadNameRegistry* GetInstance();

  ThreadNameRegistry(const ThreadNameRegistry&) = delete;
  ThreadNameRegistry& operator=(const ThreadNameRegistry&) = delete;

  // A thread started through the program's start routine registers (and at
  // its end removes) a real handle of itself with its id.
  void RegisterThread(HANDLE handle, PlatformThreadId id);
  void RemoveName(HANDLE handle, PlatformThreadId id);

  // Records `name` as the calling thread's name.
  void SetName(const std::string& name);

  // The name last set on the calling thread, "" when none was.
  static const char* GetNameForCurrentThread();
  // The name of a registered thread or of the main thread; "" otherwise.
  std::string GetName(PlatformThreadId id);

  void AddObserver(Observer* observer);
  void RemoveObserver(Observer* observer);

 private:
  ThreadNameRegistry();
  ~ThreadNameRegistry() = delete;

  const std::string* Intern(const std::string& name);

  Lock lock_;
  std::map<std::string, const std::string*, std::less<>> interned_names_;
  std::map<HANDLE, const std::string*> handle_to_name_;
  std::map<PlatformThreadId, HANDLE> id_to_handle_;
  const std::string* main_thread_name_ = nullptr;
  PlatformThreadId main_thread_id_ = kInvalidThreadId;
  const std::string* const empty_name_;
  std::vector<Observer*> observers_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_NAME_REGISTRY_H_
