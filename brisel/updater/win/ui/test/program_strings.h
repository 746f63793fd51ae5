// The string table of a built program, read from its file as the program
// reads its own: for tests that check which messages a program carries.
#ifndef BRISEL_UPDATER_WIN_UI_TEST_PROGRAM_STRINGS_H_
#define BRISEL_UPDATER_WIN_UI_TEST_PROGRAM_STRINGS_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace updater::test {

class ProgramStrings {
 public:
  explicit ProgramStrings(const wchar_t* path)
      : module_(::LoadLibraryExW(
            path,
            nullptr,
            LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~ProgramStrings() {
    if (module_)
      ::FreeLibrary(module_);
  }
  ProgramStrings(const ProgramStrings&) = delete;
  ProgramStrings& operator=(const ProgramStrings&) = delete;

  bool loaded() const { return module_ != nullptr; }

  // String `id`, or nullopt when the program's table has none.
  std::optional<std::wstring> Load(uint32_t id) const {
    const wchar_t* text = nullptr;
    const int length =
        ::LoadStringW(module_, id, reinterpret_cast<wchar_t*>(&text), 0);
    if (length <= 0 || !text)
      return std::nullopt;
    return std::wstring(text, static_cast<size_t>(length));
  }

  std::wstring Text(uint32_t base_id, int offset) const {
    return Load(base_id + static_cast<uint32_t>(offset)).value_or(L"");
  }

 private:
  HMODULE module_;
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_WIN_UI_TEST_PROGRAM_STRINGS_H_
