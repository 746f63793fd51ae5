/*
 * Tests PeImage on a hand-built image whose debug records each test chooses, and on the running
 * program. FakeImage writes the headers once, AddDebugEntry then grows the debug directory entry
 * by entry, and Rsds makes the bytes of a CodeView record. GetDebugId is called on the result to
 * see which record it picks and how it bounds the path.
 */
#include "base/win/pe_image.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace base::win {
namespace {

constexpr GUID kGuid = {0x11223344,
                        0x5566,
                        0x7788,
                        {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};

// A PE32+ image laid out as the loader maps it: headers, a debug directory at
// 0x400 and its records' data at 0x600.
class FakeImage {
 public:
  static constexpr DWORD kDebugDirectory = 0x400;
  static constexpr DWORD kDebugData = 0x600;

  // The buffer starts zeroed, so the debug directory has size 0 and no entries until AddDebugEntry
  // is called.
  FakeImage() : bytes_(0x1000, 0) {
    auto* dos = At<IMAGE_DOS_HEADER>(0);
    dos->e_magic = IMAGE_DOS_SIGNATURE;
    dos->e_lfanew = 0x80;
    auto* nt = At<IMAGE_NT_HEADERS64>(0x80);
    nt->Signature = IMAGE_NT_SIGNATURE;
    nt->FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
    nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
    nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    // Declares all 16 directories, which puts the debug directory within the count that GetDebugId
    // checks.
    nt->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  }

  IMAGE_NT_HEADERS64* nt() { return At<IMAGE_NT_HEADERS64>(0x80); }

  // Appends a debug record of `type` whose data is `data`.
  void AddDebugEntry(DWORD type, const std::vector<BYTE>& data) {
    auto& directory =
        nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    // The directory's size doubles as the entry counter: the next free index is the size divided
    // by the size of one entry.
    const DWORD index = directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY);
    auto* entry = At<IMAGE_DEBUG_DIRECTORY>(
        kDebugDirectory + index * sizeof(IMAGE_DEBUG_DIRECTORY));
    entry->Type = type;
    entry->SizeOfData = static_cast<DWORD>(data.size());
    entry->AddressOfRawData = kDebugData + data_used_;
    std::memcpy(bytes_.data() + entry->AddressOfRawData, data.data(),
                data.size());
    // Rounds up to a multiple of 8 so that the next record starts aligned: 43 bytes take (43 + 7)
    // & ~7 = 48.
    data_used_ += static_cast<DWORD>((data.size() + 7) & ~size_t{7});
    directory.VirtualAddress = kDebugDirectory;
    directory.Size += sizeof(IMAGE_DEBUG_DIRECTORY);
  }

  // The PeImage only points into `bytes_`, so it and any path it returns are valid only while this
  // object lives.
  PeImage image() const { return PeImage(bytes_.data()); }

 private:
  template <typename T>
  T* At(size_t offset) {
    return reinterpret_cast<T*>(bytes_.data() + offset);
  }

  std::vector<BYTE> bytes_;
  DWORD data_used_ = 0;
};

// Lays out the signature at 0, the GUID at 4, the age at 20 and the path at 24, the offsets
// GetDebugId reads. `terminate` decides whether a NUL follows the path.
std::vector<BYTE> Rsds(const GUID& guid,
                       DWORD age,
                       std::string_view path,
                       bool terminate) {
  // Sized once: growing the vector by insert trips GCC 12's bounds check at -O3.
  std::vector<BYTE> data(24 + path.size());
  std::memcpy(data.data(), "RSDS", 4);
  std::memcpy(data.data() + 4, &guid, sizeof(guid));
  std::memcpy(data.data() + 20, &age, sizeof(age));
  std::copy(path.begin(), path.end(), data.begin() + 24);
  if (terminate)
    data.push_back(0);
  return data;
}

TEST(PeImageTest, ReadsTheFirstCodeViewRecord) {
  FakeImage fake;
  // An entry of another type comes first, so the search has to go past it; the third entry must
  // lose to the second.
  fake.AddDebugEntry(IMAGE_DEBUG_TYPE_MISC, std::vector<BYTE>(40, 1));
  fake.AddDebugEntry(IMAGE_DEBUG_TYPE_CODEVIEW,
                     Rsds(kGuid, 7, "c:\\out\\updater.pdb", true));
  fake.AddDebugEntry(IMAGE_DEBUG_TYPE_CODEVIEW,
                     Rsds(GUID{}, 9, "second.pdb", true));
  GUID guid = {};
  DWORD age = 0;
  const char* path = nullptr;
  size_t length = 0;
  ASSERT_TRUE(fake.image().GetDebugId(&guid, &age, &path, &length));
  EXPECT_TRUE(::IsEqualGUID(guid, kGuid));
  EXPECT_EQ(age, 7u);
  EXPECT_EQ(std::string_view(path, length), "c:\\out\\updater.pdb");
}

TEST(PeImageTest, PathWithoutTerminatorEndsWithTheRecord) {
  FakeImage fake;
  // The record has 24 + 7 = 31 bytes, so the path has room for exactly its 7 characters.
  fake.AddDebugEntry(IMAGE_DEBUG_TYPE_CODEVIEW,
                     Rsds(kGuid, 1, "abc.pdb", false));
  const char* path = nullptr;
  size_t length = 0;
  ASSERT_TRUE(fake.image().GetDebugId(nullptr, nullptr, &path, &length));
  EXPECT_EQ(std::string_view(path, length), "abc.pdb");
}

TEST(PeImageTest, RecordsThatDoNotQualifyAreSkipped) {
  FakeImage fake;
  std::vector<BYTE> nb10 = Rsds(kGuid, 1, "old.pdb", true);
  // Only the signature changes; the type and size still qualify, so the signature check alone
  // rejects this record.
  std::memcpy(nb10.data(), "NB10", 4);
  fake.AddDebugEntry(IMAGE_DEBUG_TYPE_CODEVIEW, nb10);
  // Too short to hold a signature, a GUID and an age.
  std::vector<BYTE> short_record = Rsds(kGuid, 1, "", false);
  // One byte below the 28 that GetDebugId requires.
  short_record.resize(27);
  fake.AddDebugEntry(IMAGE_DEBUG_TYPE_CODEVIEW, short_record);
  EXPECT_FALSE(fake.image().GetDebugId(nullptr, nullptr, nullptr, nullptr));
  // The smallest record that qualifies: 28 bytes with an empty path.
  fake.AddDebugEntry(IMAGE_DEBUG_TYPE_CODEVIEW,
                     Rsds(kGuid, 3, std::string_view("\0\0\0\0", 4), false));
  DWORD age = 0;
  // A value that is not 0 shows that the length is really written.
  size_t length = 99;
  EXPECT_TRUE(fake.image().GetDebugId(nullptr, &age, nullptr, &length));
  EXPECT_EQ(age, 3u);
  EXPECT_EQ(length, 0u);
}

TEST(PeImageTest, ImageWithoutDebugDirectoryRoomHasNoId) {
  FakeImage fake;
  fake.AddDebugEntry(IMAGE_DEBUG_TYPE_CODEVIEW, Rsds(kGuid, 1, "a.pdb", true));
  // Six directories cover the indexes 0 to 5, and the debug directory is index 6.
  fake.nt()->OptionalHeader.NumberOfRvaAndSizes = 6;
  EXPECT_FALSE(fake.image().GetDebugId(nullptr, nullptr, nullptr, nullptr));
  fake.nt()->OptionalHeader.NumberOfRvaAndSizes = 7;
  // The debug entry ends at byte 168, so 167 cuts it short by one and 168 just holds it.
  fake.nt()->FileHeader.SizeOfOptionalHeader = 167;
  EXPECT_FALSE(fake.image().GetDebugId(nullptr, nullptr, nullptr, nullptr));
  fake.nt()->FileHeader.SizeOfOptionalHeader = 168;
  EXPECT_TRUE(fake.image().GetDebugId(nullptr, nullptr, nullptr, nullptr));
}

TEST(PeImageTest, NtHeadersOfTheRunningProgram) {
  const PeImage image(::GetModuleHandleW(nullptr));
  const IMAGE_NT_HEADERS* nt = image.GetNtHeaders();
  EXPECT_EQ(nt->Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
  // Holds only when the test itself is built for x64.
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
}

}  // namespace
}  // namespace base::win
