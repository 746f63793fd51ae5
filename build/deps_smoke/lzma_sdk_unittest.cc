// The LZMA SDK: the xz decoder on a file made by xz, and the 7z reader on
// archives made by 7-Zip, one of them through the BCJ2 filter.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "build/deps_smoke/fixtures.h"
#include "gtest/gtest.h"
#include "lzma_sdk/7z.h"
#include "lzma_sdk/7zAlloc.h"
#include "lzma_sdk/7zCrc.h"
#include "lzma_sdk/Xz.h"
#include "lzma_sdk/XzCrc64.h"

namespace {

// A request for zero bytes gives null, where malloc(0) may give either null or a pointer. The
// unnamed first parameter is the allocator object the SDK passes back; nothing here needs it.
void* Alloc(void*, size_t size) {
  return size ? std::malloc(size) : nullptr;
}
void Free(void*, void* address) {
  std::free(address);
}
ISzAlloc kAlloc = {Alloc, Free};

// Fills the global CRC tables that the decoders look up, so it has to run before the first decode.
// Each test gets here, directly or through Read7z; running it again just writes the same values.
void InitTables() {
  CrcGenerateTable();
  Crc64GenerateTable();
}

TEST(LzmaSdkTest, XzDecoderDecodesXzOutput) {
  InitTables();
  const std::string_view xz = deps_smoke::Fixture("numbered.txt.xz");
  const std::string_view text = deps_smoke::Fixture("numbered.txt");
  ASSERT_FALSE(xz.empty());

  CXzUnpacker unpacker;
  XzUnpacker_Construct(&unpacker, &kAlloc);
  // One byte more than the expected text, so that a decoder producing too much shows up as a
  // longer result instead of being cut off at the right length.
  std::string out(text.size() + 1, '\0');
  // Both sizes go in as the room and input available and come back as the bytes written and
  // consumed, which the checks below rely on.
  SizeT out_size = out.size();
  SizeT in_size = xz.size();
  ECoderStatus status;
  const SRes res =
      XzUnpacker_Code(&unpacker, reinterpret_cast<Byte*>(out.data()), &out_size,
                      reinterpret_cast<const Byte*>(xz.data()), &in_size,
                      CODER_FINISH_END, &status);
  // SZ_OK alone can also mean that the decoder would take more input, so the end of the stream is
  // asked for separately, while the unpacker's state still exists.
  const bool finished = XzUnpacker_IsStreamWasFinished(&unpacker);
  XzUnpacker_Free(&unpacker);
  ASSERT_EQ(res, SZ_OK);
  EXPECT_TRUE(finished);
  EXPECT_EQ(in_size, xz.size());
  out.resize(out_size);
  EXPECT_EQ(out, text);
}

// An ISeekInStream over a buffer.
struct MemoryStream {
  // Has to stay the first member: the SDK hands the callbacks a pointer to this table, and they
  // cast it straight to MemoryStream.
  ISeekInStream vt;
  std::string_view data;
  size_t pos = 0;
};

// Gives what is left when less than `*size` remains: at position 90 of 100 bytes, a request for 32
// yields 10. At the end it yields 0 with SZ_OK, which is how the SDK's streams signal their end.
SRes MemoryRead(void* p, void* buf, size_t* size) {
  auto* s = static_cast<MemoryStream*>(p);
  *size = std::min(*size, s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, *size);
  s->pos += *size;
  return SZ_OK;
}

// `*pos` is an offset on entry and the new absolute position on return: -10 from the end of 100
// bytes gives 90. The end itself is a valid target, but nothing beyond it, which keeps the
// subtraction in MemoryRead from wrapping. A refused seek changes neither position.
SRes MemorySeek(void* p, Int64* pos, ESzSeek origin) {
  auto* s = static_cast<MemoryStream*>(p);
  Int64 base = origin == SZ_SEEK_SET   ? 0
               : origin == SZ_SEEK_CUR ? static_cast<Int64>(s->pos)
                                       : static_cast<Int64>(s->data.size());
  const Int64 target = base + *pos;
  if (target < 0 || target > static_cast<Int64>(s->data.size()))
    return SZ_ERROR_PARAM;
  s->pos = static_cast<size_t>(target);
  *pos = target;
  return SZ_OK;
}

// An opened archive with its entries extracted: name -> contents; folders
// map to "/".
struct Archive {
  std::map<std::string, std::string> entries;
  std::vector<UInt64> methods;  // Coder ids of the first folder.
};

// Each UTF-16 unit from 0x80 up becomes one '?', so a surrogate pair gives two.
std::string Utf16ToAscii(const UInt16* name) {
  std::string out;
  for (; *name; ++name)
    out += *name < 0x80 ? static_cast<char>(*name) : '?';
  return out;
}

// A failure in any step lands in `res`, which stops the loop and still passes through the frees at
// the end. Entries read before the failure stay in `archive`.
SRes Read7z(std::string_view bytes, Archive* archive) {
  InitTables();
  MemoryStream stream;
  stream.vt.Read = MemoryRead;
  stream.vt.Seek = MemorySeek;
  stream.data = bytes;
  CLookToRead look;
  LookToRead_CreateVTable(&look, False);
  look.realStream = &stream.vt;
  LookToRead_Init(&look);

  CSzArEx db;
  SzArEx_Init(&db);
  SRes res = SzArEx_Open(&db, &look.s, &kAlloc, &kAlloc);
  if (res == SZ_OK && db.db.NumFolders > 0) {
    for (UInt32 i = 0; i < db.db.Folders[0].NumCoders; ++i)
      archive->methods.push_back(db.db.Folders[0].Coders[i].MethodID);
  }
  // These three carry the last decoded folder from one SzArEx_Extract call to the next, so files
  // packed together are decoded once. The starting index matches no folder and forces the first
  // decode.
  UInt32 block_index = 0xffffffff;
  Byte* out_buffer = nullptr;
  size_t out_buffer_size = 0;
  for (UInt32 i = 0; res == SZ_OK && i < db.db.NumFiles; ++i) {
    UInt16 name[512];
    // With a null buffer the call only returns the length in UTF-16 units, terminator included, so
    // names of up to 511 units fit.
    if (SzArEx_GetFileNameUtf16(&db, i, nullptr) > 512) {
      res = SZ_ERROR_UNSUPPORTED;
      break;
    }
    SzArEx_GetFileNameUtf16(&db, i, name);
    const std::string key = Utf16ToAscii(name);
    if (db.db.Files[i].IsDir) {
      archive->entries[key].assign(1, '/');
      continue;
    }
    size_t offset = 0;
    size_t size = 0;
    res = SzArEx_Extract(&db, &look.s, i, &block_index, &out_buffer,
                         &out_buffer_size, &offset, &size, &kAlloc, &kAlloc);
    // The buffer holds the whole decoded folder, with this file at `offset`. It is copied out
    // because the next extraction may replace the buffer.
    if (res == SZ_OK) {
      archive->entries[key].assign(
          reinterpret_cast<const char*>(out_buffer) + offset, size);
    }
  }
  // Still null if no file was extracted, which Free passes on to std::free without harm.
  IAlloc_Free(&kAlloc, out_buffer);
  SzArEx_Free(&db, &kAlloc);
  return res;
}

TEST(LzmaSdkTest, SevenZipReaderListsAndExtracts7zArchive) {
  Archive archive;
  ASSERT_EQ(Read7z(deps_smoke::Fixture("files.7z"), &archive), SZ_OK);
  std::map<std::string, std::string> expected = {
      {"docs", "/"},
      {"hello.txt", std::string(deps_smoke::Fixture("hello.txt"))},
      {"numbered.txt", std::string(deps_smoke::Fixture("numbered.txt"))},
  };
  // 7-Zip stores the OS path separator of the machine that made it.
  const std::string readme(deps_smoke::Fixture("readme.txt"));
  if (archive.entries.count("docs\\readme.txt"))
    expected["docs\\readme.txt"] = readme;
  else
    expected["docs/readme.txt"] = readme;
  EXPECT_EQ(archive.entries, expected);
}

TEST(LzmaSdkTest, SevenZipReaderDecodesBcj2) {
  Archive archive;
  ASSERT_EQ(Read7z(deps_smoke::Fixture("bcj2.7z"), &archive), SZ_OK);
  constexpr UInt64 kBcj2 = 0x0303011B;
  // Matching contents alone would not show that the filter had run, so the coder list is checked
  // too.
  EXPECT_NE(std::find(archive.methods.begin(), archive.methods.end(), kBcj2),
            archive.methods.end());
  ASSERT_EQ(archive.entries.size(), 1u);
  EXPECT_EQ(archive.entries["machine_code.bin"],
            deps_smoke::Fixture("machine_code.bin"));
}

TEST(LzmaSdkTest, SevenZipReaderRejectsATruncatedArchive) {
  const std::string_view bytes = deps_smoke::Fixture("files.7z");
  Archive archive;
  // A 7z archive keeps its main header at the end, so the cut reaches the part that SzArEx_Open
  // needs first.
  EXPECT_NE(Read7z(bytes.substr(0, bytes.size() - 40), &archive), SZ_OK);
}

}  // namespace
