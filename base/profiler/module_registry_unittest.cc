/*
 * Checks address lookup against the real loader and against made-up client records. The program's
 * own image, kernel32 and a heap block supply real addresses inside and outside modules.
 * FixedRecord and CountingProvider supply client code at chosen addresses, and the provider's call
 * count shows whether a result came from the cache. The remaining tests cover the build
 * identifier's text and the handle reset helper.
 */
#include "base/profiler/module_registry.h"

#include <windows.h>

#include <psapi.h>

#include <memory>

#include "gtest/gtest.h"

namespace base {
namespace {

// Kept out of line, with a body the optimizer must respect, so that its address is real code in
// the program's image.
__attribute__((noinline)) void FunctionOfTheProgram() {
  asm volatile("" ::: "memory");
}

TEST(ModuleRegistryTest, AnAddressOfTheProgramFindsTheProgramsRecord) {
  ModuleRegistry registry;
  const uintptr_t address = reinterpret_cast<uintptr_t>(&FunctionOfTheProgram);
  const ModuleRecord* record = registry.ModuleFor(address);
  ASSERT_NE(record, nullptr);
  HMODULE program = ::GetModuleHandleW(nullptr);
  MODULEINFO info = {};
  ASSERT_TRUE(::K32GetModuleInformation(::GetCurrentProcess(), program, &info,
                                        sizeof(info)));
  EXPECT_EQ(record->BaseAddress(), reinterpret_cast<uintptr_t>(program));
  EXPECT_EQ(record->Size(), info.SizeOfImage);
  EXPECT_TRUE(record->IsLoadedModule());
  // Found again, not made twice, for any address of the image.
  EXPECT_EQ(registry.ModuleFor(address), record);
  EXPECT_EQ(registry.ModuleFor(record->BaseAddress()), record);
  // The last byte of the image still belongs to it; the range ends just after.
  EXPECT_EQ(registry.ModuleFor(record->BaseAddress() + record->Size() - 1),
            record);
  // Another module gets its own record.
  const ModuleRecord* kernel =
      registry.ModuleFor(reinterpret_cast<uintptr_t>(::GetProcAddress(
          ::GetModuleHandleW(L"kernel32.dll"), "GetCurrentProcessId")));
  ASSERT_NE(kernel, nullptr);
  EXPECT_NE(kernel, record);
  EXPECT_EQ(kernel->BaseAddress(),
            reinterpret_cast<uintptr_t>(::GetModuleHandleW(L"kernel32.dll")));
}

TEST(ModuleRegistryTest, AddressesOutsideModulesHaveNoRecord) {
  SYSTEM_INFO system = {};
  ::GetSystemInfo(&system);
  const uintptr_t maximum =
      reinterpret_cast<uintptr_t>(system.lpMaximumApplicationAddress);
  // Valid, allocated memory that no module holds, so the loader itself has to refuse it.
  void* heap_block = ::HeapAlloc(::GetProcessHeap(), 0, 64);
  // The first two lie below the application range, and `maximum + 1` and the all-ones value above
  // it. `maximum` and the heap block pass the range check and fail only at the module query.
  for (const uintptr_t address :
       {uintptr_t{0}, uintptr_t{0x10}, maximum, maximum + 1, ~uintptr_t{0},
        reinterpret_cast<uintptr_t>(heap_block)}) {
    EXPECT_EQ(CreateModuleInfoForAddress(address), nullptr) << address;
    // A new registry has no client records and no provider, so the null from the loader step is
    // the final answer.
    ModuleRegistry registry;
    EXPECT_EQ(registry.ModuleFor(address), nullptr) << address;
  }
  ::HeapFree(::GetProcessHeap(), 0, heap_block);
}

// A record with a chosen range and no loaded module behind it; its fixed build identifier lets a
// test recognize it.
class FixedRecord : public ModuleRecord {
 public:
  FixedRecord(uintptr_t base, size_t size) : base_(base), size_(size) {}
  uintptr_t BaseAddress() const override { return base_; }
  std::string BuildId() const override { return "client"; }
  FilePath SymbolFileName() const override { return FilePath(); }
  size_t Size() const override { return size_; }
  bool IsLoadedModule() const override { return false; }

 private:
  const uintptr_t base_;
  const size_t size_;
};

class CountingProvider : public NonNativeModuleProvider {
 public:
  explicit CountingProvider(int* calls) : calls_(calls) {}
  // Rounds down to a 0x1000 boundary: 0x40100 gives a record from 0x40000 up to, but not
  // including, 0x41000. The counter belongs to the test and must outlive the provider.
  std::unique_ptr<ModuleRecord> CreateModuleFor(uintptr_t address) override {
    ++*calls_;
    return std::make_unique<FixedRecord>(address & ~uintptr_t{0xFFF}, 0x1000);
  }

 private:
  int* const calls_;
};

TEST(ModuleRegistryTest, ClientRecordsComeFirstAndTheProviderLast) {
  ModuleRegistry registry;
  // Added in descending order, so the lookups below succeed only if insertion sorts by base.
  registry.AddNonNativeModule(std::make_unique<FixedRecord>(0x50000, 0x100));
  registry.AddNonNativeModule(std::make_unique<FixedRecord>(0x40000, 0x100));
  ASSERT_NE(registry.ModuleFor(0x400FF), nullptr);
  EXPECT_EQ(registry.ModuleFor(0x400FF)->BaseAddress(), 0x40000u);
  EXPECT_EQ(registry.ModuleFor(0x50000)->BaseAddress(), 0x50000u);
  // One past the end of the record at 0x40000, with no provider yet to answer for it.
  EXPECT_EQ(registry.ModuleFor(0x40100), nullptr);

  int calls = 0;
  registry.SetNonNativeModuleProvider(
      std::make_unique<CountingProvider>(&calls));
  const ModuleRecord* provided = registry.ModuleFor(0x40100);
  ASSERT_NE(provided, nullptr);
  EXPECT_EQ(provided->BuildId(), "client");
  EXPECT_EQ(calls, 1);
  // Kept with the native records afterwards.
  EXPECT_EQ(registry.ModuleFor(0x40200), provided);
  // The client record at 0x40000 is only 0x100 bytes long and does not cover 0x40200, so the
  // cached provider record answers without a second call.
  EXPECT_EQ(calls, 1);
}

TEST(ModuleRegistryTest, BuildIdsAreTheGuidDigitsThenTheAge) {
  // The digits repeat in reading order, so a byte swapped in any field would show in the text.
  const GUID guid = {0x01234567,
                     0x89AB,
                     0xCDEF,
                     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(BuildIdOfDebugRecord(guid, 1), "0123456789ABCDEF0123456789ABCDEF1");
  EXPECT_EQ(BuildIdOfDebugRecord(guid, 10),
            "0123456789ABCDEF0123456789ABCDEF10");
  // An age of zero still adds its one digit: 32 + 1 = 33.
  EXPECT_EQ(BuildIdOfDebugRecord(guid, 0).size(), 33u);
}

TEST(ModuleRegistryTest, ResettingAHandleKeepsTheLastError) {
  HMODULE held = nullptr;
  // Flags of zero take a reference, which gives the reset below one to release.
  ASSERT_TRUE(::GetModuleHandleExW(0, L"kernel32.dll", &held));
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  ResetLibraryHandle(&held, nullptr);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Both sides are null now, so this takes the early return.
  ResetLibraryHandle(&held, nullptr);
  EXPECT_EQ(held, nullptr);
}

}  // namespace
}  // namespace base
