/*
 * Finds the headers and the debug identifier of an image by following relative virtual addresses
 * from its base. GetDebugId starts from GetNtHeaders, goes through the debug directory and stops
 * at the first CodeView record with the right signature. Addresses are used as loaded, so a raw
 * file read into memory does not fit.
 */
#include "base/win/pe_image.h"

#include <cstring>

namespace base::win {

namespace {

constexpr DWORD kRsdsSignature = 0x53445352;  // "RSDS"
// The signature, the GUID and the age precede the PDB path.
constexpr DWORD kPdbPathOffset = 24;
// The debug directory's entry ends 168 bytes into the optional header.
constexpr WORD kMinimumOptionalHeaderSize = 168;

}  // namespace

IMAGE_NT_HEADERS* PeImage::GetNtHeaders() const {
  const auto* dos_header = reinterpret_cast<const IMAGE_DOS_HEADER*>(module_);
  return reinterpret_cast<IMAGE_NT_HEADERS*>(
      const_cast<BYTE*>(RvaToAddress(dos_header->e_lfanew)));
}

bool PeImage::GetDebugId(GUID* guid,
                         DWORD* age,
                         const char** pdb_path,
                         size_t* pdb_path_length) const {
  const IMAGE_NT_HEADERS* nt_headers = GetNtHeaders();
  // The debug directory has index 6, so at least 7 directories must be declared and the optional
  // header must reach past that entry before it is read.
  if (nt_headers->OptionalHeader.NumberOfRvaAndSizes <=
          IMAGE_DIRECTORY_ENTRY_DEBUG ||
      nt_headers->FileHeader.SizeOfOptionalHeader <
          kMinimumOptionalHeaderSize) {
    return false;
  }
  const IMAGE_DATA_DIRECTORY& directory =
      nt_headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  const auto* entries = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(
      RvaToAddress(directory.VirtualAddress));
  const size_t count = directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY);
  for (size_t i = 0; i < count; ++i) {
    const IMAGE_DEBUG_DIRECTORY& entry = entries[i];
    // The smallest record accepted has 24 + 4 = 28 bytes.
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW ||
        entry.SizeOfData < kPdbPathOffset + sizeof(DWORD)) {
      continue;
    }
    const BYTE* data = RvaToAddress(entry.AddressOfRawData);
    DWORD signature = 0;
    std::memcpy(&signature, data, sizeof(signature));
    if (signature != kRsdsSignature)
      continue;
    // Each output may be null; none is written unless a record matches.
    if (guid)
      std::memcpy(guid, data + 4, sizeof(GUID));
    if (age)
      std::memcpy(age, data + 20, sizeof(DWORD));
    const char* path = reinterpret_cast<const char*>(data + kPdbPathOffset);
    // A record of 32 bytes leaves 32 - 24 = 8 for the path, which bounds the search for its
    // terminator.
    const size_t room = entry.SizeOfData - kPdbPathOffset;
    if (pdb_path)
      *pdb_path = path;
    if (pdb_path_length)
      *pdb_path_length = ::strnlen(path, room);
    return true;
  }
  return false;
}

}  // namespace base::win
