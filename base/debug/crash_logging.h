// Crash keys: named text values that code sets just before it crashes or
// writes a dump, so that the crash report carries them. They do nothing
// until `InitCrashKeyImplementation` installs the store.
#ifndef BASE_DEBUG_CRASH_LOGGING_H_
#define BASE_DEBUG_CRASH_LOGGING_H_

#include <stdint.h>

#include <memory>
#include <string_view>

#include "base/debug/crash_annotation.h"
#include "base/log_stream.h"

namespace base::debug {

// The capacities a key may have, in bytes.
enum CrashKeySize : uint32_t {
  Size32 = 32,
  Size64 = 64,
  Size256 = 256,
  Size1024 = 1024,
  Size2M = 2097152,
};

// One crash key. The record and its value buffer are one allocation that is
// never freed.
struct CrashKeyString {
  const char* const name;
  const uint32_t size;
  CrashAnnotation annotation;
  // The value buffer of `size` bytes follows the record.
  char* value_buffer() { return reinterpret_cast<char*>(this + 1); }
  std::string_view value() const {
    return std::string_view(reinterpret_cast<const char*>(this + 1),
                            annotation.size());
  }
};

// Makes crash keys work.
class CrashKeyBackend {
 public:
  CrashKeyBackend() = default;
  CrashKeyBackend(const CrashKeyBackend&) = delete;
  CrashKeyBackend& operator=(const CrashKeyBackend&) = delete;
  virtual ~CrashKeyBackend();

  // Null unless `size` is one of the capacities.
  virtual CrashKeyString* AllocateCrashKeyString(const char* name,
                                                 uint32_t size);
  virtual void SetCrashKeyString(CrashKeyString* key, std::string_view value);
  virtual void ClearCrashKeyString(CrashKeyString* key);
  virtual void WriteCrashKeysTo(logging::LogStream& out);
};

// Installs a new store; the one installed before is destroyed.
void InitCrashKeyImplementation();

// The key `name` (static text, not copied), or null when no store is
// installed or the size is not a capacity.
CrashKeyString* AllocateCrashKey(const char* name, uint32_t size);
// Values longer than the key's capacity are cut. A null key is accepted.
void SetCrashKey(CrashKeyString* key, std::string_view value);
void ClearCrashKey(CrashKeyString* key);
void WriteCrashKeysTo(logging::LogStream& out);

// Sets a key for the lifetime of the scope.
class ScopedCrashKey {
 public:
  ScopedCrashKey(CrashKeyString* key, std::string_view value);
  ScopedCrashKey(const ScopedCrashKey&) = delete;
  ScopedCrashKey& operator=(const ScopedCrashKey&) = delete;
  ~ScopedCrashKey();

 private:
  CrashKeyString* const key_;
};

// Removes the installed store, so tests can see the uninstalled state.
void ResetCrashKeyImplementationForTesting();

}  // namespace base::debug

#endif  // BASE_DEBUG_CRASH_LOGGING_H_
