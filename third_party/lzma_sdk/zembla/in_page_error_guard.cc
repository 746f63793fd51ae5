#include "third_party/lzma_sdk/zembla/in_page_error_guard.h"

#include <windows.h>

namespace seven_zip {
namespace {

struct Frame {
  const std::vector<std::span<const uint8_t>>* ranges;
  void* jump[5];
  int32_t status;
  Frame* outer;
};

thread_local Frame* g_innermost = nullptr;

// Entered by the handler in place of the faulting instruction, after the
// system has finished dispatching the exception.
[[noreturn]] void RecoverFromInPageError() {
  __builtin_longjmp(g_innermost->jump, 1);
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != static_cast<DWORD>(STATUS_IN_PAGE_ERROR) ||
      record->NumberParameters < 3) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const auto* address =
      reinterpret_cast<const uint8_t*>(record->ExceptionInformation[1]);
  for (Frame* frame = g_innermost; frame; frame = frame->outer) {
    for (const std::span<const uint8_t>& range : *frame->ranges) {
      if (address < range.data() || address >= range.data() + range.size())
        continue;
      frame->status = static_cast<int32_t>(record->ExceptionInformation[2]);
      g_innermost = frame;  // Guards inside this one are abandoned.
      CONTEXT* context = info->ContextRecord;
#if defined(__x86_64__)
      // Below the faulting frame's red zone, aligned as after a call.
      const DWORD64 stack = ((context->Rsp - 256) & ~DWORD64{15}) - 8;
      context->Rsp = stack;
      context->Rip = reinterpret_cast<DWORD64>(&RecoverFromInPageError);
#else
      const DWORD stack = ((context->Esp - 256) & ~DWORD{15}) - 4;
      context->Esp = stack;
      context->Eip = reinterpret_cast<DWORD>(&RecoverFromInPageError);
#endif
      return EXCEPTION_CONTINUE_EXECUTION;
    }
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

std::optional<int32_t> InPageErrorGuard::Run(
    const std::vector<std::span<const uint8_t>>& ranges,
    Body body,
    void* context) {
  // One handler for the process, first in line; it passes on all it does not
  // own.
  static PVOID const handler = ::AddVectoredExceptionHandler(1, &OnException);
  (void)handler;
  Frame frame{&ranges, {}, 0, g_innermost};
  g_innermost = &frame;
  if (__builtin_setjmp(frame.jump) == 0) {
    body(context);
    g_innermost = frame.outer;
    return std::nullopt;
  }
  Frame* caught = g_innermost;
  g_innermost = caught->outer;
  return caught->status;
}

}  // namespace seven_zip
