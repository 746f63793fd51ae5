// Walks the system's process list, one snapshot at a time, optionally
// narrowed to one executable name and to the processes a filter accepts.
#ifndef BASE_PROCESS_PROCESS_ITERATOR_H_
#define BASE_PROCESS_PROCESS_ITERATOR_H_

#include <windows.h>

#include <tlhelp32.h>

#include <string>

#include "base/win/scoped_handle.h"

namespace base {

using ProcessEntry = PROCESSENTRY32W;

// Decides whether a snapshot entry is one of the processes a caller means.
class ProcessFilter {
 public:
  virtual bool Includes(const ProcessEntry& entry) const = 0;

 protected:
  virtual ~ProcessFilter() = default;
};

class ProcessIterator {
 public:
  // Takes the snapshot; `filter` may be null and must outlive the iterator.
  explicit ProcessIterator(const ProcessFilter* filter);
  ProcessIterator(const ProcessIterator&) = delete;
  ProcessIterator& operator=(const ProcessIterator&) = delete;
  virtual ~ProcessIterator();

  // The next entry that IncludeEntry accepts; null at the end. The entry is
  // valid until the next call.
  const ProcessEntry* NextAccepted();

 protected:
  virtual bool IncludeEntry();
  const ProcessEntry& entry() const { return entry_; }

 private:
  win::ScopedHandle snapshot_;
  bool started_iteration_ = false;
  ProcessEntry entry_;
  const ProcessFilter* const filter_;
};

// Only the processes whose executable file name equals `executable_name`
// (whole names, case folded).
class ExecutableProcessIterator : public ProcessIterator {
 public:
  ExecutableProcessIterator(const std::wstring& executable_name,
                            const ProcessFilter* filter);
  ~ExecutableProcessIterator() override;

 protected:
  bool IncludeEntry() override;

 private:
  const std::wstring executable_name_;
};

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_ITERATOR_H_
