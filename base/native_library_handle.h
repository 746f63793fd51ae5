// Ownership of one loaded Windows module: freed when the owner ends unless it
// was released. A receiver fills an owner from functions that hand back a
// module through an out-parameter.
#ifndef BASE_NATIVE_LIBRARY_HANDLE_H_
#define BASE_NATIVE_LIBRARY_HANDLE_H_

#include <windows.h>

#include "base/files/file_path.h"
#include "base/native_library.h"

namespace base {

class NativeLibraryHandle {
 public:
  // Lends the address of a module slot to a function such as
  // GetModuleHandleExW; the received module moves into the handle when the
  // receiver ends. The handle must outlive the receiver.
  class Receiver {
   public:
    explicit Receiver(NativeLibraryHandle* handle);
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();

    HMODULE* get() { return &module_; }

   private:
    NativeLibraryHandle* const handle_;
    HMODULE module_ = nullptr;
  };

  NativeLibraryHandle() = default;
  // Adopts `module`.
  explicit NativeLibraryHandle(HMODULE module);
  // Loads `path` (`LoadNativeLibraryHelper`) and keeps the load's error.
  explicit NativeLibraryHandle(const FilePath& path);
  NativeLibraryHandle(NativeLibraryHandle&& other) noexcept;
  NativeLibraryHandle& operator=(NativeLibraryHandle&& other) noexcept;
  NativeLibraryHandle(const NativeLibraryHandle&) = delete;
  NativeLibraryHandle& operator=(const NativeLibraryHandle&) = delete;
  // Crashes while a receiver is filling the handle.
  virtual ~NativeLibraryHandle();

  // Null when no module is held or it has no such export.
  void* GetFunctionPointer(const char* name) const;
  bool is_valid() const { return module_ != nullptr; }
  HMODULE get() const { return module_; }
  const NativeLibraryLoadError& load_error() const { return load_error_; }

  // Gives the module up; the handle no longer frees it.
  [[nodiscard]] HMODULE release();
  // Frees the module held and holds `module`. Resetting to the module
  // already held ends the process.
  void reset(HMODULE module = nullptr);

 private:
  HMODULE module_ = nullptr;
  bool receiving_ = false;
  NativeLibraryLoadError load_error_;
};

}  // namespace base

#endif  // BASE_NATIVE_LIBRARY_HANDLE_H_
