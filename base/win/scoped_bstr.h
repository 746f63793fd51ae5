// Ownership of OLE automation strings (BSTR). Allocation failures end the
// process as out of memory, so a holder never receives a null BSTR from an
// allocation here.
#ifndef BASE_WIN_SCOPED_BSTR_H_
#define BASE_WIN_SCOPED_BSTR_H_

#include <windows.h>

#include <oleauto.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace base::win {

// One BSTR or null; frees it with SysFreeString.
class OwnedBstr {
 public:
  OwnedBstr() = default;
  // Takes ownership of `bstr`.
  explicit OwnedBstr(BSTR bstr) : bstr_(bstr) {}
  OwnedBstr(OwnedBstr&& other) noexcept;
  OwnedBstr& operator=(OwnedBstr&& other) noexcept;
  OwnedBstr(const OwnedBstr&) = delete;
  OwnedBstr& operator=(const OwnedBstr&) = delete;
  ~OwnedBstr();

  // Frees the held BSTR unless it is `bstr`, then holds `bstr`.
  void Reset(BSTR bstr = nullptr);
  // A new BSTR of `byte_count` bytes for the caller to fill; it replaces the
  // held one.
  BSTR AllocateBytes(size_t byte_count);

  BSTR Get() const { return bstr_; }
  // Gives up the held BSTR without freeing it.
  [[nodiscard]] BSTR Release() { return std::exchange(bstr_, nullptr); }

 private:
  BSTR bstr_ = nullptr;
};

// A copy of `text` (an empty view gives an empty BSTR, not null).
OwnedBstr AllocBstrFromWide(std::wstring_view text);
// Frees the held BSTR and leaves the holder empty.
void FreeBstr(OwnedBstr& holder);
// Gives up the held BSTR, for a COM out-parameter.
[[nodiscard]] BSTR ReleaseBstr(OwnedBstr& holder);

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_BSTR_H_
