// Puts the user's look (dark mode in the registry, high contrast in the
// system parameters) into a known state for a test and back after it.
#ifndef BRISEL_UPDATER_WIN_UI_TEST_SCOPED_LOOK_H_
#define BRISEL_UPDATER_WIN_UI_TEST_SCOPED_LOOK_H_

#include <windows.h>

#include <optional>

namespace updater::ui::test {

class ScopedLook {
 public:
  enum class Mode { kLight, kDark, kHighContrast };

  explicit ScopedLook(Mode mode);
  ScopedLook(const ScopedLook&) = delete;
  ScopedLook& operator=(const ScopedLook&) = delete;
  ~ScopedLook();

  // False when the platform would not take the mode (high contrast).
  bool applied() const { return applied_; }

 private:
  bool key_existed_ = false;
  std::optional<DWORD> saved_value_;
  DWORD saved_high_contrast_flags_ = 0;
  bool applied_ = false;
};

}  // namespace updater::ui::test

#endif  // BRISEL_UPDATER_WIN_UI_TEST_SCOPED_LOOK_H_
