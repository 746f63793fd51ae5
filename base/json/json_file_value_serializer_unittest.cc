/*
 * Exercises the file deserializer against real files in a temporary directory, checking the
 * returned value, the numeric code, the message and the recorded read size together. The failure
 * cases provoke real Windows errors, such as a sharing violation, instead of faking them. Codes
 * are written as plain numbers, so renumbering the enum would make these tests fail.
 */
#include "base/json/json_file_value_serializer.h"

#include <windows.h>

#include <span>
#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/json/json_reader.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Each test writes its files into a directory of its own.
class JsonFileDeserializerTest : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without its directory.
  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }

  // EXPECT_TRUE is used because the ASSERT macros need a function returning void. The base::
  // prefix is needed too, as the plain name would find this member.
  FilePath WriteFile(const wchar_t* name, std::string_view contents) {
    FilePath path = temp_dir_.GetPath().Append(name);
    EXPECT_TRUE(base::WriteFile(
        path, std::span<const uint8_t>(
                  reinterpret_cast<const uint8_t*>(contents.data()),
                  contents.size())));
    return path;
  }

  TempDirScope temp_dir_;
};

TEST_F(JsonFileDeserializerTest, ReadsAFileAndRecordsItsSize) {
  // The line feed ends the note; without it the closing brace would belong to the comment and the
  // object would never close.
  const std::string kJson = "{\"a\": [1, 2] // stored documents have notes\n}";
  FilePath path = WriteFile(L"prefs.json", kJson);
  JsonFileDeserializer deserializer(path, kJsonAllowComments);
  // Values no error path produces, so the checks below show that success leaves both outputs
  // unwritten.
  int code = -1;
  std::string message = "untouched";
  std::unique_ptr<Value> value = deserializer.Deserialize(&code, &message);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->GetDict().FindList("a")->size(), 2u);
  EXPECT_EQ(deserializer.get_last_read_size(), kJson.size());
  EXPECT_EQ(code, -1);
  EXPECT_EQ(message, "untouched");
}

TEST_F(JsonFileDeserializerTest, SyntaxErrorsAreCodeOneAfterASuccessfulRead) {
  FilePath path = WriteFile(L"bad.json", "{\"a\": }");
  JsonFileDeserializer deserializer(path);
  int code = 0;
  std::string message;
  EXPECT_EQ(deserializer.Deserialize(&code, &message), nullptr);
  EXPECT_EQ(code, 1);
  // In the text {"a": } the closing brace is the seventh byte, found where a value should start.
  EXPECT_EQ(message, "unexpected character at line 1 column 7");
  // All 7 bytes were read, so the size stays although parsing failed.
  EXPECT_EQ(deserializer.get_last_read_size(), 7u);
}

TEST_F(JsonFileDeserializerTest, MissingFileIsCode1003) {
  JsonFileDeserializer deserializer(
      temp_dir_.GetPath().Append(L"missing.json"));
  int code = 0;
  std::string message;
  EXPECT_EQ(deserializer.Deserialize(&code, &message), nullptr);
  EXPECT_EQ(code, 1003);
  EXPECT_EQ(message, "File doesn't exist.");
  EXPECT_EQ(deserializer.get_last_read_size(), 0u);
  // Both outputs are optional on the failure path as well.
  EXPECT_EQ(deserializer.Deserialize(nullptr, nullptr), nullptr);
}

TEST_F(JsonFileDeserializerTest, FileHeldOpenWithoutSharingIsLocked) {
  FilePath path = WriteFile(L"locked.json", "[1]");
  JsonFileDeserializer deserializer(path);
  // A successful read first gives the object a nonzero size for the failed one to clear.
  ASSERT_NE(deserializer.Deserialize(nullptr, nullptr), nullptr);
  EXPECT_EQ(deserializer.get_last_read_size(), 3u);

  // Share mode 0 refuses other opens while this handle lives, so the read meets a sharing
  // violation.
  HANDLE holder = CreateFileW(path.value().c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  int code = 0;
  std::string message;
  EXPECT_EQ(deserializer.Deserialize(&code, &message), nullptr);
  CloseHandle(holder);
  EXPECT_EQ(code, 1002);
  EXPECT_EQ(message, "File locked.");
  // The size of the failed read replaces the earlier one.
  EXPECT_EQ(deserializer.get_last_read_size(), 0u);
}

// Windows refuses to open a directory as an ordinary file with an access error, which is
// classified before the existence check could turn it into 1001.
TEST_F(JsonFileDeserializerTest, DirectoryIsAccessDenied) {
  JsonFileDeserializer deserializer(temp_dir_.GetPath());
  int code = 0;
  std::string message;
  EXPECT_EQ(deserializer.Deserialize(&code, &message), nullptr);
  EXPECT_EQ(code, 1000);
  EXPECT_EQ(message, "Access denied.");
}

TEST_F(JsonFileDeserializerTest, ParentReferenceIsRefusedWithoutAStaleError) {
  WriteFile(L"p.json", "[1]");
  // The path leaves the directory and comes back, so it names the existing p.json; the existence
  // check therefore gives 1001, not 1003.
  FilePath through_parent = temp_dir_.GetPath()
                                .Append(L"..")
                                .Append(temp_dir_.GetPath().BaseName())
                                .Append(L"p.json");
  JsonFileDeserializer deserializer(through_parent);
  // An error left by earlier work must not decide the code.
  SetLastError(ERROR_ACCESS_DENIED);
  int code = 0;
  std::string message;
  EXPECT_EQ(deserializer.Deserialize(&code, &message), nullptr);
  // A surviving ERROR_ACCESS_DENIED would give 1000 here.
  EXPECT_EQ(code, 1001);
  EXPECT_EQ(message, "Can't read file.");
}

}  // namespace
}  // namespace base
