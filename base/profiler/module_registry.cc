/*
 * Maps an instruction address to the record of the module that contains it. A lookup tries the
 * client-added records first, then the records cached by base address, then the loader, and last
 * the installed provider; what the last two produce joins the cache. One lock covers the whole
 * lookup, so the loader query and the provider both run with it held. The registry owns the
 * records it returns. Loader records each hold a module reference, which their destructor gives
 * back.
 */
#include "base/profiler/module_registry.h"

#include <psapi.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/strings/utf_string_conversions.h"
#include "base/win/guid_string.h"
#include "base/win/pe_image.h"

namespace base {
namespace {

struct ApplicationRange {
  uintptr_t minimum;
  uintptr_t maximum;
};

// The system is asked once; later calls reuse the stored limits, and the static's initialization
// is thread-safe.
const ApplicationRange& GetApplicationRange() {
  static const ApplicationRange range = [] {
    SYSTEM_INFO info = {};
    ::GetSystemInfo(&info);
    return ApplicationRange{
        reinterpret_cast<uintptr_t>(info.lpMinimumApplicationAddress),
        reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress)};
  }();
  return range;
}

// Comparing an offset avoids computing base plus size, which could overflow, and the first test
// keeps the subtraction from wrapping. For base 0x40000 and size 0x100, address 0x400FF is inside
// and 0x40100 is not.
bool Contains(const ModuleRecord& record, uintptr_t address) {
  return record.BaseAddress() <= address &&
         address - record.BaseAddress() < record.Size();
}

}  // namespace

NativeModuleRecord::NativeModuleRecord(HMODULE module,
                                       const MODULEINFO& info,
                                       std::string build_id,
                                       FilePath symbol_file_name)
    : module_(module),
      info_(info),
      build_id_(std::move(build_id)),
      symbol_file_name_(std::move(symbol_file_name)) {}

NativeModuleRecord::~NativeModuleRecord() {
  ResetLibraryHandle(&module_, nullptr);
}

uintptr_t NativeModuleRecord::BaseAddress() const {
  return reinterpret_cast<uintptr_t>(info_.lpBaseOfDll);
}

ModuleRegistry::ModuleRegistry() = default;
ModuleRegistry::~ModuleRegistry() = default;

const ModuleRecord* ModuleRegistry::ModuleFor(uintptr_t address) {
  AutoLock auto_lock(lock_);
  // Finds the first record that starts above the address, so the one before it is the only
  // candidate as long as records do not overlap. With bases 0x40000 and 0x50000, address 0x400FF
  // lands on the second and the first is checked.
  const auto non_native = std::upper_bound(
      non_native_.begin(), non_native_.end(), address,
      [](uintptr_t a, const std::unique_ptr<ModuleRecord>& record) {
        return a < record->BaseAddress();
      });
  if (non_native != non_native_.begin() &&
      Contains(**std::prev(non_native), address)) {
    return std::prev(non_native)->get();
  }
  auto native = native_.upper_bound(address);
  if (native != native_.begin() &&
      Contains(*std::prev(native)->second, address))
    return std::prev(native)->second.get();

  std::unique_ptr<ModuleRecord> record = CreateModuleInfoForAddress(address);
  if (!record && provider_)
    record = provider_->CreateModuleFor(address);
  // A miss is not remembered, so the same address can succeed later, once a module is loaded there
  // or a provider is set.
  if (!record)
    return nullptr;
  // Taken before the map receives ownership and `record` becomes null; the object itself does not
  // move.
  const ModuleRecord* result = record.get();
  native_.insert_or_assign(record->BaseAddress(), std::move(record));
  return result;
}

void ModuleRegistry::AddNonNativeModule(std::unique_ptr<ModuleRecord> record) {
  AutoLock auto_lock(lock_);
  // Keeps the vector sorted, which the search in ModuleFor depends on. A record with an equal base
  // goes after the existing one, so the lookup considers the newer one.
  const auto position = std::upper_bound(
      non_native_.begin(), non_native_.end(), record->BaseAddress(),
      [](uintptr_t a, const std::unique_ptr<ModuleRecord>& other) {
        return a < other->BaseAddress();
      });
  non_native_.insert(position, std::move(record));
}

void ModuleRegistry::SetNonNativeModuleProvider(
    std::unique_ptr<NonNativeModuleProvider> provider) {
  AutoLock auto_lock(lock_);
  provider_ = std::move(provider);
}

std::string BuildIdOfDebugRecord(const GUID& guid, uint32_t age) {
  std::wstring id = win::GuidToString(guid);
  // Turns the 38-character text form into its 32 digits; an age of 10 then makes the identifier 34
  // characters long.
  std::erase_if(id,
                [](wchar_t c) { return c == L'{' || c == L'}' || c == L'-'; });
  id += std::to_wstring(age);
  return ConvertWideToUTF8(id);
}

std::unique_ptr<ModuleRecord> CreateModuleInfoForAddress(uintptr_t address) {
  const ApplicationRange& range = GetApplicationRange();
  if (address < range.minimum || address > range.maximum)
    return nullptr;
  HMODULE module = nullptr;
  // With only this flag the call also adds a reference to the module, so every path below must
  // either hand it to a record or release it.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<const wchar_t*>(address),
                            &module)) {
    return nullptr;
  }
  std::string build_id;
  FilePath symbol_file_name;
  GUID guid = {};
  DWORD age = 0;
  const char* pdb_path = nullptr;
  size_t pdb_path_length = 0;
  std::wstring wide_path;
  // Without a readable debug record or a convertible path, both strings stay empty and the module
  // still gets its record.
  if (win::PeImage(module).GetDebugId(&guid, &age, &pdb_path,
                                      &pdb_path_length) &&
      ConvertUTF8ToWide(pdb_path, pdb_path_length, &wide_path)) {
    symbol_file_name = FilePath(wide_path).BaseName();
    build_id = BuildIdOfDebugRecord(guid, age);
  }
  MODULEINFO info = {};
  if (!::K32GetModuleInformation(::GetCurrentProcess(), module, &info,
                                 sizeof(info))) {
    // No record will exist to release the reference, so it is given back here.
    ResetLibraryHandle(&module, nullptr);
    return nullptr;
  }
  return std::make_unique<NativeModuleRecord>(module, info, std::move(build_id),
                                              std::move(symbol_file_name));
}

void ResetLibraryHandle(HMODULE* held, HMODULE replacement) {
  if (*held == replacement)
    return;
  // FreeLibrary can change the last error, so it is saved first and restored at the end.
  const DWORD last_error = ::GetLastError();
  if (*held)
    ::FreeLibrary(*held);
  *held = replacement;
  ::SetLastError(last_error);
}

}  // namespace base
