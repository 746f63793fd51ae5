// A screenshot of the whole screen of the window tests' display, as the X
// server shows it, for a person to look at.
#ifndef BRISEL_UPDATER_WIN_UI_TEST_ROOT_SCREENSHOT_H_
#define BRISEL_UPDATER_WIN_UI_TEST_ROOT_SCREENSHOT_H_

#include <string>

namespace updater::test {

// Writes "<name>-root.png" into `directory` (on drive Z:) with ImageMagick's
// import; a test failure when import is present and no file appears.
void SaveRootScreenshot(const std::wstring& directory,
                        const std::wstring& name);

}  // namespace updater::test

#endif  // BRISEL_UPDATER_WIN_UI_TEST_ROOT_SCREENSHOT_H_
