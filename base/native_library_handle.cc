/*
 * Owns one module reference, unloading it on destruction or replacement. A Receiver lets a Windows
 * call write a module into the handle, which takes it over when the Receiver is destroyed. Moving
 * transfers the module and copies the load error.
 */
#include "base/native_library_handle.h"

#include <utility>

#include "base/check.h"
#include "base/immediate_crash.h"

namespace base {

NativeLibraryHandle::Receiver::Receiver(NativeLibraryHandle* handle)
    : handle_(handle) {
  CHECK(!handle_->receiving_);
  handle_->receiving_ = true;
}

NativeLibraryHandle::Receiver::~Receiver() {
  handle_->receiving_ = false;
  handle_->reset(module_);
}

NativeLibraryHandle::NativeLibraryHandle(HMODULE module) : module_(module) {}

NativeLibraryHandle::NativeLibraryHandle(const FilePath& path) {
  // In the body: the error field is initialised after the module field.
  module_ = LoadNativeLibraryHelper(path, &load_error_);
}

NativeLibraryHandle::NativeLibraryHandle(NativeLibraryHandle&& other) noexcept
    : module_(other.release()), load_error_(other.load_error_) {
  CHECK(!other.receiving_);
}

NativeLibraryHandle& NativeLibraryHandle::operator=(
    NativeLibraryHandle&& other) noexcept {
  CHECK(!other.receiving_);
  // Without this test, a self-move would release the module, reset to null and lose the reference
  // without unloading it.
  if (this != &other) {
    reset(other.release());
    load_error_ = other.load_error_;
  }
  return *this;
}

NativeLibraryHandle::~NativeLibraryHandle() {
  CHECK(!receiving_);
  if (module_)
    UnloadNativeLibrary(module_);
}

void* NativeLibraryHandle::GetFunctionPointer(const char* name) const {
  if (!module_)
    return nullptr;
  return GetFunctionPointerFromNativeLibrary(module_, name);
}

HMODULE NativeLibraryHandle::release() {
  return std::exchange(module_, nullptr);
}

void NativeLibraryHandle::reset(HMODULE module) {
  // Taking the owned module again would unload it and then keep it, so this stops the process;
  // null over null is allowed.
  if (module && module == module_)
    ImmediateCrash();
  if (module_)
    UnloadNativeLibrary(module_);
  module_ = module;
}

}  // namespace base
