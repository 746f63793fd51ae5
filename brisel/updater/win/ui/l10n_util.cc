/*
 * Turns a message's base id and a language into text from the string table linked into this
 * module. The language selects an offset in the table below, the offset is added to the base id,
 * and the sum is the string id to load. The formatting, caption and metainstaller functions all
 * get their message text through that one lookup. A failed load gives the caller an empty string
 * and leaves a crash dump, so callers see no error code.
 */
#include "brisel/updater/win/ui/l10n_util.h"

#include <windows.h>

#include <string_view>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "brisel/updater/util/system_error_text.h"
#include "brisel/updater/win/ui/message_ids.h"

// The image this code is linked into: its resources hold the table.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace updater {
namespace {

// Offsets must follow the order of the strings in the resource table: inserting a language shifts
// the offset of every later one, and the string ids must move with it. A message with base id 1000
// has its "de" text at 1012 and its last, "zu", at 1077, so base ids need at least 78 ids between
// them.
constexpr base::win::TranslationEntry kLanguages[] = {
    {L"af", 0},       {L"am", 1},      {L"as", 2},     {L"az", 3},
    {L"be", 4},       {L"bg", 5},      {L"bn", 6},     {L"bs", 7},
    {L"ca", 8},       {L"cs", 9},      {L"cy", 10},    {L"da", 11},
    {L"de", 12},      {L"el", 13},     {L"en-gb", 14}, {L"en-us", 15},
    {L"es", 16},      {L"es-419", 17}, {L"et", 18},    {L"eu", 19},
    {L"fi", 20},      {L"fil", 21},    {L"fr", 22},    {L"fr-ca", 23},
    {L"gl", 24},      {L"gu", 25},     {L"hi", 26},    {L"hr", 27},
    {L"hu", 28},      {L"hy", 29},     {L"id", 30},    {L"is", 31},
    {L"it", 32},      {L"ja", 33},     {L"ka", 34},    {L"kk", 35},
    {L"km", 36},      {L"kn", 37},     {L"ko", 38},    {L"ky", 39},
    {L"lo", 40},      {L"lt", 41},     {L"lv", 42},    {L"mk", 43},
    {L"ml", 44},      {L"mn", 45},     {L"mr", 46},    {L"ms", 47},
    {L"my", 48},      {L"ne", 49},     {L"nl", 50},    {L"no", 51},
    {L"or", 52},      {L"pa", 53},     {L"pl", 54},    {L"pt-br", 55},
    {L"pt-pt", 56},   {L"ro", 57},     {L"ru", 58},    {L"si", 59},
    {L"sk", 60},      {L"sl", 61},     {L"sq", 62},    {L"sr", 63},
    {L"sr-latn", 64}, {L"sv", 65},     {L"sw", 66},    {L"ta", 67},
    {L"te", 68},      {L"th", 69},     {L"tr", 70},    {L"uk", 71},
    {L"uz", 72},      {L"vi", 73},     {L"zh-cn", 74}, {L"zh-hk", 75},
    {L"zh-tw", 76},   {L"zu", 77},
};
// Catches an added or dropped entry, but not a wrong offset or a wrong order.
static_assert(std::size(kLanguages) == 78);

// The longest prefix of `text` of at most `limit` bytes that does not cut a
// UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit)
    return text;
  // Here the text is longer than `limit`, so text[end] is a valid read. Continuation bytes have
  // the form 10xxxxxx; stepping back over them ends at the start of a character, which is then
  // left out whole. With limit 15 and a two-byte character at bytes 14 and 15, `end` goes from 15
  // to 14 and 14 bytes remain.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

// What a failed load leaves for the crash report: the keys hold for the
// dump, and the dump is written at most once a day.
void ReportMissingString(uint32_t base_message_id,
                         uint32_t message_id,
                         DWORD error,
                         const std::wstring& lang) {
  // A named local, because CutUtf8 returns a view into it.
  const std::string lang_utf8 = base::ConvertWideToUTF8(lang);
  VLOG(2) << base_message_id << ", " << message_id << ", " << error << ", "
          << lang_utf8;
  // The keys are function statics, so each is allocated once per process and reused by later
  // failures.
  static base::debug::CrashKeyString* const base_id_key =
      base::debug::AllocateCrashKey("l10_util-base_message_id",
                                    base::debug::Size32);
  static base::debug::CrashKeyString* const message_id_key =
      base::debug::AllocateCrashKey("l10_util-message_id", base::debug::Size32);
  static base::debug::CrashKeyString* const error_key =
      base::debug::AllocateCrashKey("l10_util-error_code", base::debug::Size32);
  static base::debug::CrashKeyString* const lang_key =
      base::debug::AllocateCrashKey("l10_util-lang", base::debug::Size32);
  // These scoped objects must stay named locals declared ahead of the dump call: they live until
  // the function returns, whereas a temporary would be gone before the dump is written.
  base::debug::ScopedCrashKey base_id(base_id_key,
                                      base::NumberToString(base_message_id));
  base::debug::ScopedCrashKey id(message_id_key,
                                 base::NumberToString(message_id));
  base::debug::ScopedCrashKey error_code(error_key,
                                         base::NumberToString(error));
  base::debug::ScopedCrashKey language(lang_key, CutUtf8(lang_utf8, 15));
  base::debug::DumpWithoutCrashing(
      base::Location("GetLocalizedString", "brisel/updater/win/ui/l10n_util.cc",
                     __LINE__),
      base::Days(1));
}

}  // namespace

std::span<const base::win::TranslationEntry> GetUiLanguageTable() {
  // The span points at a constant with static storage, so it stays valid for the whole run.
  return kLanguages;
}

// Only the first preference counts. A failed read, an empty list and an empty first entry all lead
// to en-us; later entries are not tried.
std::wstring PickUiLanguage() {
  std::vector<std::wstring> languages;
  if (base::win::ReadPreferredUILanguages(&languages) && !languages.empty() &&
      !languages.front().empty()) {
    return languages.front();
  }
  return L"en-us";
}

// The last error is cleared first so that a code left over from before this call is not reported
// as the reason for a failed load.
std::wstring GetLocalizedString(uint32_t base_message_id,
                                const std::wstring& lang) {
  ::SetLastError(0);
  const std::wstring language = lang.empty() ? PickUiLanguage() : lang;
  const base::win::TranslationChoice choice =
      base::win::SelectTranslation(language, kLanguages);
  // For example, base id 2000 and the "fr" entry, offset 22, give string id 2022.
  const uint32_t message_id =
      base_message_id + static_cast<uint32_t>(choice.offset);

  // With a length of 0 the loader hands out a pointer into the mapped
  // resource, which is not NUL-terminated.
  const wchar_t* text = nullptr;
  // The address of __ImageBase is the module handle of the image holding this code, so the lookup
  // also works from a DLL, where a null handle would mean the executable. The cast passes the
  // address of `text`, which receives the pointer.
  const int length =
      ::LoadStringW(reinterpret_cast<HINSTANCE>(&__ImageBase), message_id,
                    reinterpret_cast<wchar_t*>(&text), 0);
  // The length bounds the copy, since no terminator follows the text. A length of 0 means there is
  // no such string, or an empty one; both count as a failure.
  if (length > 0 && text)
    return std::wstring(text, static_cast<size_t>(length));

  // GetLastError is evaluated before the call is entered, so the logging inside cannot overwrite
  // the code.
  ReportMissingString(base_message_id, message_id, ::GetLastError(), language);
  return std::wstring();
}

std::wstring GetLocalizedStringFormatted(
    uint32_t base_message_id,
    const std::vector<std::wstring>& replacements,
    const std::wstring& lang) {
  // A failed load has already been reported by the lookup, so the empty text is passed on as it
  // is.
  const std::wstring format = GetLocalizedString(base_message_id, lang);
  if (format.empty())
    return format;
  // "$1" takes replacements[0] and "$2" takes replacements[1].
  return base::ReplaceStringPlaceholders(format, replacements, nullptr);
}

std::wstring GetLocalizedStringFormatted(uint32_t base_message_id,
                                         const std::wstring& replacement,
                                         const std::wstring& lang) {
  // Naming the vector type selects the other overload; passing `replacement` itself would make
  // this function call itself.
  return GetLocalizedStringFormatted(
      base_message_id, std::vector<std::wstring>{replacement}, lang);
}

std::wstring GetInstallerCaption(const std::wstring& bundle_name,
                                 const std::wstring& lang) {
  // The fallback name is looked up in the same `lang` as the title, so the two agree. A given
  // bundle name is used untranslated.
  return GetLocalizedStringFormatted(
      kMsgInstallerTitle,
      bundle_name.empty() ? GetLocalizedString(kMsgProductName, lang)
                          : bundle_name,
      lang);
}

std::wstring GetLocalizedMetainstallerErrorString(uint32_t exit_code,
                                                  uint32_t extra_code,
                                                  const std::wstring& lang) {
  // These names are put into the message as they stand, in every language. 73119 and 73125 are
  // absent because each has a message of its own, chosen before this table is searched.
  static constexpr struct {
    uint32_t code;
    const wchar_t* name;
  } kCodeNames[] = {
      {73011, L"TEMP_DIR_FAILED"},
      {73057, L"UNPACKING_FAILED"},
      {73101, L"GENERIC_INITIALIZATION_FAILURE"},
      {73105, L"COMMAND_STRING_OVERFLOW"},
      {73107, L"WAIT_FOR_PROCESS_FAILED"},
      {73108, L"PATH_STRING_OVERFLOW"},
      {73109, L"UNABLE_TO_GET_WORK_DIRECTORY"},
      {73112, L"UNABLE_TO_EXTRACT_ARCHIVE"},
      {73113, L"UNEXPECTED_ELEVATION_LOOP"},
      {73114, L"UNEXPECTED_DE_ELEVATION_LOOP"},
      {73115, L"UNEXPECTED_ELEVATION_LOOP_SILENT"},
      {73117, L"UNABLE_TO_SET_DIRECTORY_ACL"},
      {73118, L"INVALID_OPTION"},
      {73120, L"FAILED_TO_DE_ELEVATE_METAINSTALLER"},
      {73122, L"RUN_SETUP_FAILED_FILE_NOT_FOUND"},
      {73123, L"RUN_SETUP_FAILED_PATH_NOT_FOUND"},
      {73124, L"RUN_SETUP_FAILED_COULD_NOT_CREATE_PROCESS"},
      {73126, L"UNABLE_TO_GET_EXE_PATH"},
  };
  if (exit_code == 73119) {
    return GetLocalizedStringFormatted(kMsgElevationFailed,
                                       GetTextForSystemError(extra_code), lang);
  }
  if (exit_code == 73125)
    return GetLocalizedString(kMsgWindowsNotSupported, lang);
  for (const auto& [code, name] : kCodeNames) {
    if (code != exit_code)
      continue;
    // "$1" is the name and "$2" the system's text for the extra code. Exit code 73101 with extra
    // code 5 gives GENERIC_INITIALIZATION_FAILURE and the text of Windows error 5; with extra code
    // 0, which is no error, "$2" is filled with nothing.
    return GetLocalizedStringFormatted(
        kMsgSetupError,
        std::vector<std::wstring>{
            name, extra_code ? GetTextForSystemError(extra_code) : L""},
        lang);
  }
  // Codes not handled above, 0 included, end here; the caller must be ready for an empty text.
  VLOG(2) << "GetLocalizedMetainstallerErrorString"
          << ": exit_code=" << exit_code;
  return {};
}

}  // namespace updater
