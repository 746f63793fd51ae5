/*
 * Keeps at most one BSTR per holder and frees it when it is replaced or the holder ends. Both
 * allocators check the length before narrowing it to 32 bits and stop on a null result before the
 * holder changes.
 */
#include "base/win/scoped_bstr.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "base/check_op.h"
#include "base/process/memory.h"

namespace base::win {

OwnedBstr::OwnedBstr(OwnedBstr&& other) noexcept
    : bstr_(std::exchange(other.bstr_, nullptr)) {}

OwnedBstr& OwnedBstr::operator=(OwnedBstr&& other) noexcept {
  if (this != &other)
    Reset(std::exchange(other.bstr_, nullptr));
  return *this;
}

OwnedBstr::~OwnedBstr() {
  ::SysFreeString(bstr_);
}

void OwnedBstr::Reset(BSTR bstr) {
  // Freeing first would leave the holder with a pointer to freed memory when it is given its own
  // string.
  if (bstr == bstr_)
    return;
  ::SysFreeString(bstr_);
  bstr_ = bstr;
}

BSTR OwnedBstr::AllocateBytes(size_t byte_count) {
  CHECK_LE(byte_count, std::numeric_limits<uint32_t>::max());
  // A null source leaves the bytes uninitialized for the caller to fill.
  BSTR bstr = ::SysAllocStringByteLen(nullptr, static_cast<UINT>(byte_count));
  if (!bstr)
    OnResourceExhausted(byte_count + sizeof(wchar_t));
  Reset(bstr);
  return bstr_;
}

OwnedBstr AllocBstrFromWide(std::wstring_view text) {
  CHECK_LE(text.size(), std::numeric_limits<uint32_t>::max());
  BSTR bstr = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!bstr)
    OnResourceExhausted((text.size() + 1) * sizeof(wchar_t));
  return OwnedBstr(bstr);
}

void FreeBstr(OwnedBstr& holder) {
  holder.Reset();
}

BSTR ReleaseBstr(OwnedBstr& holder) {
  return holder.Release();
}

}  // namespace base::win
