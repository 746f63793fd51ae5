/*
 * Checks a ZIP reader and its output writers against prepared archives, log lines and temporary
 * files. Most tests take one path: set an encoding or password if needed, open an archive from a
 * source or handle, step with NextEntry, then pass the current entry to ExtractEntry with a
 * writer. A null entry means the end while ok() holds, and a failure otherwise. A writer is
 * prepared, fed pieces, then given the entry's time or discarded, and the tests read these
 * outcomes from MemoryWriter's flags. The last tests drive the file and path writers directly,
 * without an archive.
 */
#include "third_party/zlib/zembla/zip_reader.h"

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/tick_clock.h"
#include "ferrow/components/secure_keys/key_encryption_manager.h"
#include "ferrow/components/secure_keys/test/test_key_provider.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "third_party/zlib/zembla/test/zip_test_util.h"

namespace zip {
namespace {

using test::MemorySource;
using test::MemoryWriter;
using test::ReadTestData;
using test::TestDataPath;
using ::testing::HasSubstr;

// 2021-03-04 05:06:08 UTC, the time of every fixture entry.
base::Time FixtureTime() {
  // The third value, 0, fills the weekday slot, so the day is the fourth value, 4. The even second
  // matters because DOS times count in steps of two seconds.
  base::Time time;
  EXPECT_TRUE(base::Time::FromUTCExploded({2021, 3, 0, 4, 5, 6, 8, 0}, &time));
  return time;
}

// Looks for `text` anywhere in a captured line, so tests can leave out parts that vary, such as a
// handle value or a path.
bool Logged(const base::test::ScopedLogCapture& capture,
            const std::string& text) {
  for (const auto& line : capture.lines) {
    if (line.second.find(text) != std::string::npos)
      return true;
  }
  return false;
}

// A clock that moves by `step` at each read.
class SteppingClock : public base::TickClock {
 public:
  explicit SteppingClock(base::TimeDelta step) : step_(step) {}
  // The clock moves before it answers, so the first read gives 100 s plus one step. With a zero
  // step time stands still, which lets a test hold the reader inside one second.
  base::TimeTicks NowTicks() const override {
    now_ += step_;
    return now_;
  }

 private:
  base::TimeDelta step_;
  // Mutable because NowTicks is const in the interface yet has to advance the time. The start at
  // 100 s keeps readings away from zero ticks even when the step is zero.
  mutable base::TimeTicks now_ = base::TimeTicks() + base::Seconds(100);
};

// One input name and the three results SanitizePath must give for it.
struct SanitizeCase {
  std::u16string name;
  std::wstring path;
  bool is_directory;
  bool is_unsafe;
};

// A trailing slash alone decides is_directory. Parent, current and root parts become the plain
// words UP, DOT and ROOT, runs of slashes collapse, and each forbidden character, backslash
// included, becomes one U+FFFD. A dot name is unsafe only as the final part: "a/.." is flagged,
// while "a/../b" and "a/../" are merely renamed. A device name is flagged in a middle part too, as
// "aux/x.txt" shows, and its path is still filled in.
TEST(ZipReaderTest, SanitizePathMakesNamesSafeToJoin) {
  const SanitizeCase cases[] = {
      {u"a.txt", L"a.txt", false, false},
      {u"dir/a.txt", L"dir/a.txt", false, false},
      {u"dir/", L"dir/", true, false},
      {u"../evil.txt", L"UP/evil.txt", false, false},
      {u"a/../b", L"a/UP/b", false, false},
      {u"a/..", L"a/UP", false, true},
      {u"a/.", L"a/DOT", false, true},
      {u"a/../", L"a/UP/", true, false},
      {u"..", L"UP", false, true},
      {u"", L"", false, true},
      {u"/", L"ROOT/", true, false},
      {u"/etc/x", L"ROOT/etc/x", false, false},
      {u"a//b///c", L"a/b/c", false, false},
      {u"C:\\x.txt", L"C\uFFFD\uFFFDx.txt", false, false},
      {u"a<b>c|d?e*f\"g", L"a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFDf\uFFFDg", false,
       false},
      {u"tab\there\x01", L"tab\uFFFDhere\uFFFD", false, false},
      // Windows drops trailing dots and spaces, so these reach the parent
      // or the current directory.
      {u".. /evil.txt", L"UP/evil.txt", false, false},
      {u"a/.. ", L"a/UP", false, true},
      {u"a/...", L"a/UP", false, true},
      {u"a/. .", L"a/DOT", false, true},
      {u"a/ ", L"a/DOT", false, true},
      {u"a/.. ./b", L"a/UP/b", false, false},
      {u"a/ ..", L"a/UP", false, true},
      // Device names are unsafe wherever they stand, in any case, with an
      // extension or trailing spaces.
      {u"CON", L"CON", false, true},
      {u"con.txt", L"con.txt", false, true},
      {u"dir/NUL.tar.gz", L"dir/NUL.tar.gz", false, true},
      {u"aux/x.txt", L"aux/x.txt", false, true},
      {u"PRN/", L"PRN/", true, true},
      {u"COM1", L"COM1", false, true},
      {u"lpt9.log", L"lpt9.log", false, true},
      {u"COM\u00b9", L"COM\u00b9", false, true},
      {u"CONOUT$", L"CONOUT$", false, true},
      {u"con .txt", L"con .txt", false, true},
      {u"LPT\u00b3.txt", L"LPT\u00b3.txt", false, true},
      // A colon ends a device name as a dot does.
      {u"CON:", L"CON\uFFFD", false, true},
      {u"nul:x", L"nul\uFFFDx", false, true},
      // Names that only look like devices.
      {u"CONSOLE", L"CONSOLE", false, false},
      {u"COM10", L"COM10", false, false},
      {u"xCON", L"xCON", false, false},
      {u" CON", L" CON", false, false},
      {u"a..b", L"a..b", false, false},
      {u"...x", L"...x", false, false},
  };
  for (const SanitizeCase& c : cases) {
    SCOPED_TRACE(base::ConvertUTF16ToUTF8(c.name));
    // The outputs start with a wrong path and the opposite of both expected flags, so a result
    // that SanitizePath forgets to set fails the case.
    base::FilePath path(L"sentinel");
    bool is_directory = !c.is_directory;
    bool is_unsafe = !c.is_unsafe;
    ZipReader::SanitizePath(c.name, &path, &is_directory, &is_unsafe);
    EXPECT_EQ(c.path, path.value());
    EXPECT_EQ(c.is_directory, is_directory);
    EXPECT_EQ(c.is_unsafe, is_unsafe);
  }
}

// A status without a listed name becomes "UNZ" followed by its number, sign included: -3 gives
// "UNZ-3" and 7 gives "UNZ7". The wrong password test below relies on this form.
TEST(ZipReaderTest, UnzipErrorTextNamesTheStatus) {
  const std::pair<int, const char*> cases[] = {
      {-100, "UNZ_END_OF_LIST_OF_FILE"},
      {-1, "UNZ_ERRNO"},
      {-102, "UNZ_PARAMERROR"},
      {-103, "UNZ_BADZIPFILE"},
      {-104, "UNZ_INTERNALERROR"},
      {-105, "UNZ_CRCERROR"},
      {-3, "UNZ-3"},
      {7, "UNZ7"},
  };
  for (const auto& [status, text] : cases)
    EXPECT_EQ(text, UnzipErrorText(status));
}

TEST(ZipReaderTest, ConvertToUtf16DecodesNamedCodePages) {
  std::u16string out;
  // Six bytes decode to three characters, two bytes each, and the ASCII extension passes through
  // unchanged.
  ASSERT_TRUE(
      ConvertToUtf16("\x93\xfa\x96\x7b\x8c\xea.txt", "Shift_JIS", &out));
  EXPECT_EQ(u"\u65e5\u672c\u8a9e.txt", out);
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, \xe1 and the letter e would be read as one escape.
  ASSERT_TRUE(
      ConvertToUtf16("gr\x81\xe1"
                     "e",
                     "IBM437", &out));
  EXPECT_EQ(u"gr\u00fc\u00dfe", out);
  ASSERT_TRUE(ConvertToUtf16("\x8f\xe0\xae\xe7\xe2\xa8", "IBM866", &out));
  EXPECT_EQ(u"\u041f\u0440\u043e\u0447\u0442\u0438", out);
  // Bytes that do not map are replaced, not refused.
  ASSERT_TRUE(
      ConvertToUtf16("a\xff\xfe"
                     "b",
                     "UTF-8", &out));
  // Each bad byte gets its own U+FFFD, and the letters on both sides survive.
  EXPECT_EQ(u"a\uFFFD\uFFFDb", out);
  // A long name takes the heap buffer.
  const std::string long_name(5000, 'x');
  ASSERT_TRUE(ConvertToUtf16(long_name, "UTF-8", &out));
  EXPECT_EQ(std::u16string(5000, u'x'), out);

  // An unknown code page must clear the output as well as return false, so an earlier name cannot
  // be taken for the result.
  out = u"sentinel";
  EXPECT_FALSE(ConvertToUtf16("abc", "no-such-code-page", &out));
  EXPECT_TRUE(out.empty());
}

// raw_name holds the bytes as stored in the archive, path the decoded and sanitized form. The size
// is the one after decompression.
struct ExpectedEntry {
  const char* raw_name;
  std::wstring path;
  int64_t size;
  bool is_directory;
};

// Kept in archive order, because ExpectInfoZipEntries compares the rows in step with NextEntry.
// The progress tests also depend on big.bin being followed by the 13-byte entry, and on both of
// these sizes.
const ExpectedEntry kInfoZipEntries[] = {
    {"hello.txt", L"hello.txt", 12, false},
    {"docs/", L"docs/", 0, true},
    {"docs/readme.txt", L"docs/readme.txt", 4668, false},
    {"empty/", L"empty/", 0, true},
    {"big.bin", L"big.bin", 20480, false},
    {"gr\xc3\xbc\xc3\x9f"
     "e.txt",
     L"gr\u00fc\u00dfe.txt", 13, false},
};

// An ASSERT in this helper ends only the helper, not the test that called it. Callers should
// therefore do no more than cleanup or independent checks afterwards.
void ExpectInfoZipEntries(ZipReader& reader) {
  EXPECT_EQ(std::size(kInfoZipEntries), reader.entry_count());
  for (const ExpectedEntry& expected : kInfoZipEntries) {
    SCOPED_TRACE(expected.raw_name);
    const ZipEntryInfo* entry = reader.NextEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(expected.raw_name, entry->raw_name);
    EXPECT_EQ(expected.path, entry->path.value());
    EXPECT_EQ(expected.size, entry->original_size);
    EXPECT_EQ(expected.is_directory, entry->is_directory);
    EXPECT_FALSE(entry->is_unsafe);
    EXPECT_FALSE(entry->is_encrypted);
    EXPECT_EQ(FixtureTime(), entry->last_modified);
    // Directories have no contents to compare, so only their metadata is checked. Files are
    // compared with the original of the same name under tree/.
    if (!entry->is_directory) {
      MemoryWriter writer;
      ASSERT_TRUE(reader.ExtractEntry(&writer));
      EXPECT_EQ(ReadTestData(std::string("tree/") + expected.raw_name),
                writer.data);
      // Success means the writer got the entry's time and was not discarded; the failure tests
      // below expect the reverse.
      EXPECT_TRUE(writer.times_set);
      EXPECT_EQ(FixtureTime(), writer.last_modified);
      EXPECT_FALSE(writer.discarded);
    }
  }
  EXPECT_FALSE(reader.NextEntry());
  EXPECT_TRUE(reader.ok());
  // The end stays the end.
  EXPECT_FALSE(reader.NextEntry());
  EXPECT_TRUE(reader.ok());
}

TEST(ZipReaderTest, ReadsInfoZipArchiveFromAHandle) {
  base::File file(TestDataPath("info_zip.zip"),
                  base::File::kOpenExisting | base::File::kRead);
  ASSERT_TRUE(file.IsValid());
  ZipReader reader;
  // The handle is only lent to the reader: `file` still owns it and closes it at the end of the
  // test.
  ASSERT_TRUE(reader.OpenFromHandle(file.GetHandle()));
  ExpectInfoZipEntries(reader);
  reader.Close();
  // The caller's handle stays open.
  EXPECT_EQ(0, file.Seek(base::File::kFromBegin, 0));
  char byte = 0;
  EXPECT_EQ(1, file.ReadAtCurrentPos(&byte, 1));
  EXPECT_EQ('P', byte);
}

TEST(ZipReaderTest, ReadsInfoZipArchivesFromASource) {
  // Both archives must give exactly the same entries, so one table serves for the two of them.
  for (const char* fixture : {"info_zip.zip", "zip64.zip"}) {
    SCOPED_TRACE(fixture);
    // The reader is handed the address of the source. Declaring the source first means it is
    // destroyed last, and the same order is kept in the other tests.
    MemorySource source(ReadTestData(fixture));
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromSource(&source));
    ExpectInfoZipEntries(reader);
  }
}

// Zero entries is a valid archive: it opens, and the first NextEntry is already a normal end.
TEST(ZipReaderTest, ReadsAnArchiveWithoutEntries) {
  MemorySource source(ReadTestData("empty.zip"));
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromSource(&source));
  EXPECT_EQ(0u, reader.entry_count());
  EXPECT_FALSE(reader.NextEntry());
  EXPECT_TRUE(reader.ok());
}

TEST(ZipReaderTest, RefusesWhatIsNotAnArchive) {
  base::test::ScopedLogCapture capture;
  MemorySource source(ReadTestData("text.txt"));
  ZipReader reader;
  EXPECT_FALSE(reader.OpenFromSource(&source));
  EXPECT_FALSE(reader.ok());
  // After a failed open NextEntry returns null instead of failing harder, and the same reader
  // object may be given another archive, as the next steps do.
  EXPECT_FALSE(reader.NextEntry());

  base::File file(TestDataPath("text.txt"),
                  base::File::kOpenExisting | base::File::kRead);
  ASSERT_TRUE(file.IsValid());
  EXPECT_FALSE(reader.OpenFromHandle(file.GetHandle()));
  EXPECT_TRUE(Logged(capture, "Cannot open ZIP from file handle "));

  // Without this the line logged for text.txt would satisfy the next check as well, even if the
  // invalid handle logged nothing.
  capture.lines.clear();
  EXPECT_FALSE(reader.OpenFromHandle(INVALID_HANDLE_VALUE));
  EXPECT_TRUE(Logged(capture, "Cannot open ZIP from file handle "));
}

struct UnicodeCase {
  const char* encoding;
  std::string raw_name;
  std::wstring path;
  bool is_unsafe;
};

// A field with a wrong checksum or with version 2 is ignored and the entry keeps its stored name.
// When the field is used, raw_name, path and is_unsafe all follow the UTF-8 name.
TEST(ZipReaderTest, UnicodePathFieldNamesTheEntryWhenItsChecksumMatches) {
  const UnicodeCase entries[] = {
      {"", "caf\xc3\xa9.txt", L"caf\u00e9.txt", false},
      {"", "mismatch.txt", L"mismatch.txt", false},
      {"", "version2.txt", L"version2.txt", false},
      // The stored name is safe, the UTF-8 one is not: unsafe.
      {"", "x/..", L"x/UP", true},
  };
  // The results must be the same for each encoding: the name from the field is UTF-8 whatever
  // SetEncoding chose, and the two fallback names are plain ASCII.
  for (const char* encoding : {"", "Shift_JIS", "IBM437", "IBM866"}) {
    SCOPED_TRACE(encoding);
    MemorySource source(ReadTestData("unicode_path.zip"));
    ZipReader reader;
    reader.SetEncoding(encoding);
    ASSERT_TRUE(reader.OpenFromSource(&source));
    for (const UnicodeCase& expected : entries) {
      const ZipEntryInfo* entry = reader.NextEntry();
      ASSERT_TRUE(entry);
      EXPECT_EQ(expected.raw_name, entry->raw_name);
      EXPECT_EQ(expected.path, entry->path.value());
      EXPECT_EQ(expected.is_unsafe, entry->is_unsafe);
    }
    EXPECT_FALSE(reader.NextEntry());
    EXPECT_TRUE(reader.ok());
  }
}

// A truncated field is treated more strictly than a mismatched one: NextEntry fails instead of
// falling back to the stored name.
TEST(ZipReaderTest, ShortUnicodePathFieldMakesTheEntryUnreadable) {
  base::test::ScopedLogCapture capture;
  MemorySource source(ReadTestData("unicode_short.zip"));
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromSource(&source));
  EXPECT_FALSE(reader.NextEntry());
  EXPECT_FALSE(reader.ok());
  EXPECT_TRUE(Logged(capture, "Cannot get entry from ZIP: UNZ_ERRNO"));
}

TEST(ZipReaderTest, DecodesNamesFromTheChosenCodePage) {
  {
    MemorySource source(ReadTestData("shift_jis.zip"));
    ZipReader reader;
    reader.SetEncoding("Shift_JIS");
    ASSERT_TRUE(reader.OpenFromSource(&source));
    const ZipEntryInfo* entry = reader.NextEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(L"\u65e5\u672c\u8a9e.txt", entry->path.value());
    // Decoding affects only path. raw_name keeps the archive's own bytes.
    EXPECT_EQ("\x93\xfa\x96\x7b\x8c\xea.txt", entry->raw_name);
  }
  {
    // Read as UTF-8, the same bytes give replacement characters, and the
    // invalid name of the second entry too; neither fails.
    MemorySource source(ReadTestData("shift_jis.zip"));
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromSource(&source));
    const ZipEntryInfo* entry = reader.NextEntry();
    ASSERT_TRUE(entry);
    // Only the presence of a replacement character is checked here; the second entry below pins
    // down the exact result.
    EXPECT_NE(std::wstring::npos, entry->path.value().find(L'\uFFFD'));
    entry = reader.NextEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(L"bad\uFFFD\uFFFD.txt", entry->path.value());
    // Replacement characters alone do not make a name unsafe, just as in the SanitizePath cases.
    EXPECT_FALSE(entry->is_unsafe);
  }
}

// SetEncoding and the open both accept an unknown code page. It is noticed only when the first
// name has to be converted, so the error comes from NextEntry.
TEST(ZipReaderTest, UnknownCodePageFailsTheEntry) {
  base::test::ScopedLogCapture capture;
  MemorySource source(ReadTestData("info_zip.zip"));
  ZipReader reader;
  reader.SetEncoding("no-such-code-page");
  ASSERT_TRUE(reader.OpenFromSource(&source));
  EXPECT_FALSE(reader.NextEntry());
  EXPECT_FALSE(reader.ok());
  EXPECT_TRUE(
      Logged(capture, "Cannot convert path from encoding no-such-code-page"));
}

// The damage stays with its entry: after.txt still extracts, and ok() remains true because a
// failed extraction is not a failed walk.
TEST(ZipReaderTest, ChecksumMismatchDiscardsTheEntry) {
  base::test::ScopedLogCapture capture;
  MemorySource source(ReadTestData("bad_crc.zip"));
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromSource(&source));
  const char* const names[] = {"ok.txt", "bad.txt", "after.txt"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(reader.NextEntry());
    MemoryWriter writer;
    // One flag drives all three checks, since a bad entry must return false, be discarded and
    // receive no time, while a good one must do the opposite of each.
    const bool bad = std::string(name) == "bad.txt";
    EXPECT_EQ(!bad, reader.ExtractEntry(&writer));
    EXPECT_EQ(bad, writer.discarded);
    EXPECT_EQ(!bad, writer.times_set);
  }
  EXPECT_TRUE(
      Logged(capture, "Cannot extract file 'bad.txt' from ZIP: UNZ_CRCERROR"));
  EXPECT_FALSE(reader.NextEntry());
  EXPECT_TRUE(reader.ok());
}

// Data that ends before the recorded size passed minizip's own check, which
// looks at the CRC-32 only once the recorded size was reached.
TEST(ZipReaderTest, DataShorterThanItsRecordedSizeDiscardsTheEntry) {
  base::test::ScopedLogCapture capture;
  MemorySource source(ReadTestData("short_data.zip"));
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromSource(&source));
  const struct {
    const char* name;
    bool complete;
  } entries[] = {{"ok.txt", true},
                 {"short_deflate.txt", false},
                 {"short_stored.txt", false},
                 {"after.txt", true}};
  // The deflated and the stored entry must fail alike, with UNZ_BADZIPFILE and not a checksum
  // error, and after.txt shows that the reader can move on from both.
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    const ZipEntryInfo* entry = reader.NextEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(e.name, entry->raw_name);
    MemoryWriter writer;
    EXPECT_EQ(e.complete, reader.ExtractEntry(&writer));
    EXPECT_EQ(!e.complete, writer.discarded);
    EXPECT_EQ(e.complete, writer.times_set);
  }
  EXPECT_TRUE(Logged(capture,
                     "Cannot extract file 'short_deflate.txt' from ZIP: "
                     "UNZ_BADZIPFILE"));
  EXPECT_TRUE(Logged(capture,
                     "Cannot extract file 'short_stored.txt' from ZIP: "
                     "UNZ_BADZIPFILE"));
  EXPECT_FALSE(reader.NextEntry());
  EXPECT_TRUE(reader.ok());
}

// The bytes of the chunk_sizes.zip fixture's entries.
std::string ChunkPattern(size_t size) {
  // Each call starts from the same seed, so a shorter pattern is a prefix of a longer one, and
  // size 0 gives an empty string.
  std::string out(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    // The product wraps at 32 bits, which is defined for unsigned values and leaves the low 31
    // bits, the ones kept, correct. From 12345 the first step gives 1406932606.
    x = (x * 1103515245u + 12345u) & 0x7fffffffu;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very short
    // cycles. 1406932606 >> 16 is 21468, whose low byte, and so the first byte of the pattern, is
    // 220.
    out[i] = static_cast<char>((x >> 16) & 0xff);
  }
  return out;
}

// The reader reads stored data 64 KiB and hands out 8 KiB at a time, with
// buffers and a decoder it keeps across entries: every size around those
// steps comes out whole, entry after entry.
TEST(ZipReaderTest, ExtractsEntriesOfEverySizeAroundItsBuffers) {
  MemorySource source(ReadTestData("chunk_sizes.zip"));
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromSource(&source));
  int entries = 0;
  while (const ZipEntryInfo* entry = reader.NextEntry()) {
    SCOPED_TRACE(entry->raw_name);
    const std::string& name = entry->raw_name;
    // The entry's name carries its size after the first underscore, so a name like n_8193.bin
    // would give 8193: stoul stops at the first character that is not a digit. A name without
    // digits there would throw.
    const size_t size =
        static_cast<size_t>(std::stoul(name.substr(name.find('_') + 1)));
    std::vector<uint64_t> reports;
    MemoryWriter writer;
    ASSERT_TRUE(reader.ExtractEntry(
        &writer, base::BindRepeating([](std::vector<uint64_t>* r,
                                        uint64_t n) { r->push_back(n); },
                                     &reports)));
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing kilobytes of binary
    // data.
    EXPECT_TRUE(writer.data == ChunkPattern(size));
    uint64_t reported = 0;
    // How the bytes are split into reports depends on the real clock, so only the sum is fixed.
    for (uint64_t n : reports)
      reported += n;
    EXPECT_EQ(size, reported);
    ++entries;
  }
  EXPECT_TRUE(reader.ok());
  // The checks inside the loop pass if it never runs, so the count proves that the walk covered
  // the whole fixture.
  EXPECT_EQ(18, entries);
}

// The file writer writes through an extended file: into an encrypted one
// the entries arrive sealed and read back whole.
TEST(ZipReaderTest, ExtractsIntoAnEncryptedExtendedFile) {
  base::TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  // The files below receive only the raw pointer from keys.get(), so `keys` is declared outside
  // the loop to outlive them.
  auto keys = base::MakeSharedRef<ferrow::KeyEncryptionManager>(
      "user", "",
      std::vector<base::SharedRef<ferrow::KeyProvider>>{
          base::MakeSharedRef<ferrow::test::TestKeyProvider>(1, 0x33)});
  MemorySource source(ReadTestData("chunk_sizes.zip"));
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromSource(&source));
  int entries = 0;
  while (const ZipEntryInfo* entry = reader.NextEntry()) {
    SCOPED_TRACE(entry->raw_name);
    const std::string& name = entry->raw_name;
    const std::string expected = ChunkPattern(
        static_cast<size_t>(std::stoul(name.substr(name.find('_') + 1))));
    const base::FilePath path =
        dir.GetPath().Append(base::WidenAscii(name) + L".sealed");
    // Each entry gets a file of its own. kCreateNew would refuse a path already used, so entry
    // names must be unique in the fixture.
    ferrow::ExtendedFile file;
    file.Initialize(
        path, base::File::kCreateNew | base::File::kRead | base::File::kWrite,
        ferrow::kEncrypted, keys.get(), nullptr, base::OnceClosure());
    ASSERT_TRUE(file.IsValid());
    {
      // Its file is flushed and closed when the writer goes.
      FileEntryWriter writer(std::move(file));
      ASSERT_TRUE(reader.ExtractEntry(&writer));
    }

    // A second object opened on the same path proves that the contents can be read back from disk
    // with the same keys, not just from the writer's own state.
    ferrow::ExtendedFile written;
    written.Initialize(path, base::File::kOpenExisting | base::File::kRead,
                       ferrow::kEncrypted, keys.get(), nullptr,
                       base::OnceClosure());
    ASSERT_TRUE(written.IsValid());
    // The length reported through the extended file must be that of the extracted data. It is
    // asserted first because the buffer and the read below are sized from the expected data.
    ASSERT_EQ(written.GetLength(), static_cast<int64_t>(expected.size()));
    std::string data(expected.size(), '\0');
    ASSERT_EQ(written.Read(0, std::span(reinterpret_cast<uint8_t*>(data.data()),
                                        data.size())),
              data.size());
    EXPECT_TRUE(data == expected);
    ++entries;
  }
  EXPECT_EQ(18, entries);
}

TEST(ZipReaderTest, OutputStopsAtTheRecordedSize) {
  base::test::ScopedLogCapture capture;
  MemorySource source(ReadTestData("long_data.zip"));
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromSource(&source));
  // The line is 35 bytes long, so 30 copies make 1050 bytes. Only the first 100 are expected: two
  // whole lines and 30 bytes of the third.
  const std::string longer = [] {
    std::string text;
    for (int i = 0; i < 30; ++i)
      text += "More text than the headers record.\n";
    return text;
  }();
  const struct {
    const char* name;
    bool complete;
  } entries[] = {{"long_deflate.txt", true},
                 {"long_stored.txt", true},
                 {"long_bad_crc.txt", false}};
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(reader.NextEntry());
    MemoryWriter writer;
    EXPECT_EQ(e.complete, reader.ExtractEntry(&writer));
    // For the entry that fails its checksum only the discard matters, so what the writer received
    // before that is left unchecked.
    if (e.complete) {
      EXPECT_EQ(longer.substr(0, 100), writer.data);
    }
    EXPECT_EQ(!e.complete, writer.discarded);
  }
  EXPECT_TRUE(
      Logged(capture,
             "Cannot extract file 'long_bad_crc.txt' from ZIP: UNZ_CRCERROR"));
  EXPECT_FALSE(reader.NextEntry());
  EXPECT_TRUE(reader.ok());
}

// minizip passes the raw bytes of a bzip2 entry through as if stored. Such an
// entry is refused before its writer is prepared, so nothing is written, and
// the entries around it still extract.
TEST(ZipReaderTest, CompressionMethodsItCannotDecodeAreRefused) {
  base::test::ScopedLogCapture capture;
  {
    MemorySource source(ReadTestData("bzip2_info_zip.zip"));
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromSource(&source));
    // Stepping to the entry works, because its headers are readable; the method is refused only
    // when extraction is asked for.
    ASSERT_TRUE(reader.NextEntry());
    MemoryWriter writer;
    EXPECT_FALSE(reader.ExtractEntry(&writer));
    EXPECT_FALSE(writer.prepared);
    EXPECT_EQ("", writer.data);
  }
  // The text says "Cannot open file" where failures after the writer was prepared say "Cannot
  // extract file".
  EXPECT_TRUE(Logged(capture,
                     "Cannot open file 'docs/readme.txt' from ZIP: "
                     "unsupported compression method 12"));

  MemorySource source(ReadTestData("bzip2_mixed.zip"));
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromSource(&source));
  // A null `data` marks the refused entry. It flips the expected result and the expected
  // `prepared` flag, and the writer must then stay empty.
  const struct {
    const char* name;
    const char* data;  // null: refused
  } entries[] = {
      {"first.txt", "first\n"}, {"bzip2.txt", nullptr}, {"last.txt", "last\n"}};
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    const ZipEntryInfo* entry = reader.NextEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(e.name, entry->raw_name);
    MemoryWriter writer;
    EXPECT_EQ(e.data != nullptr, reader.ExtractEntry(&writer));
    EXPECT_EQ(e.data != nullptr, writer.prepared);
    EXPECT_EQ(e.data ? e.data : "", writer.data);
  }
  EXPECT_TRUE(reader.ok());
}

// A DOS time that cannot be converted does not fail the entry. UnixEpoch stands for "no time" in
// last_modified, and the writer's time setter is not called with it.
TEST(ZipReaderTest, InvalidDosTimeReadsAsTheUnixEpochAndSetsNoTime) {
  MemorySource source(ReadTestData("bad_time.zip"));
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromSource(&source));
  for (int i = 0; i < 3; ++i) {
    const ZipEntryInfo* entry = reader.NextEntry();
    ASSERT_TRUE(entry);
    SCOPED_TRACE(entry->raw_name);
    EXPECT_EQ(base::Time::UnixEpoch(), entry->last_modified);
    MemoryWriter writer;
    EXPECT_TRUE(reader.ExtractEntry(&writer));
    EXPECT_FALSE(writer.times_set);
  }
}

// Each entry of `fixture`, extracted with `password`, by name; "" for an
// entry that does not extract.
std::map<std::string, std::string> ExtractAll(const char* fixture,
                                              const char* password) {
  std::map<std::string, std::string> out;
  MemorySource source(ReadTestData(fixture));
  ZipReader reader;
  // The password is set before the archive is opened, as in the other tests that use one.
  reader.SetPassword(password);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a map.
  EXPECT_TRUE(reader.OpenFromSource(&source));
  while (const ZipEntryInfo* entry = reader.NextEntry()) {
    if (entry->is_directory)
      continue;
    MemoryWriter writer;
    // A failed entry is recorded as an empty string and the walk goes on, so one bad entry does
    // not hide the others.
    out[entry->raw_name] = reader.ExtractEntry(&writer) ? writer.data : "";
  }
  return out;
}

// Traditional encryption checked against the CRC-32 (7-Zip) and against the
// DOS time (Info-ZIP, sizes after the data); AES-256 and AES-128 (7-Zip's
// AE-2), stored and deflated over several reads; AE-1 (python3).
TEST(ZipReaderTest, EncryptedEntriesExtractWithTheirPassword) {
  const std::map<std::string, std::string> plain =
      ExtractAll("info_zip.zip", "");
  // These two checks pin the reference itself. If the plain archive failed to extract, its empty
  // strings would match encrypted entries that failed too.
  ASSERT_EQ("Hello, zip!\n", plain.at("hello.txt"));
  ASSERT_EQ(20u * 1024, plain.at("big.bin").size());
  for (const char* fixture : {"zipcrypto.zip", "aes.zip", "aes128_big.zip",
                              "info_zip_crypt.zip", "aes1.zip"}) {
    SCOPED_TRACE(fixture);
    const std::map<std::string, std::string> extracted =
        ExtractAll(fixture, "secret");
    // Guards against a loop with nothing to compare. at() below also throws if an encrypted
    // fixture holds a name that the plain one lacks.
    ASSERT_FALSE(extracted.empty());
    for (const auto& [name, data] : extracted)
      EXPECT_EQ(plain.at(name), data) << name;
  }
}

// No password is set, so both flags have to come from the headers alone and are known before
// extraction is tried.
TEST(ZipReaderTest, EncryptionKindsAreReported) {
  struct Case {
    const char* fixture;
    bool aes;
  } const kCases[] = {{"zipcrypto.zip", false},
                      {"info_zip_crypt.zip", false},
                      {"aes.zip", true},
                      {"aes128_big.zip", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fixture);
    MemorySource source(ReadTestData(c.fixture));
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromSource(&source));
    const ZipEntryInfo* entry = reader.NextEntry();
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->is_encrypted);
    EXPECT_EQ(c.aes, entry->uses_aes_encryption);
  }
}

// A wrong password is found from the header, before the writer makes
// anything.
TEST(ZipReaderTest, AWrongPasswordOpensNothing) {
  for (const char* fixture :
       {"zipcrypto.zip", "aes.zip", "aes128_big.zip", "info_zip_crypt.zip"}) {
    // The empty password stands for a caller who set none, and must fail in the same way as a
    // wrong one.
    for (const char* password : {"wrong", ""}) {
      SCOPED_TRACE(std::string(fixture) + " / " + password);
      base::test::ScopedLogCapture capture;
      MemorySource source(ReadTestData(fixture));
      ZipReader reader;
      reader.SetPassword(password);
      ASSERT_TRUE(reader.OpenFromSource(&source));
      const ZipEntryInfo* entry = reader.NextEntry();
      ASSERT_TRUE(entry);
      MemoryWriter writer;
      EXPECT_FALSE(reader.ExtractEntry(&writer));
      // Since Prepare was never called there is nothing to discard, and a caller can ask for
      // another password without leaving a file behind.
      EXPECT_FALSE(writer.prepared);
      EXPECT_EQ("", writer.data);
      // Status -106 has no name in UnzipErrorText, so it is logged as a number. The header check
      // is short and another wrong password could match it by chance, so new fixtures or passwords
      // need a trial run.
      EXPECT_TRUE(Logged(capture, " from ZIP: UNZ-106"));
    }
  }
}

// AE-1 keeps the CRC-32, which must then match although the authentication
// code does.
TEST(ZipReaderTest, AesWithItsCrcChecksIt) {
  // The empty string is how ExtractAll reports a failed extraction. at() also proves that the
  // entry was reached and listed.
  EXPECT_EQ("", ExtractAll("aes1_bad_crc.zip", "secret").at("docs/readme.txt"));
}

// The authentication code covers the stored bytes: one changed byte of an
// AES entry's data fails the entry, which is discarded.
TEST(ZipReaderTest, AChangedAesByteFailsItsAuthentication) {
  const std::string archive = ReadTestData("aes.zip");
  // The data follows the local header, its name, its extra field, the
  // 16-byte salt and the 2-byte verifier.
  ASSERT_EQ(0, archive.compare(0, 4, "PK\x03\x04"));
  // The local header stores both lengths in little-endian order, the name's at offset 26 and the
  // extra field's at 28. The casts matter where char is signed: a byte of 0x80 or more would
  // become negative and set all the higher bits.
  const size_t name_size = static_cast<uint8_t>(archive[26]) |
                           (static_cast<uint8_t>(archive[27]) << 8);
  const size_t extra_size = static_cast<uint8_t>(archive[28]) |
                            (static_cast<uint8_t>(archive[29]) << 8);
  // The fixed part of a local header is 30 bytes. With the 9-byte name hello.txt and, say, an
  // 11-byte extra field, the data would start at 30 + 9 + 11 + 16 + 2 = 68.
  const size_t data = 30 + name_size + extra_size + 16 + 2;
  ASSERT_LT(data, archive.size());
  // Both offsets lie past the salt and the verifier, so the password is still accepted and the
  // failure comes only once the writer is in use, hence the discard.
  for (size_t offset : {data, data + 5}) {
    SCOPED_TRACE(offset);
    std::string damaged = archive;
    // XOR with a nonzero value changes the byte whatever it held.
    damaged[offset] ^= 0x40;
    base::test::ScopedLogCapture capture;
    MemorySource source(damaged);
    ZipReader reader;
    reader.SetPassword("secret");
    ASSERT_TRUE(reader.OpenFromSource(&source));
    ASSERT_TRUE(reader.NextEntry());
    MemoryWriter writer;
    EXPECT_FALSE(reader.ExtractEntry(&writer));
    EXPECT_TRUE(writer.discarded);
    EXPECT_TRUE(Logged(capture, "Cannot extract file 'hello.txt' from ZIP: "));
  }
}

// Counts the reads that reach the source.
class CountingSource : public MemorySource {
 public:
  using MemorySource::MemorySource;
  int64_t ReadBytes(char* data, int64_t size) override {
    // Counts calls and not bytes, because the point is how often the source is asked.
    ++reads;
    return MemorySource::ReadBytes(data, size);
  }
  int reads = 0;
};

// minizip parses headers a field at a time; those small reads reach the
// source as block reads: a few to open, a few per entry (the headers, then
// the data).
TEST(ZipReaderTest, HeaderParsingReadsTheSourceInBlocks) {
  CountingSource source(ReadTestData("info_zip.zip"));
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromSource(&source));
  // Splits the count into the cost of opening and the cost of the walk, which have separate
  // limits.
  const int after_open = source.reads;
  int entries = 0;
  while (const ZipEntryInfo* entry = reader.NextEntry()) {
    ++entries;
    if (!entry->is_directory) {
      MemoryWriter writer;
      EXPECT_TRUE(reader.ExtractEntry(&writer)) << entry->raw_name;
    }
  }
  ASSERT_EQ(6, entries);
  // Before the blocks: 99 reads to open, 730 for the entries.
  EXPECT_LE(after_open, 12);
  // Six entries allow 18 reads. The two directories count towards the allowance, and the last
  // NextEntry, which finds the end, has to fit in it as well.
  EXPECT_LE(source.reads - after_open, 3 * entries);
}

// big.bin is 20 KiB: three reads of 8192, 8192 and 4096 bytes.
TEST(ZipReaderTest, ProgressReportsTheFirstReadAtOnceAndTheRestAtTheEnd) {
  // With a zero step no second ever passes after the first report, so the reader holds back
  // everything that follows it.
  const SteppingClock clock{base::TimeDelta()};
  MemorySource source(ReadTestData("info_zip.zip"));
  ZipReader reader(&clock);
  ASSERT_TRUE(reader.OpenFromSource(&source));
  const ZipEntryInfo* entry = nullptr;
  // The empty body skips entries without extracting them and stops with big.bin as the current
  // entry, ready for ExtractEntry. If the name is missing, entry ends up null and the assertion
  // below fails.
  while ((entry = reader.NextEntry()) && entry->raw_name != "big.bin") {
  }
  ASSERT_TRUE(entry);
  std::vector<uint64_t> reports;
  MemoryWriter writer;
  ASSERT_TRUE(reader.ExtractEntry(
      &writer, base::BindRepeating([](std::vector<uint64_t>* r,
                                      uint64_t n) { r->push_back(n); },
                                   &reports)));
  // The first read of 8192 is reported at once. The other two wait for the end and arrive
  // together: 8192 + 4096 = 12288.
  EXPECT_EQ((std::vector<uint64_t>{8192, 12288}), reports);

  // Next entry, same second: only the final report.
  ASSERT_TRUE(entry = reader.NextEntry());
  reports.clear();
  MemoryWriter next;
  ASSERT_TRUE(reader.ExtractEntry(
      &next, base::BindRepeating(
                 [](std::vector<uint64_t>* r, uint64_t n) { r->push_back(n); },
                 &reports)));
  // The last entry is 13 bytes long. The time of the last report carries over between entries,
  // otherwise its first read would have been reported at once.
  EXPECT_EQ((std::vector<uint64_t>{13}), reports);
}

TEST(ZipReaderTest, ProgressReportsEachReadOncePerSecond) {
  const SteppingClock clock(base::Seconds(1));
  MemorySource source(ReadTestData("info_zip.zip"));
  ZipReader reader(&clock);
  ASSERT_TRUE(reader.OpenFromSource(&source));
  const ZipEntryInfo* entry = nullptr;
  while ((entry = reader.NextEntry()) && entry->raw_name != "big.bin") {
  }
  ASSERT_TRUE(entry);
  std::vector<uint64_t> reports;
  MemoryWriter writer;
  ASSERT_TRUE(reader.ExtractEntry(
      &writer, base::BindRepeating([](std::vector<uint64_t>* r,
                                      uint64_t n) { r->push_back(n); },
                                   &reports)));
  // Each clock read is a second later, so no read is held back. The closing report is still made
  // with nothing left to add, so callbacks must accept 0.
  EXPECT_EQ((std::vector<uint64_t>{8192, 8192, 4096, 0}), reports);
}

TEST(ZipReaderTest, FailedPrepareLeavesTheOutputAlone) {
  MemorySource source(ReadTestData("info_zip.zip"));
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromSource(&source));
  ASSERT_TRUE(reader.NextEntry());
  MemoryWriter writer;
  // Makes the writer refuse. The `prepared` flag is still expected to be true below, as it records
  // that Prepare was called and not that it succeeded.
  writer.prepare_result = false;
  int reports = 0;
  EXPECT_FALSE(reader.ExtractEntry(
      &writer, base::BindRepeating([](int* n, uint64_t) { ++*n; }, &reports)));
  EXPECT_TRUE(writer.prepared);
  // Discard must not follow a failed Prepare: PathEntryWriter deletes its file on Discard, and the
  // file at that path may be one it refused to open.
  EXPECT_FALSE(writer.discarded);
  EXPECT_EQ(0, reports);
  // The walk goes on.
  ASSERT_TRUE(reader.NextEntry());
  EXPECT_TRUE(reader.ok());
}

TEST(ZipReaderTest, FailedAppendDiscards) {
  MemorySource source(ReadTestData("info_zip.zip"));
  ZipReader reader;
  ASSERT_TRUE(reader.OpenFromSource(&source));
  const ZipEntryInfo* entry = nullptr;
  while ((entry = reader.NextEntry()) && entry->raw_name != "big.bin") {
  }
  ASSERT_TRUE(entry);
  // 10000 lies between one 8192-byte read and two, so the first piece fits and the second is
  // refused partway through the 20480 bytes.
  MemoryWriter writer(10000);
  EXPECT_FALSE(reader.ExtractEntry(&writer));
  EXPECT_TRUE(writer.discarded);
  EXPECT_FALSE(writer.times_set);
}

TEST(FileEntryWriterTest, AcceptsANonEmptyFileWithAWarningAndDiscardsToEmpty) {
  base::TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const base::FilePath path = dir.GetPath().Append(L"out.txt");
  ASSERT_TRUE(base::WriteFile(
      path,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3)));
  base::test::ScopedLogCapture capture;
  // Opened without truncation, so the three bytes written above are still there when Prepare looks
  // at the length.
  FileEntryWriter writer(
      base::File(path, base::File::kOpenExisting | base::File::kWrite));
  EXPECT_TRUE(writer.Prepare());
  EXPECT_TRUE(Logged(capture, " is not empty: Its length is 3 bytes"));
  EXPECT_TRUE(writer.Append(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("xy"), 2)));
  // Discard empties the file but leaves it in place, and the three original bytes go along with
  // the two appended ones.
  writer.Discard();
  // Starts with other text so that the empty result must come from the read itself.
  std::string contents = "sentinel";
  ASSERT_TRUE(base::ReadFileContents(path, &contents));
  EXPECT_EQ("", contents);

  FileEntryWriter invalid{base::File()};
  EXPECT_FALSE(invalid.Prepare());
  EXPECT_TRUE(Logged(capture, "File is not valid"));
}

TEST(PathEntryWriterTest, CreatesParentsAndDeletesOnDiscard) {
  base::TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const base::FilePath path = dir.GetPath().Append(L"a\\b\\c.txt");
  PathEntryWriter writer(path);
  // Neither a nor a\b exists yet, so Prepare has to make both before it can create the file.
  ASSERT_TRUE(writer.Prepare());
  EXPECT_TRUE(writer.Append(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("data"), 4)));
  EXPECT_TRUE(base::PathExists(path));
  writer.Discard();
  EXPECT_FALSE(base::PathExists(path));
  // Discard removes only the file. The directories made for it stay, since other entries may share
  // them.
  EXPECT_TRUE(base::DirectoryExists(path.DirName()));
}

TEST(PathEntryWriterTest, NeverOpensAnExistingFile) {
  base::TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const base::FilePath path = dir.GetPath().Append(L"kept.txt");
  ASSERT_TRUE(base::WriteFile(
      path,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("mine"), 4)));
  base::test::ScopedLogCapture capture;
  PathEntryWriter writer(path);
  // An existing file is an error here, unlike for FileEntryWriter, which is handed an open file
  // and only warns when it is not empty.
  EXPECT_FALSE(writer.Prepare());
  EXPECT_TRUE(Logged(capture, "FILE_ERROR_EXISTS"));
  std::string contents;
  ASSERT_TRUE(base::ReadFileContents(path, &contents));
  // Checks that the refused Prepare neither truncated nor replaced the file.
  EXPECT_EQ("mine", contents);
}

// The open comes before the directory is made: a parent that is a file must
// still fail as a directory that cannot be made, and leave the file alone.
TEST(PathEntryWriterTest, FailsOnAParentThatIsAFile) {
  base::TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const base::FilePath blocker = dir.GetPath().Append(L"a");
  ASSERT_TRUE(base::WriteFile(
      blocker,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("mine"), 4)));
  // The first name has the blocking file as its direct parent, the second has it one level higher,
  // where a\b would have to be made inside a file.
  for (const wchar_t* name : {L"a\\c.txt", L"a\\b\\c.txt"}) {
    SCOPED_TRACE(testing::Message() << name);
    // A new capture for each name, so a line logged for the first cannot satisfy the check for the
    // second.
    base::test::ScopedLogCapture capture;
    PathEntryWriter writer(dir.GetPath().Append(name));
    EXPECT_FALSE(writer.Prepare());
    EXPECT_TRUE(Logged(capture, "Cannot create directory"));
    // The first attempt to open the file fails as well, but only the directory error, which is the
    // real cause, may be logged.
    EXPECT_FALSE(Logged(capture, "Cannot create file"));
    std::string contents;
    ASSERT_TRUE(base::ReadFileContents(blocker, &contents));
    EXPECT_EQ("mine", contents);
  }
}

}  // namespace
}  // namespace zip
