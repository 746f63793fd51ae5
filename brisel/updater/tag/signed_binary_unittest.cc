/*
 * Checks that tag blocks are encoded, found, and written into executables, compound-file packages
 * and plain packages, and that damaged input is refused without a crash or hang. The first tests
 * build their bytes in memory, so expected offsets and sizes can be worked out by hand. The
 * SignedFixtureTest cases need a Python script that fills a temporary directory with signed files;
 * they read those, write retagged copies beside them and have the script judge the result. Most
 * round trips go through Create, BuildTaggedCopy and a second Create, because a reader keeps
 * describing the image it was made from.
 */
#include "brisel/updater/tag/signed_binary.h"

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/logging.h"
#include "base/test/sample_app_id.h"
#include "base/test/scoped_log_capture.h"
#include "brisel/updater/test/process_test_child_path.h"
#include "brisel/updater/test/python3_script.h"
#include "gtest/gtest.h"

namespace updater::tag {
namespace {

std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The reserved zeros follow the text and are not counted in the length field: Block("a=1", 8) is
// 12 + 2 + 3 + 8 = 25 bytes whose length still says 3.
std::vector<uint8_t> Block(const std::string& tag, size_t reserved = 0) {
  std::vector<uint8_t> block = EncodeTagBlock(tag);
  block.resize(block.size() + reserved, 0);
  return block;
}

std::vector<uint8_t> ReadBytes(const base::FilePath& path) {
  std::string contents;
  // EXPECT rather than ASSERT, because a gtest fatal assertion can only return from a void
  // function. After a failed read the caller goes on with whatever was read.
  EXPECT_TRUE(base::ReadFileContents(path, &contents)) << path;
  return Bytes(contents);
}

void WriteBytes(const base::FilePath& path, const std::vector<uint8_t>& data) {
  // A fatal failure here leaves only this helper; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(base::WriteFile(path, data)) << path;
}

// Matches only ERROR lines, and by substring, so text before or after the message does not matter.
bool Logged(const base::test::ScopedLogCapture& log, const std::string& text) {
  for (const auto& [severity, line] : log.lines) {
    if (severity == logging::LOGGING_ERROR &&
        line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(TagBlockTest, FindsTheLastWholeMarker) {
  const std::vector<uint8_t> block = EncodeTagBlock("appguid=1");
  ASSERT_EQ(block.size(), 14u + 9u);
  // The length is big-endian: the high byte comes first, so 9 is stored as 00 09.
  EXPECT_EQ(block[12], 0);
  EXPECT_EQ(block[13], 9);

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    TagMarkerMatch::Kind kind;
    size_t offset;
    std::string tag;
  };
  // The second block starts at 2 + (14 + 5) = 21, after "xx" and the whole first block. A search
  // that stopped at the first marker would report offset 2.
  std::vector<uint8_t> two = Bytes("xx");
  const std::vector<uint8_t> first = EncodeTagBlock("first");
  const std::vector<uint8_t> second = EncodeTagBlock("second");
  two.insert(two.end(), first.begin(), first.end());
  two.insert(two.end(), second.begin(), second.end());
  std::vector<uint8_t> too_long = EncodeTagBlock("abc");
  // The low length byte now claims 4 bytes of text where 3 follow, so the marker is found but the
  // tag is not whole.
  too_long[13] = 4;
  std::vector<uint8_t> one_byte = Bytes("Dwex2.0Tarqa");
  one_byte.push_back(0);
  std::vector<uint8_t> padded = Block("appname=A B", 4096);
  padded.insert(padded.begin(), 100, 'z');
  const Case cases[] = {
      {"empty", {}, TagMarkerMatch::Kind::kNone, 0, ""},
      {"no marker", Bytes("Dwex2.0Tarq"), TagMarkerMatch::Kind::kNone, 0, ""},
      {"two markers", two, TagMarkerMatch::Kind::kTag, 2 + first.size(),
       "second"},
      {"length beyond data", too_long, TagMarkerMatch::Kind::kMarkerOnly, 0,
       ""},
      {"one byte after marker", one_byte, TagMarkerMatch::Kind::kMarkerOnly, 0,
       ""},
      {"reserved space after", padded, TagMarkerMatch::Kind::kTag, 100,
       "appname=A B"},
      {"empty text", EncodeTagBlock(""), TagMarkerMatch::Kind::kTag, 0, ""},
  };
  for (const Case& c : cases) {
    const TagMarkerMatch match = FindTagMarker(c.data);
    EXPECT_EQ(match.kind, c.kind) << c.name;
    // Without a marker the offset means nothing, so it is compared only when one was found.
    if (match.kind != TagMarkerMatch::Kind::kNone) {
      EXPECT_EQ(match.offset, c.offset) << c.name;
    }
    EXPECT_EQ(match.tag, c.tag) << c.name;
    // ParseTagBuffer gives an empty string for no marker, a cut block and a whole block with empty
    // text alike; only the kind from FindTagMarker tells them apart.
    EXPECT_EQ(ParseTagBuffer(c.data), c.tag) << c.name;
  }
  // 0x10000 is the first length that 16 bits cannot hold, and 0xFFFF the last that they can; the
  // pair pins the limit from both sides.
  EXPECT_TRUE(EncodeTagBlock(std::string(0x10000, 'a')).empty());
  EXPECT_EQ(EncodeTagBlock(std::string(0xFFFF, 'a')).size(), 14u + 0xFFFF);
}

TEST(TagBlockTest, CutsOnlyATrailingBundledPrefsBlock) {
  struct Case {
    std::string data;
    size_t kept;
  };
  // The closing marker "t8lrbundledprefs" is 16 bytes and begins with the same four characters as
  // the opening one. One extra byte after it keeps all 7 + 16 + 1 = 24 bytes.
  const Case cases[] = {
      {"payload", 7},
      {"payloadt8lr{prefs}t8lrbundledprefs", 7},
      // No opening marker: the closing one is cut.
      {"payloadt8lrbundledprefs", 7},
      // The last marker is not 16 bytes from the end.
      {"payloadt8lrbundledprefsX", 24},
      {"t8l", 3},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> data = Bytes(c.data);
    EXPECT_EQ(StripBundledPrefsBlock(data).size(), c.kept) << c.data;
  }
}

TEST(PackageBinaryTest, WritesAndReplacesTagBlocks) {
  const std::vector<uint8_t> prefs = Bytes("t8lr{\"a\":1}t8lrbundledprefs");
  std::vector<uint8_t> image = Bytes("package body");
  image.insert(image.end(), prefs.begin(), prefs.end());

  auto untagged = PackageBinary::Create(image);
  ASSERT_TRUE(untagged);
  EXPECT_FALSE(untagged->GetTagBlock());
  // The block is 14 + 18 + 8 = 40 bytes, which is the region that the copies below have to reuse
  // or outgrow.
  const std::optional<std::vector<uint8_t>> tagged =
      untagged->BuildTaggedCopy(Block("appguid=long-value", 8));
  ASSERT_TRUE(tagged);
  // The block goes before the preferences, which stay whole at the end.
  ASSERT_GE(tagged->size(), prefs.size());
  EXPECT_TRUE(
      std::equal(prefs.begin(), prefs.end(), tagged->end() - prefs.size()));
  auto reread = PackageBinary::Create(*tagged);
  ASSERT_TRUE(reread && reread->GetTagBlock());
  EXPECT_EQ(ParseTagBuffer(*reread->GetTagBlock()), "appguid=long-value");

  // A shorter block is padded over the old region; a longer one grows it.
  const std::optional<std::vector<uint8_t>> shorter =
      reread->BuildTaggedCopy(Block("a=1"));
  ASSERT_TRUE(shorter);
  // The new block needs only 17 bytes, yet the image must keep its size.
  EXPECT_EQ(shorter->size(), tagged->size());
  EXPECT_EQ(ParseTagBuffer(StripBundledPrefsBlock(*shorter)), "a=1");
  // At 14 + 300 = 314 bytes this block cannot fit in the old region, so the preferences have to
  // move back whole.
  const std::optional<std::vector<uint8_t>> longer =
      reread->BuildTaggedCopy(Block(std::string(300, 'x')));
  ASSERT_TRUE(longer);
  EXPECT_EQ(ParseTagBuffer(StripBundledPrefsBlock(*longer)),
            std::string(300, 'x'));
  EXPECT_TRUE(
      std::equal(prefs.begin(), prefs.end(), longer->end() - prefs.size()));

  base::TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  // Neither the upper-case extension nor the preferences behind the block may keep the reader from
  // the tag.
  const base::FilePath pkg = dir.GetPath().Append(L"Setup.PKG");
  WriteBytes(pkg, *tagged);
  EXPECT_EQ(BinaryReadTagString(pkg), "appguid=long-value");
}

TEST(BinaryReadTagStringTest, SearchesTheTailOfOtherFiles) {
  base::TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  struct Case {
    size_t leading;   // Bytes before the block.
    size_t trailing;  // Bytes after it.
    std::string expected;
  };
  // The block is 14 + 7 = 21 bytes. In the second case it starts 81820 + 21 = 81841 bytes from the
  // end, inside the 81920 that are read. In the third it starts 81931 from the end, so the first
  // 11 bytes of its 12-byte marker are cut off.
  const Case cases[] = {
      {10, 10, "brand=X"},
      // The block lies in the last 80 KiB of a large file.
      {300000, kTagTailSize - 100, "brand=X"},
      // It starts before the last 80 KiB: cut, so not found.
      {300000, kTagTailSize - 10, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.leading, 'a');
    const std::vector<uint8_t> block = EncodeTagBlock("brand=X");
    data.insert(data.end(), block.begin(), block.end());
    data.resize(data.size() + c.trailing, 0);
    const base::FilePath path = dir.GetPath().Append(L"installer.bin");
    WriteBytes(path, data);
    // A new capture for each case keeps the error line of one case from counting in the next.
    base::test::ScopedLogCapture log;
    EXPECT_EQ(BinaryReadTagString(path), c.expected) << c.leading;
    // The error line must appear exactly when no tag is found, so a successful read is also
    // checked for staying quiet.
    EXPECT_EQ(Logged(log, "ParseTagBuffer: Tag not found in file."),
              c.expected.empty());
  }
  EXPECT_EQ(BinaryReadTagString(dir.GetPath().Append(L"missing.bin")), "");
}

// Signed fixtures made by osslsigncode and tagged by an independent tagger.
class SignedFixtureTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    // A path that cannot be converted becomes an empty string, which the assertion below catches.
    // A fatal failure in SetUp makes gtest skip the test body.
    host_dir_ = test::HostPath(dir_.GetPath()).value_or("");
    ASSERT_FALSE(host_dir_.empty());
  }

  // Passes `command` as the script's first argument and returns what the script wrote. A run
  // without a result gives "no answer", which no caller expects, so it fails the comparison with
  // "ok".
  std::string Run(const std::string& command,
                  const std::vector<std::string>& args) {
    std::vector<std::string> all = {command};
    all.insert(all.end(), args.begin(), args.end());
    // Each run answers in a file of its own: a stale answer would be read
    // before the script is done.
    const base::FilePath answer =
        dir_.GetPath().Append(L"answer" + std::to_wstring(++runs_) + L".txt");
    const std::optional<std::string> result =
        test::RunPython3Script("../tag/test/tag_fixtures.py", all, answer);
    return result.value_or("no answer");
  }

  std::string HostPathOf(const base::FilePath& path) {
    return test::HostPath(path).value_or("");
  }

  base::FilePath Path(const wchar_t* name) {
    return dir_.GetPath().Append(name);
  }

  // Leaves signed.exe and tagged.exe, the latter carrying `tag`, beside child.exe, which stays
  // unsigned. Call it before reading any of them.
  void MakeSignedExe(const std::string& tag) {
    const base::FilePath child = Path(L"child.exe");
    ASSERT_TRUE(base::CopyFilePath(test::ProcessTestChildPath(), child));
    ASSERT_EQ(Run("sign-exe", {HostPathOf(child), host_dir_, tag}), "ok");
  }

  base::TempDirScope dir_;
  std::string host_dir_;
  int runs_ = 0;
};

// The spaces and double quotes must pass through the script's arguments, the block and the reader
// unchanged.
constexpr char kQuotedTag[] = "appguid=" ZEMBLA_SAMPLE_APP_ID
                              "&appname=Test \"App\""
                              "&needsadmin=false&etoken=secret";

TEST_F(SignedFixtureTest, ReadsExecutableTagsAndWritesVerifiableCopies) {
  MakeSignedExe(kQuotedTag);
  const base::FilePath signed_exe = Path(L"signed.exe");
  const base::FilePath tagged_exe = Path(L"tagged.exe");

  {
    base::test::ScopedLogCapture log;
    EXPECT_EQ(BinaryReadTagString(signed_exe), "");
    // The line names the file as its path's UTF-8 text.
    EXPECT_TRUE(Logged(log,
                       "BinaryReadTagString: No superfluous certificate in "
                       "file: " +
                           signed_exe.ToUTF8()));
  }
  EXPECT_EQ(BinaryReadTagString(tagged_exe), kQuotedTag);

  // Renamed, the tail search finds the same block.
  const base::FilePath renamed = Path(L"tagged.download");
  ASSERT_TRUE(base::CopyFilePath(tagged_exe, renamed));
  EXPECT_EQ(BinaryReadTagString(renamed), kQuotedTag);

  // Our writer: on the untagged file, and over the other tagger's block.
  for (const base::FilePath& source : {signed_exe, tagged_exe}) {
    // The second pass starts from a file that already has a block, so it shows that the old one is
    // replaced: the reader must return the new text.
    auto binary = PeSignedBinary::Create(ReadBytes(source));
    ASSERT_TRUE(binary) << source;
    const std::optional<std::vector<uint8_t>> copy =
        binary->BuildTaggedCopy(Block("appguid=ours&brand=ZZZZ", 2048));
    ASSERT_TRUE(copy);
    // Entries in a PE certificate table are aligned to 8 bytes, and the table ends the file, so
    // the whole copy has to end on that boundary.
    EXPECT_EQ(copy->size() % 8, 0u);
    const base::FilePath out = Path(L"ours.exe");
    WriteBytes(out, *copy);
    EXPECT_EQ(BinaryReadTagString(out), "appguid=ours&brand=ZZZZ");
    EXPECT_EQ(Run("verify", {HostPathOf(out), host_dir_}), "ok") << source;
  }
  // The other tagger's own file must pass the same check, which shows that "ok" does not depend on
  // our writer.
  EXPECT_EQ(Run("verify", {HostPathOf(tagged_exe), host_dir_}), "ok");

  // A byte after the certificate table: the file no longer parses.
  std::vector<uint8_t> appended = ReadBytes(tagged_exe);
  appended.push_back(0);
  const base::FilePath bad = Path(L"appended.exe");
  WriteBytes(bad, appended);
  base::test::ScopedLogCapture log;
  // The block is still in the bytes, yet the answer is empty: an .exe that fails to parse does not
  // fall back to the tail search that served the renamed file.
  EXPECT_EQ(BinaryReadTagString(bad), "");
  EXPECT_TRUE(Logged(
      log, "BinaryReadTagString: Could not parse binary: " + bad.ToUTF8()));
  // An unsigned executable has no table at all.
  EXPECT_EQ(BinaryReadTagString(Path(L"child.exe")), "");
}

TEST_F(SignedFixtureTest, ReadsAndWritesPackageSignatures) {
  ASSERT_EQ(Run("make-msi", {host_dir_}), "ok");
  const std::vector<uint8_t> image = ReadBytes(Path(L"signed.msi"));
  auto binary = MsiSignedBinary::Create(image);
  ASSERT_TRUE(binary);
  // A signature without a tag gives a reader with no block, while package.msi below gives no
  // reader at all. Callers have to tell the two apart.
  EXPECT_FALSE(binary->GetTagBlock());
  EXPECT_FALSE(MsiSignedBinary::Create(ReadBytes(Path(L"package.msi"))));

  // The shipped layout: a short text in several KiB of reserved space.
  const std::optional<std::vector<uint8_t>> copy =
      binary->BuildTaggedCopy(Block(kQuotedTag, 8192));
  ASSERT_TRUE(copy);
  const base::FilePath tagged = Path(L"tagged.msi");
  WriteBytes(tagged, *copy);
  EXPECT_EQ(BinaryReadTagString(tagged), kQuotedTag);
  auto reread = MsiSignedBinary::Create(*copy);
  ASSERT_TRUE(reread && reread->GetTagBlock());
  EXPECT_EQ(ParseTagBuffer(*reread->GetTagBlock()), kQuotedTag);
  EXPECT_EQ(Run("msiinfo", {HostPathOf(tagged)}), "ok");
  EXPECT_EQ(Run("verify", {HostPathOf(tagged), host_dir_}), "ok");

  // Retagging a tagged package replaces its block.
  const std::optional<std::vector<uint8_t>> again =
      reread->BuildTaggedCopy(Block("brand=NEW", 8192));
  ASSERT_TRUE(again);
  auto third = MsiSignedBinary::Create(*again);
  ASSERT_TRUE(third && third->GetTagBlock());
  EXPECT_EQ(ParseTagBuffer(*third->GetTagBlock()), "brand=NEW");
  // Overwrites tagged.msi, so the script below inspects the retagged package and not the first
  // copy.
  WriteBytes(tagged, *again);
  EXPECT_EQ(Run("msiinfo", {HostPathOf(tagged)}), "ok");

  // Too small for full sectors: refused rather than written half.
  EXPECT_FALSE(binary->BuildTaggedCopy(Block("a=1")));
}

TEST(MsiSignedBinaryTest, RefusesChainsThatLoopOrLeaveTheTable) {
  // A minimal compound file: header, one allocation-table sector, one
  // directory sector whose chain is then broken.
  std::vector<uint8_t> image(512 * 3, 0);
  const uint8_t signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  memcpy(image.data(), signature, 8);
  // memcpy allows any offset without alignment concerns and writes in host order, which matches
  // the format's little-endian fields on a little-endian machine.
  auto put32 = [&](size_t at, uint32_t v) { memcpy(&image[at], &v, 4); };
  image[26] = 3;
  // The sector size is stored as a shift: 1 << 9 = 512. Sector n then starts at 512 * (n + 1), so
  // sector 0 is at 512 and sector 1 at 1024.
  image[30] = 9;
  put32(44, 1);
  put32(48, 1);  // Directory in sector 1.
  // 0xFFFFFFFE ends a chain: there is no mini table, and four bytes at 68 say the same of further
  // table-sector lists.
  put32(60, 0xFFFFFFFE);
  put32(68, 0xFFFFFFFE);
  // The header's 109 slots list the allocation-table sectors and fill it exactly: 76 + 4 * 109 =
  // 512. Slot 0 names sector 0; 0xFFFFFFFF marks the others unused.
  for (size_t i = 0; i < 109; ++i)
    put32(76 + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
  // One table sector holds 512 / 4 = 128 entries, so sector numbers from 128 up lie outside the
  // table.
  for (size_t i = 0; i < 128; ++i)
    put32(512 + 4 * i, 0xFFFFFFFF);
  // Sector 0 holds the table itself, and its own entry has to say so with 0xFFFFFFFD.
  put32(512, 0xFFFFFFFD);
  // Directory entries are 128 bytes each; this is the second one, after the root's place.
  const size_t entry = 1024 + 128;
  // The literal is split because a hex escape takes every hex digit that follows, and the D of the
  // name is one. The name is 1 + 16 characters and a terminator, 18 units of 2 bytes, hence the 36
  // below.
  const char16_t name[] =
      u"\x0005"
      u"DigitalSignature";
  memcpy(&image[entry], name, 36);
  image[entry + 64] = 36;
  put32(entry + 116, 1);  // The stream's chain starts in the directory.
  put32(entry + 120, 100);

  struct Case {
    const char* name;
    uint32_t directory_next;
    uint32_t mini_fat_start;
    uint16_t name_length;
  };
  // Sector 1 as its own successor loops forever if followed blindly, 500 lies past the 128
  // entries, and a name of 66 bytes overruns its 64-byte field.
  const Case cases[] = {
      {"directory loops", 1, 0xFFFFFFFE, 36},
      {"directory leaves the table", 500, 0xFFFFFFFE, 36},
      {"mini table loops on itself", 0xFFFFFFFE, 1, 36},
      {"name longer than its field", 0xFFFFFFFE, 0xFFFFFFFE, 66},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = image;
    // Offset 512 + 4 is the table entry of sector 1, the directory. All three fields are
    // overwritten in each pass, so a case must also supply sound values for those it does not mean
    // to break.
    memcpy(&bad[512 + 4], &c.directory_next, 4);
    memcpy(&bad[60], &c.mini_fat_start, 4);
    memcpy(&bad[entry + 64], &c.name_length, 2);
    EXPECT_FALSE(MsiSignedBinary::Create(bad)) << c.name;
  }
}

// Thousands of damaged images, each with a verdict: no crash, no hang.
TEST_F(SignedFixtureTest, SurvivesDamagedSignaturesAndCompoundFiles) {
  MakeSignedExe("appguid=mutant");
  ASSERT_EQ(Run("make-msi", {host_dir_}), "ok");
  const std::vector<uint8_t> exe = ReadBytes(Path(L"tagged.exe"));
  auto msi_source = MsiSignedBinary::Create(ReadBytes(Path(L"signed.msi")));
  ASSERT_TRUE(msi_source);
  const std::vector<uint8_t> msi =
      *msi_source->BuildTaggedCopy(Block("appguid=mutant", 8192));

  // The fixed seed repeats the same sequence of numbers in each run, so a failing pass can be
  // reproduced on the same input.
  std::mt19937 random(59);
  // Works on its own copy and either overwrites bytes, cuts the data short or flips one bit.
  // `from` must be less than the size, or the remainder below divides by zero. A cut drops at
  // least one byte and, with `from` at 0, can leave nothing.
  auto mutate = [&](std::vector<uint8_t> data, size_t from) {
    const int kind = random() % 3;
    const size_t at = from + random() % (data.size() - from);
    if (kind == 0) {
      // The bound is drawn again on each test of the loop, so one to four bytes are written. A
      // random byte can equal the old one, so the data may come out unchanged.
      for (int i = 0; i < 1 + static_cast<int>(random() % 4); ++i)
        data[from + random() % (data.size() - from)] = random();
    } else if (kind == 1) {
      data.resize(at);
    } else {
      data[at] ^= 1 << (random() % 8);
    }
    return data;
  };
  struct Verdicts {
    int refused = 0, untagged = 0, same = 0, other = 0;
  };
  // Puts each image into exactly one bucket. A null pointer counts as refused, and a block whose
  // text is damaged or cut counts as `other`.
  auto judge = [](const SignedBinary* binary, Verdicts& v) {
    if (!binary) {
      ++v.refused;
      return;
    }
    const std::optional<std::vector<uint8_t>> block = binary->GetTagBlock();
    if (!block)
      ++v.untagged;
    else if (ParseTagBuffer(*block) == "appguid=mutant")
      ++v.same;
    else
      ++v.other;
  };

  // Damage the certificate table and the headers that locate it.
  Verdicts pe;
  const size_t table_from = exe.size() - 4000;
  for (int i = 0; i < 3000; ++i) {
    // Nine passes in ten hit the last 4000 bytes, where the certificate table lies; every tenth
    // may hit any byte of the file, headers included.
    std::vector<uint8_t> damaged = mutate(exe, i % 10 ? table_from : 0);
    auto binary = PeSignedBinary::Create(damaged);
    judge(binary.get(), pe);
    // The copy is ignored; what matters is that building from a damaged but accepted image returns
    // at all.
    if (binary)
      binary->BuildTaggedCopy(Block("x=1"));
    ParseTagBuffer(damaged);
  }
  // Both verdicts must occur, otherwise the mutations were all fatal or all harmless and the loop
  // tested little.
  EXPECT_GT(pe.refused, 0);
  EXPECT_GT(pe.same, 0);

  Verdicts cfb;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> damaged = mutate(msi, 0);
    auto binary = MsiSignedBinary::Create(damaged);
    judge(binary.get(), cfb);
    // The large reserve keeps the request from being refused for its size, so the sector-writing
    // code runs on damaged tables.
    if (binary)
      binary->BuildTaggedCopy(Block("x=1", 8192));
  }
  EXPECT_GT(cfb.refused, 0);
  EXPECT_GT(cfb.same, 0);

  // Tag blocks alone.
  Verdicts blocks;
  // The block is 14 + 14 + 16 = 44 bytes. A cut at byte 28 or later loses only reserved zeros and
  // leaves the tag whole.
  const std::vector<uint8_t> block = Block("appguid=mutant", 16);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> damaged = mutate(block, 0);
    auto binary = PackageBinary::Create(damaged);
    judge(binary.get(), blocks);
    // Called without a null check: a plain package has no structure to refuse, so Create must
    // return a reader for any bytes, even none. The zero count of refusals below states the same
    // rule.
    binary->BuildTaggedCopy(Block("x=1"));
  }
  EXPECT_EQ(blocks.refused, 0);
  // Damage to the marker and damage to the text lead to different verdicts, so either one is
  // accepted here.
  EXPECT_GT(blocks.untagged + blocks.other, 0);
  EXPECT_GT(blocks.same, 0);
}

}  // namespace
}  // namespace updater::tag
