// Reading the headers of a PE image mapped in memory: its NT headers and the
// CodeView debug identifier (GUID, age and PDB path) that symbol servers
// index it by.
#ifndef BASE_WIN_PE_IMAGE_H_
#define BASE_WIN_PE_IMAGE_H_

#include <windows.h>

#include <cstddef>

namespace base::win {

class PeImage {
 public:
  // `module` is the base address of an image mapped by the loader.
  explicit PeImage(HMODULE module) : module_(module) {}
  explicit PeImage(const void* module)
      : module_(static_cast<HMODULE>(const_cast<void*>(module))) {}

  HMODULE module() const { return module_; }
  IMAGE_NT_HEADERS* GetNtHeaders() const;

  // The first CodeView "RSDS" record of the debug directory; false when the
  // image has none. `pdb_path` points into the image and is not
  // NUL-terminated beyond `pdb_path_length`.
  bool GetDebugId(GUID* guid,
                  DWORD* age,
                  const char** pdb_path,
                  size_t* pdb_path_length) const;

 private:
  const BYTE* RvaToAddress(DWORD rva) const {
    return reinterpret_cast<const BYTE*>(module_) + rva;
  }

  HMODULE module_;
};

}  // namespace base::win

#endif  // BASE_WIN_PE_IMAGE_H_
