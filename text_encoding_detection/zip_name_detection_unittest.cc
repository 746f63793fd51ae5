// Zip entry names stored in a legacy code page without the UTF-8 flag: the
// raw names of archives written by python3's zipfile, joined as the unzip
// service joins them, are detected, and the detected code page decodes
// them through the zip reader.
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "gtest/gtest.h"
#include "text_encoding_detection/test/detect.h"
#include "third_party/zlib/zembla/zip_reader.h"

namespace text_encoding_detection {
namespace {

base::FilePath FixturePath(const char* name) {
  return base::FilePath::FromUTF8(ZIP_NAME_FIXTURES_DIR).AppendUTF8(name);
}

// The unzip service's choice for "auto": the detected code page for the
// Shift-JIS variants and IBM866, else UTF-8 (the empty name).
std::string CodePageForNames(Encoding encoding) {
  if (IsShiftJisVariant(encoding) || encoding == RUSSIAN_CP866)
    return std::string(EncodingName(encoding));
  return std::string();
}

// Raw names of every entry, joined with no separator.
std::string JoinedRawNames(const base::FilePath& path) {
  base::File file(path, base::File::kOpenExisting | base::File::kRead);
  EXPECT_TRUE(file.IsValid());
  zip::ZipReader reader;
  EXPECT_TRUE(reader.OpenFromHandle(file.GetHandle()));
  std::string joined;
  while (const zip::ZipEntryInfo* entry = reader.NextEntry())
    joined += entry->raw_name;
  return joined;
}

std::vector<std::wstring> DecodedPaths(const base::FilePath& path,
                                       const std::string& code_page) {
  base::File file(path, base::File::kOpenExisting | base::File::kRead);
  EXPECT_TRUE(file.IsValid());
  zip::ZipReader reader;
  reader.SetEncoding(code_page);
  EXPECT_TRUE(reader.OpenFromHandle(file.GetHandle()));
  std::vector<std::wstring> paths;
  while (const zip::ZipEntryInfo* entry = reader.NextEntry()) {
    EXPECT_FALSE(entry->is_unsafe) << entry->raw_name;
    paths.push_back(entry->path.value());
  }
  EXPECT_TRUE(reader.ok());
  return paths;
}

TEST(ZipNameDetectionTest, LegacyCodePageNamesDecodeWithTheDetectedPage) {
  const struct {
    const char* archive;
    Encoding detected;
    const char* code_page;
    std::vector<std::wstring> paths;
  } kCases[] = {
      {"cp932_names.zip",
       JAPANESE_SHIFT_JIS,
       "Shift_JIS",
       {L"資料/", L"資料/報告書_2024年度.xlsx", L"資料/会議の議事録.docx",
        L"写真/京都旅行/金閣寺.jpg", L"写真/京都旅行/清水寺.jpg", L"説明書.txt",
        L"プログラム/設定ファイル.ini", L"①はじめに.txt"}},
      {"cp866_names.zip",
       RUSSIAN_CP866,
       "IBM866",
       {L"Документы/", L"Документы/Отчёт за март.doc",
        L"Документы/Договор поставки.pdf", L"Фотографии/Москва зимой.jpg",
        L"Фотографии/Санкт-Петербург.jpg", L"Прочти меня.txt",
        L"Программа/настройки.ini"}},
      {"utf8_names.zip",
       UTF8,
       "",
       {L"données/café.txt", L"данные/отчёт.doc", L"数据/报告.pdf"}},
      {"ascii_names.zip",
       ASCII_7BIT,
       "",
       {L"readme.txt", L"docs/", L"docs/setup.ini"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.archive);
    const base::FilePath path = FixturePath(c.archive);
    const std::string names = JoinedRawNames(path);
    ASSERT_FALSE(names.empty());
    const test::Detection d = test::Detect(names);
    EXPECT_EQ(c.detected, d.encoding) << EncodingName(d.encoding);
    const std::string code_page = CodePageForNames(d.encoding);
    EXPECT_EQ(c.code_page, code_page);
    EXPECT_EQ(c.paths, DecodedPaths(path, code_page));
  }
}

TEST(ZipNameDetectionTest, LegacyNamesReadAsUtf8AreDamaged) {
  // Without detection the reader takes the names for UTF-8, which is what
  // the detection saves them from.
  for (const char* archive : {"cp932_names.zip", "cp866_names.zip"}) {
    SCOPED_TRACE(archive);
    for (const std::wstring& path : DecodedPaths(FixturePath(archive), ""))
      EXPECT_NE(std::wstring::npos, path.find(L'\uFFFD')) << path.size();
  }
}

}  // namespace
}  // namespace text_encoding_detection
