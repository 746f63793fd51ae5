// The modules that frame addresses belong to: one record per loaded module
// with its base, size, build identifier and symbol file name, created the
// first time an address inside it is looked up.
#ifndef BASE_PROFILER_MODULE_REGISTRY_H_
#define BASE_PROFILER_MODULE_REGISTRY_H_

#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/synchronization/lock.h"

namespace base {

class ModuleRecord {
 public:
  virtual ~ModuleRecord() = default;
  virtual uintptr_t BaseAddress() const = 0;
  // 32 upper-case hexadecimal digits of the debug GUID and the age in
  // decimal; empty when the image carries no usable debug record.
  virtual std::string BuildId() const = 0;
  virtual FilePath SymbolFileName() const = 0;
  virtual size_t Size() const = 0;
  virtual bool IsLoadedModule() const = 0;
};

// A module of this process, held loaded while the record lives.
class NativeModuleRecord : public ModuleRecord {
 public:
  NativeModuleRecord(HMODULE module,
                     const MODULEINFO& info,
                     std::string build_id,
                     FilePath symbol_file_name);
  NativeModuleRecord(const NativeModuleRecord&) = delete;
  NativeModuleRecord& operator=(const NativeModuleRecord&) = delete;
  ~NativeModuleRecord() override;

  uintptr_t BaseAddress() const override;
  std::string BuildId() const override { return build_id_; }
  FilePath SymbolFileName() const override { return symbol_file_name_; }
  size_t Size() const override { return info_.SizeOfImage; }
  bool IsLoadedModule() const override { return true; }

 private:
  HMODULE module_;
  MODULEINFO info_;
  std::string build_id_;
  FilePath symbol_file_name_;
};

// Supplies records of code the loader does not know (a profiling client's).
class NonNativeModuleProvider {
 public:
  virtual ~NonNativeModuleProvider() = default;
  virtual std::unique_ptr<ModuleRecord> CreateModuleFor(uintptr_t address) = 0;
};

class ModuleRegistry {
 public:
  ModuleRegistry();
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;
  ~ModuleRegistry();

  // The record of the module holding `address`, created on first use; null
  // when no module holds it.
  const ModuleRecord* ModuleFor(uintptr_t address);

  void AddNonNativeModule(std::unique_ptr<ModuleRecord> record);
  void SetNonNativeModuleProvider(
      std::unique_ptr<NonNativeModuleProvider> provider);

 private:
  Lock lock_;
  // Ordered by base address.
  std::map<uintptr_t, std::unique_ptr<ModuleRecord>> native_;
  std::vector<std::unique_ptr<ModuleRecord>> non_native_;
  std::unique_ptr<NonNativeModuleProvider> provider_;
};

// A record of the module holding `address`, or null when the address lies
// outside the application's address range or in no module.
std::unique_ptr<ModuleRecord> CreateModuleInfoForAddress(uintptr_t address);

// The build identifier of a debug record: the GUID's 32 digits in the order
// of its text form, then the age in decimal.
std::string BuildIdOfDebugRecord(const GUID& guid, uint32_t age);

// Frees `*held` and stores `replacement`, keeping the thread's last error;
// nothing when both are the same.
void ResetLibraryHandle(HMODULE* held, HMODULE replacement);

}  // namespace base

#endif  // BASE_PROFILER_MODULE_REGISTRY_H_
