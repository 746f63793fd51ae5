/*
 * Steps through a process snapshot taken once in the constructor, so processes started later do
 * not appear. NextAccepted reads each entry into one shared buffer and asks the virtual
 * IncludeEntry about it; the derived class tests the name before the base class applies the
 * filter.
 */
#include "base/process/process_iterator.h"

#include <cwchar>

#include "base/files/file_path.h"

namespace base {

ProcessIterator::ProcessIterator(const ProcessFilter* filter)
    : snapshot_(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)),
      entry_{},
      filter_(filter) {}

ProcessIterator::~ProcessIterator() = default;

const ProcessEntry* ProcessIterator::NextAccepted() {
  for (;;) {
    entry_ = {};
    // Process32FirstW fails unless the size is set beforehand.
    entry_.dwSize = sizeof(entry_);
    const BOOL read = started_iteration_
                          ? ::Process32NextW(snapshot_.Get(), &entry_)
                          : ::Process32FirstW(snapshot_.Get(), &entry_);
    started_iteration_ = true;
    // Any failed read counts as the end, including one on a snapshot that could not be taken.
    if (!read)
      return nullptr;
    if (IncludeEntry())
      return &entry_;
  }
}

bool ProcessIterator::IncludeEntry() {
  return !filter_ || filter_->Includes(entry_);
}

ExecutableProcessIterator::ExecutableProcessIterator(
    const std::wstring& executable_name,
    const ProcessFilter* filter)
    : ProcessIterator(filter), executable_name_(executable_name) {}

ExecutableProcessIterator::~ExecutableProcessIterator() = default;

bool ExecutableProcessIterator::IncludeEntry() {
  const std::wstring_view exe_file(entry().szExeFile,
                                   ::wcsnlen(entry().szExeFile, MAX_PATH));
  // The filter is consulted only for entries whose name matches.
  return exe_file.size() == executable_name_.size() &&
         FilePath::CompareCaseFolded(exe_file, executable_name_) == 0 &&
         ProcessIterator::IncludeEntry();
}

}  // namespace base
