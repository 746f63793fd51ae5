#include "base/test/started_processes.h"

#include <windows.h>

#include <mutex>
#include <set>

#include "base/process/process_iterator.h"

namespace base::test {

void HoldIdsOfStartedProcesses() {
  class StartedHere : public ProcessFilter {
   public:
    bool Includes(const ProcessEntry& entry) const override {
      return entry.th32ParentProcessID == ::GetCurrentProcessId();
    }
  };
  static std::mutex lock;
  // Never freed, and their handles never closed: the ids stay taken until
  // the program ends.
  static auto* const held = new std::set<DWORD>();
  const StartedHere filter;
  std::lock_guard<std::mutex> hold(lock);
  ProcessIterator processes(&filter);
  while (const ProcessEntry* entry = processes.NextAccepted()) {
    if (!held->contains(entry->th32ProcessID) &&
        ::OpenProcess(SYNCHRONIZE, FALSE, entry->th32ProcessID)) {
      held->insert(entry->th32ProcessID);
    }
  }
}

}  // namespace base::test
