// Detection of a block of zip entry names and of a long text, beside ICU's
// conversion of the same bytes from the answered code page, which a caller
// runs anyway to decode them. Not part of the test run; see
// docs/benchmarks.md.
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "text_encoding_detection/compact_enc_det.h"
#include "unicode/ucnv.h"

namespace text_encoding_detection {
namespace {

// Converts through ICU into an oversized buffer and cuts it to the length ICU returns, so no
// measuring call is needed first. Any ICU failure, a too small buffer included, gives an empty
// string.
std::string FromUtf8(const std::string& utf8, const char* code_page) {
  UErrorCode error = U_ZERO_ERROR;
  std::string out(utf8.size() * 4 + 16, '\0');
  const int32_t size = ucnv_convert(
      code_page, "UTF-8", out.data(), static_cast<int32_t>(out.size()),
      utf8.data(), static_cast<int32_t>(utf8.size()), &error);
  if (U_FAILURE(error))
    return std::string();
  out.resize(size);
  return out;
}

// Entry names in the code page, about `size` bytes together.
std::vector<std::string> NameList(const char* code_page,
                                  const char* const* names,
                                  int count,
                                  size_t size) {
  std::vector<std::string> list;
  size_t total = 0;
  // Cycles through the names until their converted bytes, not their number, reach `size`. The last
  // name is added whole, so the list may run over by part of a name.
  for (int i = 0; total < size; ++i) {
    list.push_back(FromUtf8(names[i % count], code_page));
    total += list.back().size();
  }
  return list;
}

// No separator goes between the names. Those in this file end in ASCII extensions, so a two-byte
// character of one does not run into the next.
std::string Joined(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names)
    joined += name;
  return joined;
}

const char* const kJapaneseNames[] = {
    "資料/報告書_2024年度.xlsx",   "資料/会議の議事録.docx",
    "写真/京都旅行/金閣寺.jpg",    "説明書.txt",
    "プログラム/設定ファイル.ini",
};
const char* const kRussianNames[] = {
    "Документы/Отчёт за март.doc",
    "Документы/Договор поставки.pdf",
    "Фотографии/Москва зимой.jpg",
    "Прочти меня.txt",
};
const char kJapaneseText[] =
    "このプログラムは、指定されたディレクトリの内容を一覧表示します。"
    "オプションが指定されない場合、要素はアルファベット順に並べられます。"
    "長いオプションで必須となっている引数は短いオプションでも必須です。\n";

// The rate counts the whole buffer for each iteration, even if the detector stops early: for the
// 256 KiB text it tells bytes offered per second, not bytes examined.
void Detect(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    int consumed = 0;
    bool reliable = false;
    benchmark::DoNotOptimize(CompactEncDet::DetectEncoding(
        bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, nullptr,
        UNKNOWN_ENCODING, kUnknownLanguage, kPlainTextCorpus, true, &consumed,
        &reliable));
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

// Opens the converter once, outside the timed loop, so the figure is for conversion alone;
// ConvertEachName includes the opening.
void Convert(benchmark::State& state,
             const std::string& bytes,
             const char* code_page) {
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(code_page, &error);
  if (U_FAILURE(error)) {
    state.SkipWithError("no converter");
    return;
  }
  // Shift_JIS and IBM866 give at most one UTF-16 unit per input byte, so the byte count plus some
  // slack holds the output.
  std::u16string out(bytes.size() + 16, u'\0');
  for (auto _ : state) {
    // ICU functions return at once when handed a failure code, so an error left from one iteration
    // would turn the later ones into empty work.
    error = U_ZERO_ERROR;
    ucnv_resetToUnicode(converter);
    benchmark::DoNotOptimize(ucnv_toUChars(
        converter, out.data(), static_cast<int32_t>(out.size()), bytes.data(),
        static_cast<int32_t>(bytes.size()), &error));
  }
  ucnv_close(converter);
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

// The zip reader opens a converter for each entry name.
void ConvertEachName(benchmark::State& state,
                     const std::vector<std::string>& names,
                     const char* code_page) {
  // One buffer serves all the names, so each must convert to at most 1024 units; the names here
  // are a few dozen bytes at the longest.
  std::u16string out(1024, u'\0');
  size_t bytes = 0;
  for (const std::string& name : names)
    bytes += name.size();
  for (auto _ : state) {
    for (const std::string& name : names) {
      UErrorCode error = U_ZERO_ERROR;
      UConverter* converter = ucnv_open(code_page, &error);
      // Bytes that cannot be decoded become a substitution character instead of ending the
      // conversion.
      ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr,
                          nullptr, nullptr, &error);
      benchmark::DoNotOptimize(ucnv_toUChars(
          converter, out.data(), static_cast<int32_t>(out.size()), name.data(),
          static_cast<int32_t>(name.size()), &error));
      ucnv_close(converter);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// Built on first use and kept for the run. The benchmarks pass the result as an argument, so the
// building is over before the timed loop starts. The 5 must match the entries of kJapaneseNames,
// since the index is taken modulo it.
const std::vector<std::string>& ShiftJisNameList() {
  static const std::vector<std::string> names =
      NameList("Shift_JIS", kJapaneseNames, 5, 1024);
  return names;
}
const std::vector<std::string>& Cp866NameList() {
  static const std::vector<std::string> names =
      NameList("IBM866", kRussianNames, 4, 1024);
  return names;
}
const std::string& ShiftJisNames() {
  static const std::string bytes = Joined(ShiftJisNameList());
  return bytes;
}
const std::string& Cp866Names() {
  static const std::string bytes = Joined(Cp866NameList());
  return bytes;
}
const std::string& ShiftJisText() {
  static const std::string bytes = [] {
    std::string utf8;
    // Japanese characters shrink from three bytes in UTF-8 to two in Shift_JIS, so 600 KiB become
    // about 400 KiB. That leaves enough for the resize below to cut the text rather than pad it
    // with zero bytes.
    while (utf8.size() < 600 * 1024)
      utf8 += kJapaneseText;
    std::string text = FromUtf8(utf8, "Shift_JIS");
    text.resize(256 * 1024);
    return text;
  }();
  return bytes;
}

void BM_DetectShiftJisNames1KiB(benchmark::State& state) {
  Detect(state, ShiftJisNames());
}
void BM_IcuConvertShiftJisNames1KiB(benchmark::State& state) {
  Convert(state, ShiftJisNames(), "Shift_JIS");
}
void BM_IcuConvertShiftJisNamesEach1KiB(benchmark::State& state) {
  ConvertEachName(state, ShiftJisNameList(), "Shift_JIS");
}
void BM_DetectCp866Names1KiB(benchmark::State& state) {
  Detect(state, Cp866Names());
}
void BM_IcuConvertCp866Names1KiB(benchmark::State& state) {
  Convert(state, Cp866Names(), "IBM866");
}
void BM_IcuConvertCp866NamesEach1KiB(benchmark::State& state) {
  ConvertEachName(state, Cp866NameList(), "IBM866");
}
void BM_DetectShiftJisText256KiB(benchmark::State& state) {
  Detect(state, ShiftJisText());
}
void BM_IcuConvertShiftJisText256KiB(benchmark::State& state) {
  Convert(state, ShiftJisText(), "Shift_JIS");
}

BENCHMARK(BM_DetectShiftJisNames1KiB);
BENCHMARK(BM_IcuConvertShiftJisNames1KiB);
BENCHMARK(BM_IcuConvertShiftJisNamesEach1KiB);
BENCHMARK(BM_DetectCp866Names1KiB);
BENCHMARK(BM_IcuConvertCp866Names1KiB);
BENCHMARK(BM_IcuConvertCp866NamesEach1KiB);
BENCHMARK(BM_DetectShiftJisText256KiB);
BENCHMARK(BM_IcuConvertShiftJisText256KiB);

}  // namespace
}  // namespace text_encoding_detection
