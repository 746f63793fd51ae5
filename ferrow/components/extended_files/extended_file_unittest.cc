/*
 * Drives ExtendedFile on real files: how the flags choose an implementation, what an object
 * without one answers, and how moves and transfers carry a file over. The fixture base provides
 * the paths, the key manager and OpenFile. Where a test inspects a file after writing through an
 * ExtendedFile, it first destroys that object, by an inner scope or by assigning an empty one,
 * because the destructor of the implementation is what closes the platform file. The two functions
 * that take a path, DetectExtendedFileKind and GetExtendedFileInfo, are checked on files prepared
 * in this way.
 */
#include "ferrow/components/extended_files/extended_file.h"

#include <string>

#include "base/files/file_util.h"
#include "ferrow/components/extended_files/test/extended_file_test_util.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

using test::AsBytes;
using test::kCreateReadWrite;
using test::kOpenReadWrite;

class ExtendedFileTest : public test::ExtendedFileTestBase {
 protected:
  // A plain file holding `text`.
  base::FilePath PlainFile(const wchar_t* name, std::string_view text) {
    const base::FilePath path = Path(name);
    EXPECT_TRUE(base::WriteFile(path, AsBytes(text)));
    return path;
  }
};

TEST_F(ExtendedFileTest, AnInvalidFileRunsTheClosureAtOnceWithItsError) {
  ExtendedFile file;
  bool ran = false;
  // No reply runner is given, and the closure writes through a pointer to a local, so it has to
  // run before Initialize returns.
  file.Initialize(Path(L"missing"), kOpenReadWrite, kPlain, nullptr, nullptr,
                  base::BindOnce([](bool* ran) { *ran = true; }, &ran));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(file.IsValid());
  // The platform's own open error comes through, not the general FILE_ERROR_FAILED that an empty
  // ExtendedFile starts with.
  EXPECT_EQ(file.error_details(), base::File::FILE_ERROR_NOT_FOUND);
}

TEST_F(ExtendedFileTest, EachFlagCombinationChoosesItsImplementation) {
  const base::FilePath plain = PlainFile(L"plain.txt", "plain text");
  struct Case {
    const char* name;
    uint32_t flags;
    const KeyEncryptionManager* keys;
    // kNone stands for an open that must fail; IsValid is expected to agree with it.
    ExtendedFileKind kind;
  };
  // kNewEncrypted and kStreamCipher only modify kEncrypted: alone they choose no implementation.
  // kEncrypted by itself fails here because the 10 bytes of "plain text" cannot hold a 16384-byte
  // metadata block, while adding kNewEncrypted starts the same file afresh. The plain row passes
  // no key manager since it needs none; the last row shows that even a new encrypted file does.
  const Case cases[] = {
      {"no bits", 0, keys_.get(), ExtendedFileKind::kNone},
      {"new encrypted alone", kNewEncrypted, keys_.get(),
       ExtendedFileKind::kNone},
      {"stream cipher alone", kStreamCipher, keys_.get(),
       ExtendedFileKind::kNone},
      {"plain", kPlain, nullptr, ExtendedFileKind::kPlain},
      {"encrypted or plain on plain", kEncryptedOrPlain, keys_.get(),
       ExtendedFileKind::kPlain},
      {"encrypted on plain", kEncrypted, keys_.get(), ExtendedFileKind::kNone},
      {"new encrypted over plain", kEncrypted | kNewEncrypted, keys_.get(),
       ExtendedFileKind::kEncrypted},
      {"new encrypted without keys", kEncrypted | kNewEncrypted, nullptr,
       ExtendedFileKind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the plain file.
    ASSERT_TRUE(base::WriteFile(plain, AsBytes("plain text")));
    ExtendedFile file = OpenFile(plain, kOpenReadWrite, c.flags, c.keys);
    EXPECT_EQ(file.IsValid(), c.kind != ExtendedFileKind::kNone);
    EXPECT_EQ(file.GetKind(), c.kind);
    if (c.kind == ExtendedFileKind::kNone) {
      // The platform file itself opened, so a refused choice reports the general error and not a
      // platform one.
      EXPECT_EQ(file.error_details(), base::File::FILE_ERROR_FAILED);
    } else {
      EXPECT_EQ(file.error_details(), base::File::FILE_OK);
    }
  }
}

TEST_F(ExtendedFileTest, ShortFilesAndDirectoriesArePlainAndMissingOnesNone) {
  // 100 bytes are fewer than the 16384 of a metadata block.
  EXPECT_EQ(DetectExtendedFileKind(PlainFile(L"short", std::string(100, 'x'))),
            ExtendedFileKind::kPlain);
  // 20000 bytes do fill a whole block, so this file is plain because its start does not open as
  // metadata, not because it is short.
  EXPECT_EQ(DetectExtendedFileKind(PlainFile(L"long", std::string(20000, 'x'))),
            ExtendedFileKind::kPlain);
  EXPECT_EQ(DetectExtendedFileKind(PlainFile(L"empty", "")),
            ExtendedFileKind::kPlain);
  EXPECT_EQ(DetectExtendedFileKind(dir_.GetPath()), ExtendedFileKind::kPlain);
  EXPECT_EQ(DetectExtendedFileKind(Path(L"missing")), ExtendedFileKind::kNone);

  const base::FilePath sealed = Path(L"sealed");
  {
    // The inner scope closes the file before its kind is detected from the path. No data is
    // written, so the metadata block alone makes it encrypted.
    ExtendedFile file =
        OpenFile(sealed, kCreateReadWrite, kEncrypted, keys_.get());
    ASSERT_TRUE(file.IsValid());
  }
  EXPECT_EQ(DetectExtendedFileKind(sealed), ExtendedFileKind::kEncrypted);
}

TEST_F(ExtendedFileTest, AFileTheOpenCreatedStartsEncryptedWithoutTheNewBit) {
  const base::FilePath path = Path(L"created");
  bool ran = false;
  ExtendedFile file;
  // kEncrypted would fail on an existing plain file; it succeeds without kNewEncrypted because
  // this open creates the file.
  file.Initialize(path, kCreateReadWrite, kEncrypted, keys_.get(), nullptr,
                  base::BindOnce([](bool* ran) { *ran = true; }, &ran));
  EXPECT_TRUE(ran);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.GetKind(), ExtendedFileKind::kEncrypted);
  // GetLength counts logical bytes, while UnderlyingFile shows the physical file: 0 bytes of
  // content behind a metadata block of 16384.
  EXPECT_EQ(file.GetLength(), 0);
  EXPECT_EQ(file.UnderlyingFile().GetLength(), 16384);
  ASSERT_EQ(file.WriteAtCurrentPos(AsBytes("hello")), 5u);
  // Assigning an empty object destroys the implementation, which closes the file before it is
  // opened again.
  file = ExtendedFile();

  // Opened again as what it now is.
  ExtendedFile again =
      OpenFile(path, kOpenReadWrite, kEncryptedOrPlain, keys_.get());
  ASSERT_TRUE(again.IsValid());
  EXPECT_EQ(again.GetKind(), ExtendedFileKind::kEncrypted);
  std::string text(5, '\0');
  EXPECT_EQ(again.Read(0, std::span(reinterpret_cast<uint8_t*>(text.data()),
                                    text.size())),
            5u);
  EXPECT_EQ(text, "hello");
  // Without a key manager it does not open.
  ExtendedFile keyless = OpenFile(path, kOpenReadWrite, kEncrypted, nullptr);
  EXPECT_FALSE(keyless.IsValid());
  EXPECT_EQ(keyless.error_details(), base::File::FILE_ERROR_FAILED);
}

TEST_F(ExtendedFileTest, AnEmptyFileAnswersEveryOperationWithFailure) {
  ExtendedFile file;
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.error_details(), base::File::FILE_ERROR_FAILED);
  EXPECT_EQ(file.GetLength(), -1);
  EXPECT_FALSE(file.SetLength(0));
  EXPECT_EQ(file.Seek(base::File::kFromBegin, 0), -1);
  // The optional is tested for holding a value, not for its amount: a result of 0 bytes would
  // count as true and fail the check.
  EXPECT_FALSE(file.WriteAtCurrentPos(AsBytes("x")));
  uint8_t byte = 0;
  EXPECT_FALSE(file.Read(0, std::span(&byte, 1)));
  EXPECT_FALSE(file.Flush());
  // The reference leads to the process-wide invalid file, so it can be used even without an
  // implementation.
  EXPECT_FALSE(file.UnderlyingFile().IsValid());
  EXPECT_EQ(file.GetContext().SerializeAsString(), "");
}

TEST_F(ExtendedFileTest, MovingKeepsTheErrorAndTheImplementation) {
  ExtendedFile missing;
  // A null closure is allowed; the error is then read from the object after the call.
  missing.Initialize(Path(L"missing"), kOpenReadWrite, kPlain, nullptr, nullptr,
                     base::OnceClosure());
  ExtendedFile moved(std::move(missing));
  EXPECT_FALSE(moved.IsValid());
  EXPECT_EQ(moved.error_details(), base::File::FILE_ERROR_NOT_FOUND);

  ExtendedFile plain =
      OpenFile(PlainFile(L"p", "abc"), kOpenReadWrite, kPlain, nullptr);
  ASSERT_TRUE(plain.IsValid());
  // The target still holds FILE_ERROR_NOT_FOUND from the failed open; the assignment has to
  // replace that state with the working implementation.
  moved = std::move(plain);
  EXPECT_TRUE(moved.IsValid());
  EXPECT_EQ(moved.GetLength(), 3);
  EXPECT_FALSE(plain.IsValid());  // NOLINT: checked after move.
}

TEST_F(ExtendedFileTest, APlainFileTravelsAsItsFileAndTheContext0801) {
  ExtendedFile plain =
      OpenFile(PlainFile(L"p", "abcdef"), kOpenReadWrite, kPlain, nullptr);
  ASSERT_TRUE(plain.IsValid());
  // Position 2 has to survive the transfer: "XY" later lands on "cd", which turns "abcdef" into
  // "abXYef".
  ASSERT_EQ(plain.Seek(base::File::kFromBegin, 2), 2);
  auto [file, context] = plain.TakeFileAndContext();
  EXPECT_FALSE(plain.IsValid());
  // In the protobuf encoding 0x08 is the tag of field 1 as a varint and 0x01 its value, the number
  // of ExtendedFileKind::kPlain.
  EXPECT_EQ(context.SerializeAsString(), std::string("\x08\x01", 2));
  ExtendedFile received(std::move(file), context);
  ASSERT_TRUE(received.IsValid());
  EXPECT_EQ(received.GetKind(), ExtendedFileKind::kPlain);
  // The platform file keeps its position.
  ASSERT_EQ(received.WriteAtCurrentPos(AsBytes("XY")), 2u);
  received = ExtendedFile();
  EXPECT_EQ(Contents(Path(L"p")), "abXYef");

  // A context naming no known kind, or an invalid file, gives nothing.
  extended_file::ExtendedFileContext unknown;
  unknown.set_type(7);
  ExtendedFile none(base::File(Path(L"p"), kOpenReadWrite), unknown);
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.error_details(), base::File::FILE_ERROR_FAILED);
  // Type 2 names an encrypted file, but the context carries its key under `legacy` and has no
  // `encrypted` part, so no implementation results.
  extended_file::ExtendedFileContext legacy;
  legacy.set_type(2);
  legacy.mutable_legacy()->set_key(std::string(32, 'k'));
  EXPECT_FALSE(
      ExtendedFile(base::File(Path(L"p"), kOpenReadWrite), legacy).IsValid());
  extended_file::ExtendedFileContext plain_context;
  plain_context.set_type(1);
  // The context is the valid plain one, so the refusal comes from the invalid platform file.
  EXPECT_FALSE(ExtendedFile(base::File(), plain_context).IsValid());
}

TEST_F(ExtendedFileTest, ExtendedInfoGivesTheLogicalSizeOfEncryptedFiles) {
  const base::FilePath block = Path(L"block");
  const base::FilePath stream = Path(L"stream");
  {
    ExtendedFile file =
        OpenFile(block, kCreateReadWrite, kEncrypted, keys_.get());
    // The sizes expected below are these 5000 and 300 bytes; the physical files are larger by at
    // least the metadata block.
    ASSERT_EQ(file.WriteAtCurrentPos(AsBytes(std::string(5000, 'b'))), 5000u);
    ExtendedFile other = OpenFile(stream, kCreateReadWrite,
                                  kEncrypted | kStreamCipher, keys_.get());
    ASSERT_EQ(other.WriteAtCurrentPos(AsBytes(std::string(300, 's'))), 300u);
  }
  base::FileInfo info;
  EXPECT_EQ(GetExtendedFileInfo(block, &info, keys_.get(), "GetFileSize"),
            base::File::FILE_OK);
  EXPECT_EQ(info.size, 5000);
  // The logical size of a stream-mode file is available without a key manager.
  EXPECT_EQ(GetExtendedFileInfo(stream, &info, nullptr, "GetFileSize"),
            base::File::FILE_OK);
  EXPECT_EQ(info.size, 300);
  EXPECT_EQ(GetExtendedFileInfo(Path(L"missing"), &info, nullptr, "x"),
            base::File::FILE_ERROR_NOT_FOUND);
  // Asking about a plain file is an error, not a fallback to its physical size, because there is
  // no metadata to read.
  EXPECT_EQ(GetExtendedFileInfo(PlainFile(L"plain", "p"), &info, nullptr,
                                "GetFileSize"),
            base::File::FILE_ERROR_FAILED);
}

}  // namespace
}  // namespace ferrow
