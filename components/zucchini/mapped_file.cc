#include "components/zucchini/mapped_file.h"

#include <mutex>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/logging.h"
#include "components/zucchini/zucchini_apply.h"

namespace zucchini {

namespace {

constexpr int32_t kStatusInPageError = static_cast<int32_t>(0xC0000006);
constexpr int32_t kStatusDiskFull = static_cast<int32_t>(0xC000007F);

// The guarded call running on this thread, innermost first.
struct ActiveGuard {
  MappedRegionGuard* guard;
  // __builtin_setjmp's buffer: frame pointer, resume address, stack pointer
  // and two spare words.
  void* jump_buffer[5];
  ActiveGuard* previous;
};

thread_local ActiveGuard* g_active_guard = nullptr;

// Reached by rewriting the faulting thread's context: the exception has
// been dispatched and dismissed, so leaving the guarded call from here
// unwinds nothing of the system's.
[[noreturn]] void LeaveGuardedCall() {
  __builtin_longjmp(g_active_guard->jump_buffer, 1);
}

LONG CALLBACK InPageErrorHandler(EXCEPTION_POINTERS* info) {
  ActiveGuard* active = g_active_guard;
  if (!active || !active->guard->Filter(info->ExceptionRecord))
    return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT* context = info->ContextRecord;
#if defined(__x86_64__)
  // Below the faulting frame, aligned as at a function's entry.
  context->Rsp = ((context->Rsp - 256) & ~static_cast<DWORD64>(15)) - 8;
  context->Rip = reinterpret_cast<DWORD64>(&LeaveGuardedCall);
#elif defined(__i386__)
  context->Esp = ((context->Esp - 256) & ~static_cast<DWORD>(15)) - 4;
  context->Eip = reinterpret_cast<DWORD>(&LeaveGuardedCall);
#else
#error "in-page error recovery needs the stack and instruction registers"
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

void InstallHandlerOnce() {
  static std::once_flag once;
  std::call_once(once,
                 [] { ::AddVectoredExceptionHandler(1, &InPageErrorHandler); });
}

}  // namespace

MappedInputFile::MappedInputFile(base::File file) {
  if (!file.IsValid()) {
    error_ = "Invalid file.";
    return;
  }
  if (!buffer_.Initialize(std::move(file)))
    error_ = "Can't map file to memory.";
}

MappedInputFile::~MappedInputFile() = default;

MappedOutputFile::MappedOutputFile(base::File file, size_t length) {
  if (!file.IsValid()) {
    error_ = "Invalid file.";
    return;
  }
  file_handle_ = file.Duplicate();
  if (file_handle_.IsValid() && file_handle_.DeleteOnClose(true)) {
    state_ = kDeleteOnClose;
  } else {
    error_ = "Failed to mark file for delete-on-close.";
  }
  // The output holds exactly the new image: an existing longer file would
  // otherwise keep its old tail behind a successful status.
  bool sized = file.GetLength() == static_cast<int64_t>(length) ||
               file.SetLength(static_cast<int64_t>(length));
  bool mapped =
      sized &&
      (length == 0
           ? buffer_.Initialize(std::move(file),
                                base::MemoryMappedFile::kReadWrite)
           : buffer_.Initialize(std::move(file), {0, length},
                                base::MemoryMappedFile::kReadWriteExtend));
  if (!mapped)
    error_ = "Can't map file to memory.";
}

// The mapping goes first (members die in reverse order), then the marked
// handle: the file vanishes with its last handle unless Keep() cleared the
// mark.
MappedOutputFile::~MappedOutputFile() = default;

bool MappedOutputFile::Keep() {
  if (state_ == kDeleteOnClose) {
    if (!file_handle_.DeleteOnClose(false)) {
      error_ = "Failed to prevent deletion of file.";
      return false;
    }
  }
  state_ = kKeep;
  return true;
}

MappedRegionGuard::MappedRegionGuard() = default;
MappedRegionGuard::~MappedRegionGuard() = default;

void MappedRegionGuard::Register(ByteView view) {
  uintptr_t begin = reinterpret_cast<uintptr_t>(view.begin());
  Register(begin, begin + view.size());
}

void MappedRegionGuard::Register(uintptr_t begin, uintptr_t end) {
  CHECK_GE(end, begin);
  auto next = ranges_.lower_bound(begin);
  if (next != ranges_.end())
    CHECK_GE(next->first, end);
  if (next != ranges_.begin())
    CHECK_LE(std::prev(next)->second, begin);
  ranges_.emplace(begin, end);
}

bool MappedRegionGuard::Filter(const EXCEPTION_RECORD* record) {
  status_ = 0;
  is_write_ = false;
  if (static_cast<int32_t>(record->ExceptionCode) != kStatusInPageError ||
      record->NumberParameters < 3) {
    return false;
  }
  uintptr_t address = record->ExceptionInformation[1];
  auto it = ranges_.upper_bound(address);
  if (it == ranges_.begin())
    return false;
  --it;
  if (address >= it->second)
    return false;
  status_ = static_cast<int32_t>(record->ExceptionInformation[2]);
  is_write_ = record->ExceptionInformation[0] != 0;
  return true;
}

std::optional<int> MappedRegionGuard::RunImpl(void (*function)(void*),
                                              void* context) {
  InstallHandlerOnce();
  ActiveGuard active{this, {}, g_active_guard};
  g_active_guard = &active;
  if (__builtin_setjmp(active.jump_buffer) == 0) {
    function(context);
    g_active_guard = active.previous;
    return std::nullopt;
  }
  g_active_guard = active.previous;
  LOG(ERROR) << "EXCEPTION_IN_PAGE_ERROR while "
             << (is_write_ ? "writing to" : "reading from")
             << " mapped files; NTSTATUS = " << static_cast<int32_t>(status_);
  return status_ == kStatusDiskFull ? kApplyDiskFull : kApplyIoError;
}

}  // namespace zucchini
