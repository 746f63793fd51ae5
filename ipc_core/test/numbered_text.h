// Texts of numbered test parcels, "<prefix><n>". Built by appending: GCC 12
// at -O3 wrongly warns (-Wrestrict) about a short literal added to a
// temporary string.
#ifndef IPC_CORE_TEST_NUMBERED_TEXT_H_
#define IPC_CORE_TEST_NUMBERED_TEXT_H_

#include <string>
#include <string_view>

namespace ipcz::test {

inline std::string NumberedText(std::string_view prefix, int n) {
  std::string text(prefix);
  text.append(std::to_string(n));
  return text;
}

}  // namespace ipcz::test

#endif  // IPC_CORE_TEST_NUMBERED_TEXT_H_
