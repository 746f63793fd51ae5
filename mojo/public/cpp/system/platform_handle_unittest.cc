#include "mojo/public/cpp/system/platform_handle.h"

#include <windows.h>

#include "base/features.h"
#include "base/test/check_death.h"
#include "base/test/run_test_in_child.h"
#include "base/test/scoped_feature_state.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/ipcz_driver/wrapped_platform_handle.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"

namespace mojo {
namespace {

bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

HANDLE NewEvent() {
  return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

uint64_t Value(HANDLE handle) {
  return reinterpret_cast<uintptr_t>(handle);
}

TEST(PlatformHandleTest, PseudoHandleValuesAreNeverStored) {
  struct Case {
    uint64_t value;
    bool valid;
  } cases[] = {
      {0, false},
      {0xFFFFFFFF, false},          // the current process
      {0xFFFFFFF4, false},          // the lowest pseudo-handle
      {0xFFFFFFFFFFFFFFFE, false},  // the current thread, sign-extended
      {0xFFFFFFF3, true},           // an ordinary value
      {0x10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(PlatformHandle::IsValidHandleValue(c.value), c.valid);
    SystemPlatformHandle record;
    record.type = kSystemPlatformHandleTypeWindows;
    record.value = c.value;
    PlatformHandle handle = PlatformHandle::FromSystemPlatformHandle(record);
    EXPECT_EQ(handle.type(), PlatformHandle::Type::kHandle);
    EXPECT_EQ(handle.is_valid(), c.valid);
    // Not ours to close: give it up unclosed.
    (void)handle.TakeHandle().Take();
  }
  // A pseudo-handle handed over as owned is dropped, never closed.
  base::win::ScopedHandle process(::GetCurrentProcess());
  PlatformHandle from_owned = PlatformHandle::FromOwnedHandle(process);
  EXPECT_FALSE(from_owned.is_valid());
}

TEST(PlatformHandleTest, ShortOrForeignRecordsGiveNoHandle) {
  SystemPlatformHandle record;
  record.struct_size = 8;
  record.type = kSystemPlatformHandleTypeWindows;
  record.value = 0x10;
  EXPECT_EQ(PlatformHandle::FromSystemPlatformHandle(record).type(),
            PlatformHandle::Type::kNone);
  record.struct_size = 16;
  record.type = 1;
  EXPECT_EQ(PlatformHandle::FromSystemPlatformHandle(record).type(),
            PlatformHandle::Type::kNone);
}

TEST(PlatformHandleTest, CloseKeepsTheLastError) {
  const HANDLE event = NewEvent();
  PlatformHandle handle =
      PlatformHandle::FromOwnedHandle(base::win::ScopedHandle(event));
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  handle.Close();
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(IsOpen(event));
  EXPECT_FALSE(handle.is_valid());
}

TEST(PlatformHandleTest, MovesCloseWhatTheTargetHeld) {
  const HANDLE first = NewEvent();
  const HANDLE second = NewEvent();
  PlatformHandle a =
      PlatformHandle::FromOwnedHandle(base::win::ScopedHandle(first));
  PlatformHandle b =
      PlatformHandle::FromOwnedHandle(base::win::ScopedHandle(second));
  a = std::move(b);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(a.GetHandle(), second);
  EXPECT_EQ(b.type(), PlatformHandle::Type::kNone);
  EXPECT_FALSE(b.is_valid());
}

TEST(PlatformHandleTest, ToSystemPlatformHandleGivesUpOwnership) {
  const HANDLE event = NewEvent();
  PlatformHandle handle =
      PlatformHandle::FromOwnedHandle(base::win::ScopedHandle(event));
  SystemPlatformHandle record;
  record.value = 0xDEADBEEF;
  handle.ToSystemPlatformHandle(&record);
  EXPECT_EQ(record.struct_size, 16u);
  EXPECT_EQ(record.type, kSystemPlatformHandleTypeWindows);
  EXPECT_EQ(record.value, Value(event));
  EXPECT_FALSE(handle.is_valid());
  EXPECT_TRUE(IsOpen(event));
  EXPECT_TRUE(::CloseHandle(event));

  PlatformHandle none;
  none.ToSystemPlatformHandle(&record);
  EXPECT_EQ(record.type, kSystemPlatformHandleTypeInvalid);
  EXPECT_EQ(record.value, 0u);
}

class WrapPlatformHandleTest : public test::BindingsTest {};

TEST_F(WrapPlatformHandleTest, RoundTripsThroughTheCore) {
  const HANDLE event = NewEvent();
  const MojoHandle wrapped = WrapPlatformHandle(
      PlatformHandle::FromOwnedHandle(base::win::ScopedHandle(event)));
  ASSERT_NE(wrapped, 0u);
  EXPECT_TRUE(IsOpen(event));
  PlatformHandle unwrapped = UnwrapPlatformHandle(wrapped);
  ASSERT_TRUE(unwrapped.is_valid());
  EXPECT_EQ(unwrapped.GetHandle(), event);
  EXPECT_TRUE(::SetEvent(unwrapped.GetHandle()));
}

TEST_F(WrapPlatformHandleTest, NothingToWrapOrUnwrap) {
  EXPECT_EQ(WrapPlatformHandle(PlatformHandle()), 0u);
  EXPECT_EQ(UnwrapPlatformHandle(0).type(), PlatformHandle::Type::kNone);
  // A message pipe is no wrapped handle: refused (and closed, so it is
  // not touched again).
  auto [a, b] = CreatePipe();
  EXPECT_EQ(UnwrapPlatformHandle(a).type(), PlatformHandle::Type::kNone);
  MojoHandleSignalsState state = {};
  EXPECT_EQ(MojoQueryHandleSignalsState(b, &state), MOJO_RESULT_OK);
  EXPECT_TRUE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_PEER_CLOSED);
  MojoClose(b);
}

TEST_F(WrapPlatformHandleTest, ARefusedWrapClosesTheHandle) {
  MojoSystemThunks table = MojoGetSystemThunks();
  table.WrapPlatformHandle = [](const void*, const void*, MojoHandle*) {
    return MOJO_RESULT_INVALID_ARGUMENT;
  };
  test::ScopedSystemThunks scoped(table);
  const HANDLE event = NewEvent();
  EXPECT_EQ(WrapPlatformHandle(PlatformHandle::FromOwnedHandle(
                base::win::ScopedHandle(event))),
            0u);
  EXPECT_FALSE(IsOpen(event));
}

// The core refuses, before a handle leaves this process for one marked
// untrusted, every kind of kernel object but sections, files, directories
// and shared graphics resources.
class CheckHandleTypeTest : public test::BindingsTest {
 protected:
  // Serializes a wrapped `handle` for a peer whose handles are checked.
  static void Send(HANDLE handle) {
    ipcz::Ref<core::Transport> transport = core::Transport::Create(
        core::NodeType::kBroker, core::NodeType::kNonBroker,
        base::win::ScopedHandle(), base::Process::Current(), true);
    ipcz::Ref<core::WrappedPlatformHandle> wrapped =
        core::WrappedPlatformHandle::Create(base::win::ScopedHandle(handle));
    uint8_t data[64];
    size_t size = sizeof(data);
    transport->SerializeObject(*wrapped, data, &size, nullptr);
    // The copy in this process (the peer here) is closed again.
    uint64_t value = 0;
    memcpy(&value, data + 16, 8);
    if (value)
      ::CloseHandle(reinterpret_cast<HANDLE>(value));
  }
};

TEST_F(CheckHandleTypeTest, FilesAndSectionsPass) {
  wchar_t path[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, path), 0u);
  wchar_t file_name[MAX_PATH];
  ASSERT_NE(::GetTempFileNameW(path, L"cht", 0, file_name), 0u);
  const HANDLE file =
      ::CreateFileW(file_name, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  Send(file);
  const HANDLE section = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                              PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(section, nullptr);
  Send(section);
  ::DeleteFileW(file_name);
}

TEST_F(CheckHandleTypeTest, WithTheFeatureOffEveryKindPasses) {
  base::test::ScopedFeatureState off(base::features::kMojoHandleTypeProtections,
                                     false);
  Send(::CreateMutexW(nullptr, FALSE, nullptr));
  Send(NewEvent());
}

// Run in a child process of their own by MutexesAndEventsEndTheProcess.
TEST_F(CheckHandleTypeTest, DISABLED_SendAMutex) {
  Send(::CreateMutexW(nullptr, FALSE, nullptr));
  base::test::ExitFromChildTest();
}

TEST_F(CheckHandleTypeTest, DISABLED_SendAnEvent) {
  Send(NewEvent());
  base::test::ExitFromChildTest();
}

TEST_F(CheckHandleTypeTest, MutexesAndEventsEndTheProcess) {
  // The core's check ends the process with a trap before the handle is
  // duplicated. Each send runs in a plain child whose end is waited for
  // with a bound, not in GoogleTest's death test, whose parent under Wine
  // sometimes ended itself with no word (docs/wine-gaps.md).
  for (const wchar_t* name : {L"CheckHandleTypeTest.DISABLED_SendAMutex",
                              L"CheckHandleTypeTest.DISABLED_SendAnEvent"}) {
    SCOPED_TRACE(testing::Message() << name);
    const int exit_code = base::test::RunTestInChild(name);
    EXPECT_TRUE(base::test::EndedByTrap(exit_code))
        << "exit code " << exit_code << " (" << base::test::kChildTestPassed
        << ": the check let it through; -1: no end within a minute)";
  }
}

}  // namespace
}  // namespace mojo
