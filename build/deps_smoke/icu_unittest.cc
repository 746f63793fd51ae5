// ICU with the build's trimmed data: UTS 46 host-name conversion and the
// code-page converters the system uses.
#include <windows.h>

#include <set>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "unicode/ucnv.h"
#include "unicode/uidna.h"
#include "unicode/uloc.h"

namespace {

std::u16string NameToAscii(std::u16string_view name, uint32_t* errors) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                    UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  if (U_FAILURE(status))
    return {};
  UChar out[256];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t size =
      uidna_nameToASCII(idna, name.data(), static_cast<int32_t>(name.size()),
                        out, 256, &info, &status);
  uidna_close(idna);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  *errors = info.errors;
  return U_SUCCESS(status) ? std::u16string(out, size) : std::u16string();
}

TEST(IcuTest, Uts46ConvertsANonAsciiHost) {
  uint32_t errors = 0;
  EXPECT_EQ(NameToAscii(u"bücher.example", &errors), u"xn--bcher-kva.example");
  EXPECT_EQ(errors, 0u);
  // Non-transitional processing keeps the sharp s.
  EXPECT_EQ(NameToAscii(u"FAß.de", &errors), u"xn--fa-hia.de");
  EXPECT_EQ(errors, 0u);
}

TEST(IcuTest, Uts46ReportsABidiViolation) {
  uint32_t errors = 0;
  // A label that starts with a digit and holds a right-to-left letter.
  NameToAscii(u"0\u05d0.example", &errors);
  EXPECT_NE(errors & UIDNA_ERROR_BIDI, 0u);
}

struct CodePageCase {
  const char* name;
  std::u16string_view text;
  std::string_view bytes;
};

class IcuCodePageTest : public testing::TestWithParam<CodePageCase> {};

TEST_P(IcuCodePageTest, RoundTripsKnownText) {
  const CodePageCase& c = GetParam();
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(c.name, &status);
  ASSERT_TRUE(U_SUCCESS(status)) << c.name << ": " << u_errorName(status);

  char bytes[64];
  const int32_t byte_count =
      ucnv_fromUChars(converter, bytes, sizeof(bytes), c.text.data(),
                      static_cast<int32_t>(c.text.size()), &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  EXPECT_EQ(std::string_view(bytes, byte_count), c.bytes);

  UChar text[64];
  const int32_t text_size =
      ucnv_toUChars(converter, text, 64, c.bytes.data(),
                    static_cast<int32_t>(c.bytes.size()), &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  EXPECT_EQ(std::u16string_view(text, text_size), c.text);
  ucnv_close(converter);
}

INSTANTIATE_TEST_SUITE_P(
    CodePages,
    IcuCodePageTest,
    testing::Values(
        CodePageCase{"UTF-8", u"caf\u00e9", "caf\xc3\xa9"},
        CodePageCase{"Shift_JIS", u"日本語", "\x93\xfa\x96\x7b\x8c\xea"},
        CodePageCase{"CP932", u"①日本語", "\x87\x40\x93\xfa\x96\x7b\x8c\xea"},
        CodePageCase{"IBM866", u"Привет", "\x8f\xe0\xa8\xa2\xa5\xe2"},
        CodePageCase{"windows-1252", u"café €", "caf\xe9 \x80"},
        CodePageCase{"IBM437", u"Straße ü",
                     "Stra\xe1"
                     "e \x81"}));

// The converters ICU can open are exactly those the build keeps: the tables
// of scripts/deps/icu-data-filter.json (one more is weight that nothing
// uses, one less fails the zip entries named in it) and the algorithmic
// converters of the web's encodings (UCONFIG_ONLY_HTML_CONVERSION in
// build_icu).
TEST(IcuTest, OpensOnlyTheConvertersTheBuildKeeps) {
  std::set<std::string> tables;
  std::set<std::string> algorithmic;
  const int32_t count = ucnv_countAvailable();
  for (int32_t i = 0; i < count; ++i) {
    const char* name = ucnv_getAvailableName(i);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    ASSERT_TRUE(U_SUCCESS(status)) << name << ": " << u_errorName(status);
    const UConverterType type = ucnv_getType(converter);
    ucnv_close(converter);
    if (type == UCNV_SBCS || type == UCNV_DBCS || type == UCNV_MBCS ||
        type == UCNV_EBCDIC_STATEFUL) {
      tables.insert(name);
    } else {
      algorithmic.insert(name);
    }
  }
  EXPECT_EQ(tables,
            (std::set<std::string>{"ibm-437_P100-1995", "ibm-5348_P100-1997",
                                   "ibm-866_P100-1995", "ibm-943_P15A-2003"}));
  EXPECT_EQ(
      algorithmic,
      (std::set<std::string>{
          "UTF-8", "UTF-16", "UTF-16BE", "UTF-16LE", "UTF16_PlatformEndian",
          "UTF16_OppositeEndian", "UTF-16BE,version=1", "UTF-16LE,version=1",
          "UTF-16,version=1", "UTF-16,version=2", "ISO-8859-1", "US-ASCII",
          "ISO_2022,locale=ja,version=0"}));
}

// ICU's platform code names the locale code weakly (build_icu), so that a
// program that reads ICU's data without asking for a locale links none of
// it. A program that asks for the default locale links it, and gets the
// user's Windows locale in ICU's canonical form (or ICU's "en_US" when
// that form cannot be made).
TEST(IcuTest, DefaultLocaleIsTheUsersWindowsLocale) {
  wchar_t windows_name[LOCALE_NAME_MAX_LENGTH] = {};
  ASSERT_GT(GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SNAME,
                            windows_name, LOCALE_NAME_MAX_LENGTH),
            0);
  std::string name;
  for (const wchar_t* c = windows_name; *c; ++c)
    name += static_cast<char>(*c);
  char canonical[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_canonicalize(name.c_str(), canonical, sizeof(canonical), &status);
  const std::string expected = U_SUCCESS(status) ? canonical : "en_US";

  EXPECT_EQ(uloc_getDefault(), expected) << "Windows locale " << name;
  EXPECT_EQ(expected.find('-'), std::string::npos) << expected;
}

TEST(IcuTest, UnknownCodePageFailsToOpen) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("x-no-such-code-page", &status);
  EXPECT_TRUE(U_FAILURE(status));
  EXPECT_EQ(converter, nullptr);
}

}  // namespace
