/*
 * Checks how each out-of-memory exit ends a process, by running it in a death-test child. In some
 * tests a vectored handler inside the child inspects the raised exception and turns its verdict
 * into an exit code for the parent to compare. The others install no handler and look at what the
 * process ends with by itself.
 */
#include "base/process/memory.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace base {
namespace {

constexpr int kSawOomException = 42;
constexpr int kSawOtherException = 43;

// Ends the death-test child with a code that says whether the exception had
// the out-of-memory shape for a 100-byte request.
LONG CALLBACK CheckOomException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  // Only the size is compared; the other two arguments depend on the machine's commit state.
  const bool expected = record->ExceptionCode == kOomExceptionCode &&
                        record->ExceptionFlags & EXCEPTION_NONCONTINUABLE &&
                        record->NumberParameters == 3 &&
                        record->ExceptionInformation[0] == 100;
  ::ExitProcess(expected ? kSawOomException : kSawOtherException);
}

void ExhaustWithHandler(void (*exhaust)(size_t)) {
  ::AddVectoredExceptionHandler(1, &CheckOomException);
  // The handler has to be registered first, because this call does not return.
  exhaust(100);
}

TEST(MemoryDeathTest, OutOfMemoryRaisesTheOomExceptionWithTheSize) {
  EXPECT_EXIT(ExhaustWithHandler(&OnResourceExhausted),
              testing::ExitedWithCode(kSawOomException), "");
  EXPECT_EXIT(ExhaustWithHandler(&OnOutOfMemory),
              testing::ExitedWithCode(kSawOomException), "");
  EXPECT_EXIT(ExhaustWithHandler(&TerminateBecauseOutOfMemory),
              testing::ExitedWithCode(kSawOomException), "");
}

TEST(MemoryDeathTest, UnhandledOutOfMemoryEndsWithTheOomCode) {
  // The code 0xE0000008 does not fit a positive int, so the cast makes it -536870904, the form in
  // which the exit code is compared.
  EXPECT_EXIT(OnResourceExhausted(100),
              testing::ExitedWithCode(static_cast<int>(kOomExceptionCode)), "");
  EXPECT_EXIT(TerminateBecauseOutOfMemory(100),
              testing::ExitedWithCode(static_cast<int>(kOomExceptionCode)), "");
}

TEST(MemoryDeathTest, ResourceExhaustionIsFatalWithItsMessage) {
  EXPECT_DEATH(ResourceExhaustedHandler(), "System resource exhausted.");
}

TEST(MemoryDeathTest, CrtHandlersTrap) {
  const int kBreakpoint = static_cast<int>(EXCEPTION_BREAKPOINT);
  // Seeing the breakpoint code instead of 2 shows that the trap ended the process before _Exit was
  // reached.
  EXPECT_EXIT(PureCallHandler(), testing::ExitedWithCode(kBreakpoint), "");
  EXPECT_EXIT(InvalidParameterHandler(nullptr, nullptr, nullptr, 0, 0),
              testing::ExitedWithCode(kBreakpoint), "");
}

}  // namespace
}  // namespace base
