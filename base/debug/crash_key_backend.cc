// The crash-key store and its installation, apart from the keys' free
// functions: a program that sets keys but never installs a store (a
// library) links neither the store nor the stream its keys are written to.
#include <string.h>

#include <new>

#include "base/debug/crash_logging.h"
#include "base/debug/crash_logging_internal.h"

namespace base::debug {

namespace {

using internal::g_crash_key_backend;

bool IsCapacity(uint32_t size) {
  return size == Size32 || size == Size64 || size == Size256 ||
         size == Size1024 || size == Size2M;
}

}  // namespace

CrashKeyBackend::~CrashKeyBackend() = default;

CrashKeyString* CrashKeyBackend::AllocateCrashKeyString(const char* name,
                                                        uint32_t size) {
  if (!IsCapacity(size))
    return nullptr;
  void* memory = ::operator new(sizeof(CrashKeyString) + size);
  memset(static_cast<char*>(memory) + sizeof(CrashKeyString), 0, size);
  auto* value = static_cast<char*>(memory) + sizeof(CrashKeyString);
  return new (memory) CrashKeyString{
      name, size, CrashAnnotation(CrashAnnotation::Type::kString, name, value)};
}

void CrashKeyBackend::SetCrashKeyString(CrashKeyString* key,
                                        std::string_view value) {
  size_t length = value.size();
  if (length > key->size)
    length = key->size;
  memcpy(key->value_buffer(), value.data(), length);
  key->annotation.SetSize(static_cast<uint32_t>(length));
}

void CrashKeyBackend::ClearCrashKeyString(CrashKeyString* key) {
  key->annotation.Clear();
}

void CrashKeyBackend::WriteCrashKeysTo(logging::LogStream& out) {
  out << "Crash key dumping is inherently thread-unsafe so it's disabled in "
         "official builds.";
}

void InitCrashKeyImplementation() {
  CrashKeyBackend* previous = g_crash_key_backend;
  g_crash_key_backend = new CrashKeyBackend();
  delete previous;
}

void WriteCrashKeysTo(logging::LogStream& out) {
  if (g_crash_key_backend)
    g_crash_key_backend->WriteCrashKeysTo(out);
}

}  // namespace base::debug
