// minizip over the Win32 file API: reads a zip made by Debian's zip, and
// writes one of its own.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "build/deps_smoke/fixtures.h"
#include "gtest/gtest.h"
#include "minizip/ioapi.h"  // Before iowin32.h, which does not include it.
#include "minizip/iowin32.h"
#include "minizip/unzip.h"
#include "minizip/zip.h"

namespace {

// A file of the test's own in the temporary folder, removed at the end.
class TempFile {
 public:
  // With 0 as its number, GetTempFileNameW also creates the empty file, which reserves the name.
  // If either call fails, path_ stays empty and the destructor deletes nothing.
  TempFile() {
    wchar_t dir[MAX_PATH];
    wchar_t path[MAX_PATH];
    if (GetTempPathW(MAX_PATH, dir) && GetTempFileNameW(dir, L"dsm", 0, path))
      path_ = path;
  }
  ~TempFile() {
    if (!path_.empty())
      DeleteFileW(path_.c_str());
  }
  const std::wstring& path() const { return path_; }

  // Replaces the empty file made by the constructor. With an empty path_ the open fails and the
  // result is false. The handle allows no sharing, so it has to be closed before minizip opens the
  // same path.
  bool Write(std::string_view bytes) const {
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                  &written, nullptr) &&
        written == bytes.size();
    CloseHandle(file);
    return ok;
  }

 private:
  std::wstring path_;
};

// The W variant takes the file name as wide characters. minizip passes the name through as an
// untyped pointer, so callers must give it a wchar_t path, as path.c_str() does here.
zlib_filefunc64_def Win32Files() {
  zlib_filefunc64_def funcs;
  fill_win32_filefunc64W(&funcs);
  return funcs;
}

// The names of the archive's entries, and the text of the entry `wanted`.
bool ReadZip(const std::wstring& path,
             const std::string& wanted,
             std::vector<std::string>* names,
             std::string* text) {
  zlib_filefunc64_def funcs = Win32Files();
  unzFile zip = unzOpen2_64(path.c_str(), &funcs);
  if (!zip)
    return false;
  bool ok = true;
  // Walks the entries in central directory order, which is the order `names` ends up in. Any step
  // that fails clears `ok` and leaves the loop, so that unzClose still runs.
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK && ok;
       rc = unzGoToNextFile(zip)) {
    char name[256];
    unz_file_info64 info;
    ok = unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0,
                                 nullptr, 0) == UNZ_OK;
    if (!ok)
      break;
    names->push_back(name);
    if (name != wanted)
      continue;
    ok = unzOpenCurrentFile(zip) == UNZ_OK;
    if (!ok)
      break;
    // Sized from the entry's recorded length, so one read call can take the whole text.
    std::string data(info.uncompressed_size, '\0');
    const int read = unzReadCurrentFile(zip, data.data(),
                                        static_cast<unsigned>(data.size()));
    // A read error comes back negative and so fails the same comparison as a short read. The
    // length is compared first because minizip verifies the CRC on closing only once the entry has
    // been read to its end.
    ok = read == static_cast<int>(data.size()) &&
         unzCloseCurrentFile(zip) == UNZ_OK;  // Checks the CRC.
    *text = data;
  }
  unzClose(zip);
  // True means that the archive could be walked, not that `wanted` was in it: without a match,
  // `*text` keeps what the caller had in it.
  return ok;
}

TEST(MinizipTest, ReadsAZipMadeByZip) {
  TempFile file;
  ASSERT_TRUE(file.Write(deps_smoke::Fixture("hello.zip")));
  std::vector<std::string> names;
  std::string text;
  ASSERT_TRUE(ReadZip(file.path(), "docs/readme.txt", &names, &text));
  EXPECT_EQ(names, (std::vector<std::string>{"hello.txt", "docs/",
                                             "docs/readme.txt"}));
  EXPECT_EQ(text, deps_smoke::Fixture("readme.txt"));
}

TEST(MinizipTest, WritesAZipItReadsBack) {
  TempFile file;
  // An empty path means that the temporary file could not be made.
  ASSERT_FALSE(file.path().empty());
  zlib_filefunc64_def funcs = Win32Files();
  zipFile zip =
      zipOpen2_64(file.path().c_str(), APPEND_STATUS_CREATE, nullptr, &funcs);
  ASSERT_NE(zip, nullptr);
  const std::string_view text = deps_smoke::Fixture("numbered.txt");
  ASSERT_EQ(
      zipOpenNewFileInZip64(zip, "numbered.txt", nullptr, nullptr, 0, nullptr,
                            0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
      ZIP_OK);
  ASSERT_EQ(
      zipWriteInFileInZip(zip, text.data(), static_cast<unsigned>(text.size())),
      ZIP_OK);
  // Finishes the first entry, so the refused open below is tried with no entry in progress.
  ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  // A name longer than the format's 16-bit length field is refused.
  const std::string long_name(70000, 'n');
  // 70000 is above the 65535 that 16 bits can hold. The refusal must also leave the archive
  // usable: the checks after closing expect just the first entry in it.
  EXPECT_EQ(zipOpenNewFileInZip64(zip, long_name.c_str(), nullptr, nullptr, 0,
                                  nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, 0),
            ZIP_PARAMERROR);
  // Writes the central directory, without which ReadZip could not open the file.
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);

  std::vector<std::string> names;
  std::string read_back;
  ASSERT_TRUE(ReadZip(file.path(), "numbered.txt", &names, &read_back));
  EXPECT_EQ(names, std::vector<std::string>{"numbered.txt"});
  EXPECT_EQ(read_back, text);
}

}  // namespace
