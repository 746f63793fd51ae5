/*
 * Reads another process's command line out of its memory, and ends processes by name or by image
 * directory. GetProcessCommandLine opens the process, has ntdll give the address of its
 * environment block and passes a reader bound to the handle to ReadCommandLineFromPeb, which
 * follows the pointers from there: block, parameters, text. StopProcessesUnderPath gathers the
 * names first and then reaps name by name, using the same directory filter both times so that
 * namesakes elsewhere are spared.
 */
#include "brisel/updater/util/process_util.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "base/check.h"
#include "base/process/kill.h"
#include "base/win/scoped_handle.h"

namespace updater {
namespace {

// The layout of the basic-information query of a 64-bit process (class 0).
struct ProcessBasicInformation {
  LONG exit_status;
  void* peb_base_address;
  ULONG_PTR affinity_mask;
  LONG base_priority;
  ULONG_PTR unique_process_id;
  ULONG_PTR inherited_from_unique_process_id;
};
// 4 bytes of status, 4 of padding, two 8-byte fields, 4 of priority, 4 of padding and two 8-byte
// fields make 48; a 32-bit build stops here.
static_assert(sizeof(ProcessBasicInformation) == 48);

using NtQueryInformationProcessFunction =
    LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

// Offsets in the environment block and in the process parameters.
constexpr size_t kProcessParametersOffset = 0x20;
// Reaches just past the last field used: the 8-byte buffer pointer at 0x78 ends at 0x80, which is
// 128.
constexpr size_t kParametersBytesRead = 128;
constexpr size_t kCommandLineLengthOffset = 0x70;
constexpr size_t kCommandLineMaximumLengthOffset = 0x72;
constexpr size_t kCommandLineBufferOffset = 0x78;

// A last error of zero would convert to S_OK, a success code inside an error result, hence E_FAIL.
HRESULT LastErrorAsHResult() {
  const DWORD error = ::GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// Reads exactly `size` bytes at `address` of `process`.
bool ReadExactly(HANDLE process, uint64_t address, void* out, size_t size) {
  SIZE_T read = 0;
  if (!::ReadProcessMemory(process, reinterpret_cast<const void*>(address), out,
                           size, &read)) {
    return false;
  }
  if (read != size) {
    ::SetLastError(ERROR_PARTIAL_COPY);
    return false;
  }
  return true;
}

// Accepts the processes whose image file lies under one directory.
class UnderDirectoryFilter : public base::ProcessFilter {
 public:
  explicit UnderDirectoryFilter(const base::FilePath& directory)
      : directory_(directory) {}

  bool Includes(const base::ProcessEntry& entry) const override {
    base::win::ScopedHandle process(::OpenProcess(
        PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    // A process that cannot be opened or queried counts as outside the directory.
    if (!process.IsValid()) {
      return false;
    }
    wchar_t image[MAX_PATH] = {};
    // In characters: the capacity on entry, the path length without the NUL on return.
    DWORD size = MAX_PATH;
    if (!::QueryFullProcessImageNameW(process.Get(), 0, image, &size)) {
      return false;
    }
    return directory_.IsParent(base::FilePath(std::wstring(image, size)));
  }

 private:
  const base::FilePath directory_;
};

}  // namespace

HResultOr<std::wstring> GetProcessCommandLine(DWORD pid) {
  CHECK(pid);
  base::win::ScopedHandle process(
      ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process.IsValid()) {
    return HResultOr<std::wstring>::Error(LastErrorAsHResult());
  }
  static const auto query = reinterpret_cast<NtQueryInformationProcessFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"),
                                               "NtQueryInformationProcess")));
  ProcessBasicInformation basic = {};
  ULONG returned = 0;
  // NTSTATUS failures are negative and are not reported through the last error, so the result is a
  // plain E_FAIL.
  if (!query || query(process.Get(), 0, &basic, sizeof(basic), &returned) < 0 ||
      !basic.peb_base_address) {
    return HResultOr<std::wstring>::Error(E_FAIL);
  }
  return internal::ReadCommandLineFromPeb(
      reinterpret_cast<uint64_t>(basic.peb_base_address),
      [&process](uint64_t address, void* out, size_t size) {
        return ReadExactly(process.Get(), address, out, size);
      });
}

namespace internal {

HResultOr<std::wstring> ReadCommandLineFromPeb(
    uint64_t peb,
    const ProcessMemoryReader& read) {
  // Every address and length below is the other process's to choose, so
  // each read is of a fixed or capped size and must be complete.
  uint64_t parameters = 0;
  if (!read(peb + kProcessParametersOffset, &parameters, sizeof(parameters))) {
    return HResultOr<std::wstring>::Error(LastErrorAsHResult());
  }
  uint8_t block[kParametersBytesRead];
  if (!read(parameters, block, sizeof(block))) {
    return HResultOr<std::wstring>::Error(LastErrorAsHResult());
  }
  uint16_t length = 0;
  uint16_t maximum_length = 0;
  uint64_t buffer = 0;
  std::memcpy(&length, block + kCommandLineLengthOffset, sizeof(length));
  std::memcpy(&maximum_length, block + kCommandLineMaximumLengthOffset,
              sizeof(maximum_length));
  std::memcpy(&buffer, block + kCommandLineBufferOffset, sizeof(buffer));
  // The text ends at its length: bytes past it, up to the buffer's size, are
  // not part of it. Whole characters only.
  size_t bytes =
      std::min<size_t>({length, maximum_length, kMaxProcessCommandLineBytes});
  // A maximum of 9 under a length of 24 gives 9, then 8 bytes: four characters.
  bytes &= ~size_t{1};
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  // An empty command line is a success without a read, whatever the buffer pointer holds.
  if (bytes && !read(buffer, text.data(), bytes)) {
    return HResultOr<std::wstring>::Error(LastErrorAsHResult());
  }
  // One NUL counted in the length is dropped; earlier ones stay.
  if (!text.empty() && text.back() == L'\0') {
    text.pop_back();
  }
  return text;
}

}  // namespace internal

void StopProcessesUnderPath(const base::FilePath& directory,
                            base::TimeDelta wait) {
  const UnderDirectoryFilter filter(directory);
  // A set, so that several processes of one name are reaped in one call.
  std::set<std::wstring> names;
  {
    base::ProcessIterator processes(&filter);
    while (const base::ProcessEntry* entry = processes.NextAccepted()) {
      names.insert(entry->szExeFile);
    }
  }
  // One deadline for all names: if the first uses 4 of 10 seconds, the next gets 6, and once it
  // has passed the rest get zero, never a negative wait.
  const base::TimeTicks deadline = base::TimeTicks::Now() + wait;
  for (const std::wstring& name : names) {
    const base::TimeDelta remaining =
        std::max(deadline - base::TimeTicks::Now(), base::TimeDelta());
    // -1 is 0xFFFFFFFF as the unsigned exit code.
    base::ReapProcessesNamed(name, remaining, -1, &filter);
  }
}

bool KillProcesses(const std::wstring& executable_name,
                   int exit_code,
                   const base::ProcessFilter* filter) {
  return base::TerminateProcessesNamed(executable_name, exit_code, filter);
}

}  // namespace updater
