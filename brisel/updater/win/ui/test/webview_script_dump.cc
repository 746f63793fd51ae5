// Writes the WebView2 window's page and a set of its updateUI calls into a
// directory, for the page and script tests that run them in node:
//   page.html    the page, UTF-8
//   scripts.tsv  one line per call: the status text as hexadecimal UTF-16
//                code units, the position, the marquee flag and the script
#include <fstream>
#include <string>
#include <vector>

#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/win/ui/webview_page.h"

namespace {

struct Call {
  std::wstring status;
  int position;
  bool marquee;
};

std::vector<Call> Calls() {
  std::vector<Call> calls = {
      {L"Initializing...", 0, true},
      {L"Downloading Quorvia...", 60, false},
      {L"Installing Quorvia...", 0, true},
      {L"Done.", 100, false},
      {L"Cancelled after 105 %", 105, false},
      {L"Negative", -5, true},
      {L"", 1, false},
      {L"Say \"hi\" and 'bye'", 2, false},
      {L"C:\\Program Files\\Quorvia\\", 3, false},
      {L"\\\"", 4, false},
      {L"\\", 5, false},
      {L"line one\nline two", 6, false},
      {L"carriage\rreturn", 7, false},
      {L"both\r\nends\n", 8, false},
      {L"line\x2028separator", 9, false},
      {L"paragraph\x2029separator", 10, false},
      {std::wstring(L"nul\0inside", 10), 11, false},
      {L"</script><script>alert(1)</script>", 12, false},
      {L"`${backtick}`", 13, false},
      {L"Fran\x00E7" L"ais \x4E2D\x6587 \xD83D\xDE00", 14, false},
      {L"\x2028\x2029\r\n\"'\\", 15, true},
  };
  // Every other control character, and DEL.
  std::wstring controls;
  for (wchar_t c = 1; c < 0x20; ++c)
    controls.push_back(c);
  controls.push_back(0x7F);
  calls.push_back({controls, 16, false});
  return calls;
}

std::string Hex(const std::wstring& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const wchar_t c : text) {
    for (int shift = 12; shift >= 0; shift -= 4)
      hex.push_back(kHex[(c >> shift) & 0xF]);
  }
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  const std::string directory = argv[1];
  std::ofstream page(directory + "/page.html", std::ios::binary);
  page << base::ConvertWideToUTF8(updater::ui::kWebViewPageHtml);
  std::ofstream scripts(directory + "/scripts.tsv", std::ios::binary);
  for (const Call& call : Calls()) {
    scripts << Hex(call.status) << '\t' << call.position << '\t'
            << (call.marquee ? "true" : "false") << '\t'
            << base::ConvertWideToUTF8(updater::ui::MakeUpdateUiScript(
                   call.status, call.position, call.marquee))
            << '\n';
  }
  page.close();
  scripts.close();
  return page && scripts ? 0 : 1;
}
