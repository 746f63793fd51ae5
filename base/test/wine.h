// Run-time detection of Wine, so a test of Windows behaviour can skip the one
// check where Wine is known to differ (the gap is named at the skip).
#ifndef BASE_TEST_WINE_H_
#define BASE_TEST_WINE_H_

namespace base::test {

// True when the process runs under Wine rather than Windows.
bool IsRunningUnderWine();

}  // namespace base::test

// Skips the rest of the current test under Wine; `gap` says what Wine lacks.
#define SKIP_UNDER_WINE(gap)                              \
  do {                                                    \
    if (::base::test::IsRunningUnderWine())               \
      GTEST_SKIP() << "Wine gap: " << (gap);              \
  } while (0)

#endif  // BASE_TEST_WINE_H_
