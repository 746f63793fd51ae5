#include "base/debug/crash_logging.h"

#include <string.h>

#include <new>
#include <ostream>

namespace base::debug {

namespace {

CrashKeyBackend* g_backend = nullptr;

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

void CrashKeyBackend::WriteCrashKeysTo(std::ostream& out) {
  out << "Crash key dumping is inherently thread-unsafe so it's disabled in "
         "official builds.";
}

void InitCrashKeyImplementation() {
  CrashKeyBackend* previous = g_backend;
  g_backend = new CrashKeyBackend();
  delete previous;
}

void ResetCrashKeyImplementationForTesting() {
  delete g_backend;
  g_backend = nullptr;
}

CrashKeyString* AllocateCrashKey(const char* name, uint32_t size) {
  return g_backend ? g_backend->AllocateCrashKeyString(name, size) : nullptr;
}

void SetCrashKey(CrashKeyString* key, std::string_view value) {
  if (key && g_backend)
    g_backend->SetCrashKeyString(key, value);
}

void ClearCrashKey(CrashKeyString* key) {
  if (key && g_backend)
    g_backend->ClearCrashKeyString(key);
}

void WriteCrashKeysTo(std::ostream& out) {
  if (g_backend)
    g_backend->WriteCrashKeysTo(out);
}

ScopedCrashKey::ScopedCrashKey(CrashKeyString* key, std::string_view value)
    : key_(key) {
  SetCrashKey(key_, value);
}

ScopedCrashKey::~ScopedCrashKey() {
  ClearCrashKey(key_);
}

}  // namespace base::debug
