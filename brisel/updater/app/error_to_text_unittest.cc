/*
 * Checks the exact text ErrorToText returns. A table of categories and codes is run through
 * several combinations of extra code and session id, and smaller tests cover code 0, unknown
 * categories with their log lines, and the choice of language. English messages are spelled out in
 * full, while system texts and French messages are fetched at run time from the same functions the
 * code under test calls, so those checks prove which text is chosen rather than how it is worded.
 */
#include "brisel/updater/app/error_to_text.h"

#include <windows.h>

#include <string>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "brisel/updater/util/system_error_text.h"
#include "brisel/updater/win/ui/l10n_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Uses the same cast and lookup as the code under test, so a row built with it holds whatever
// wording the system supplies.
std::string System(int code) {
  return base::ConvertWideToUTF8(
      GetTextForSystemError(static_cast<DWORD>(code)));
}

// `expected` is the main text alone; the loop adds the suffixes.
struct Row {
  int category;
  int code;
  std::string expected;
};

// Besides the named codes, each category has a row for a code without a name, such as 1/5, 4/5 or
// 7/1603, to exercise the fallback to the system's text. Adding a code to a table in
// error_to_text.cc calls for a row here, since nothing derives the rows from those tables.
TEST(ErrorToTextTest, EveryRowOfTheTable) {
  // A std::string rather than a literal, so that the + expressions in the rows compile.
  const std::string u = "update_client::";
  // The final period is part of some messages and not of others: download, unpack, service and
  // update check errors end in one after the argument, while "Install error: ", "Installer error:
  // " and "Reboot required: " don't. The rows 400, 599 and 600 mark the edges of the HTTP range,
  // and 7/0x80040907 expects the text of 1618.
  const Row rows[] = {
      {1, 10, "Download error: " + u + "CrxDownloaderError::NO_URL."},
      {1, 11, "Download error: " + u + "CrxDownloaderError::NO_HASH."},
      {1, 512,
       "Download error: " + u + "CrxDownloaderError::BITS_TOO_MANY_JOBS."},
      {1, -1, "Download error: " + u + "CrxDownloaderError::GENERIC_ERROR."},
      {1, 12, "The downloaded file failed verification."},
      {1, 13, "Not enough disk space."},
      {1, 5, "Download error: " + System(5) + "."},
      {2, 1, "Unpack error: " + u + "UnpackerError::kInvalidParams."},
      {2, 2, "Unpack error: " + u + "UnpackerError::kInvalidFile."},
      {2, 3, "Unpack error: " + u + "UnpackerError::kUnzipPathError."},
      {2, 4, "Unpack error: " + u + "UnpackerError::kUnzipFailed."},
      {2, 6, "Unpack error: " + u + "UnpackerError::kBadManifest."},
      {2, 7, "Unpack error: " + u + "UnpackerError::kBadExtension."},
      {2, 10, "Unpack error: " + u + "UnpackerError::kIoError."},
      {2, 11,
       "Unpack error: " + u + "UnpackerError::kDeltaVerificationFailure."},
      {2, 12, "Unpack error: " + u + "UnpackerError::kDeltaBadCommands."},
      {2, 13,
       "Unpack error: " + u + "UnpackerError::kDeltaUnsupportedCommand."},
      {2, 14, "Unpack error: " + u + "UnpackerError::kDeltaOperationFailure."},
      {2, 15,
       "Unpack error: " + u + "UnpackerError::kDeltaPatchProcessFailure."},
      {2, 16,
       "Unpack error: " + u + "UnpackerError::kDeltaMissingExistingFile."},
      {2, 18,
       "Unpack error: " + u + "UnpackerError::kPuffinMissingPreviousCrx."},
      {2, 21, "Unpack error: " + u + "UnpackerError::kCrxCacheNotProvided."},
      {2, 19,
       "Failed to cache the downloaded installer. Error: " + u +
           "UnpackerError::kFailedToAddToCache."},
      {2, 20,
       "Failed to cache the downloaded installer. Error: " + u +
           "UnpackerError::kFailedToCreateCacheDir."},
      {2, 5, "Unpack error: " + System(5) + "."},
      {3, 2, "Install error: " + u + "InstallError::FINGERPRINT_WRITE_FAILED"},
      {3, 3, "Install error: " + u + "InstallError::BAD_MANIFEST"},
      {3, 9, "Install error: " + u + "InstallError::GENERIC_ERROR"},
      {3, 10, "Install error: " + u + "InstallError::MOVE_FILES_ERROR"},
      {3, 11, "Install error: " + u + "InstallError::SET_PERMISSIONS_FAILED"},
      {3, 12, "Install error: " + u + "InstallError::INVALID_VERSION"},
      {3, 13, "Install error: " + u + "InstallError::VERSION_NOT_UPGRADED"},
      {3, 14, "Install error: " + u + "InstallError::NO_DIR_COMPONENT_USER"},
      {3, 15, "Install error: " + u + "InstallError::CLEAN_INSTALL_DIR_FAILED"},
      {3, 16,
       "Install error: " + u + "InstallError::INSTALL_VERIFICATION_FAILED"},
      {3, 17, "Install error: " + u + "InstallError::MISSING_INSTALL_PARAMS"},
      {3, 18, "Install error: " + u + "InstallError::LAUNCH_PROCESS_FAILED"},
      {3, 100, "Install error: " + u + "InstallError::CUSTOM_ERROR_BASE"},
      {3, 1, "Install error: " + System(1)},
      {4, 1, "Service error: " + u + "ServiceError::SERVICE_WAIT_FAILED."},
      {4, 2, "Service error: " + u + "ServiceError::UPDATE_DISABLED."},
      {4, 4, "Service error: " + u + "ServiceError::CHECK_FOR_UPDATE_ONLY."},
      {4, 3, "The installation has been cancelled."},
      {4, 5, "Service error: " + System(5) + "."},
      {5, 401,
       "Unable to connect to the Internet. HTTP 401 Unauthorized. Please check "
       "your proxy configuration."},
      {5, 403,
       "Unable to connect to the Internet. HTTP 403 Forbidden. Please check "
       "your proxy configuration."},
      {5, 407,
       "Unable to connect to the Internet. Proxy server requires "
       "authentication."},
      {5, static_cast<int>(0x80072EE7),
       "Unable to connect to the Internet. If you use a firewall, please "
       "ensure updater.exe is in the allowlist."},
      {5, -10013,
       "Installation failed because of an update server internal error."},
      {5, -10012,
       "Installation failed because of an unsupported protocol error."},
      {5, -10011,
       "Installation failed because the update server does not have any hash "
       "data for the application."},
      {5, -10010,
       "Installation failed because your computer does not meet the minimum "
       "hardware requirements."},
      {5, -10009,
       "Installation failed because this version of the operating system is "
       "not supported."},
      {5, -10007,
       "Installation failed because access is restricted in this country."},
      {5, -10006,
       "Unable to install, the application is unknown to the server."},
      {5, -10008, "Update check error: " + u + "ProtocolError::INVALID_APPID."},
      {5, -10005,
       "Update check error: " + u + "ProtocolError::URL_FETCHER_FAILED."},
      {5, -10004,
       "Update check error: " + u +
           "ProtocolError::UPDATE_RESPONSE_NOT_FOUND."},
      {5, -10003, "Update check error: " + u + "ProtocolError::PARSE_FAILED."},
      {5, -10002, "Update check error: " + u + "ProtocolError::MISSING_URLS."},
      {5, -10000,
       "Update check error: " + u + "ProtocolError::RESPONSE_NOT_TRUSTED."},
      {5, 404, "Update check error: HTTP 404."},
      {5, 400, "Update check error: HTTP 400."},
      {5, 599, "Update check error: HTTP 599."},
      {5, 600, "Update check error: " + System(600) + "."},
      {5, -10001, "Update check error: " + System(-10001) + "."},
      {7, static_cast<int>(0x80040812),
       "Install error: Your network administrator has applied a Group Policy "
       "that prevents installation: QUIMDATE_E_APP_INSTALL_DISABLED_BY_POLICY"},
      {7, static_cast<int>(0x80040813),
       "Install error: Your network administrator has applied a Group Policy "
       "that prevents installation: QUIMDATE_E_APP_UPDATE_DISABLED_BY_POLICY"},
      {7, static_cast<int>(0x8004081F),
       "Install error: Your network administrator has applied a Group Policy "
       "that prevents installation: "
       "QUIMDATE_E_APP_UPDATE_DISABLED_BY_POLICY_MANUAL"},
      {7, static_cast<int>(0x80040900),
       "Install error: The installer filename is invalid or unsupported."},
      {7, static_cast<int>(0x80040901),
       "Install error: The installer process failed to start."},
      {7, static_cast<int>(0x80040904),
       "Install error: The installer did not complete. The installation has "
       "been aborted."},
      {7, static_cast<int>(0x80040907), "Installer error: " + System(1618)},
      {7, 1641, "Reboot required: " + System(1641)},
      {7, 3010, "Reboot required: " + System(3010)},
      {7, 3011, "Reboot required: " + System(3011)},
      {7, 1603, "Installer error: " + System(1603)},
  };
  for (const Row& row : rows) {
    // All rows share the same expectations, so the trace is what identifies the failing one, for
    // example "7/3010".
    SCOPED_TRACE(testing::Message() << row.category << "/" << row.code);
    // With extra code 0 and an empty session id nothing may be appended, not even a line break.
    EXPECT_EQ(ErrorToText(row.category, row.code, 0, "en-us", ""),
              row.expected);
    // The extra code and the session id follow on lines of their own.
    EXPECT_EQ(ErrorToText(row.category, row.code, 2, "en-us", "S"),
              row.expected + "\nExtra code: 0x2.\n Session ID: S");
    // A negative extra code must appear as its 32-bit unsigned value, which is also the longest
    // text the formatting buffer has to hold.
    EXPECT_EQ(ErrorToText(row.category, row.code, -1, "en-us", ""),
              row.expected + "\nExtra code: 0xffffffff.");
    // The session id alone follows the main text directly, with no line left for the absent extra
    // code, and its braces come through unchanged.
    EXPECT_EQ(ErrorToText(row.category, row.code, 0, "en-us", "{s-1}"),
              row.expected + "\n Session ID: {s-1}");
  }
}

// The first call passes both an extra code and a session id to show that neither is appended. The
// second uses category 6, which MainText has no case for, to show that code 0 wins there too.
TEST(ErrorToTextTest, CodeZeroIsEmptyWhateverElse) {
  EXPECT_EQ(ErrorToText(1, 0, 5, "en-us", "S"), "");
  EXPECT_EQ(ErrorToText(6, 0, 0, "en-us", ""), "");
}

TEST(ErrorToTextTest, UnknownCategoryKeepsOnlyItsSuffixes) {
  // Has to exist before the calls below, since their log lines are what it collects.
  base::test::ScopedLogCapture capture;
  EXPECT_EQ(ErrorToText(6, 5, 0, "en-us", ""), "");
  // With no main text the result starts with the line break that normally separates the suffix
  // from it.
  EXPECT_EQ(ErrorToText(0, 5, 3, "en-us", "S"),
            "\nExtra code: 0x3.\n Session ID: S");
  EXPECT_EQ(ErrorToText(9, 5, 0, "en-us", "S"), "\n Session ID: S");
  // An assertion rather than an expectation, because the lines below index the first three
  // entries. They are expected in the order of the calls: categories 6, 0 and 9.
  ASSERT_GE(capture.lines.size(), 3u);
  EXPECT_EQ(capture.lines[0].first, logging::LOGGING_ERROR);
  EXPECT_EQ(capture.lines[0].second, "Unknown error category: kUnknown");
  EXPECT_EQ(capture.lines[1].second, "Unknown error category: kNone");
  // 9 has no enumerator name, so the log shows the number itself.
  EXPECT_EQ(capture.lines[2].second,
            "Unknown error category: Unknown UpdateService_ErrorCategory "
            "value: 9");
}

// Brings localized wide strings into the UTF-8 form that ErrorToText returns.
std::string Utf8(const std::wstring& text) {
  return base::ConvertWideToUTF8(text);
}

// Passes "fr" throughout. Most messages must follow it, but download codes 12 and 13 must come out
// in the language of PickUiLanguage instead.
TEST(ErrorToTextTest, MessagesLoadInTheGivenLanguageButTwoInTheUsers) {
  const std::string french_check =
      Utf8(GetLocalizedStringFormatted(3238, L"HTTP 404", L"fr"));
  // If the French text were the same as the English one, the comparison below couldn't tell
  // whether the language was honoured, so the test stops here.
  ASSERT_NE(french_check, "Update check error: HTTP 404.");
  // The extra code line must be in French as well, not just the main text.
  EXPECT_EQ(ErrorToText(5, 404, 1, "fr", ""),
            french_check + "\n" +
                Utf8(GetLocalizedStringFormatted(2458, L"0x1", L"fr")));

  // Verification and disk-space failures speak the user's language.
  const std::wstring user_language = PickUiLanguage();
  // rfind with position 0 is a prefix test, so "fr" and "fr-CA" both match. With a French user
  // language the two texts compared at the end would be the same and the last check would fail.
  // The checks above have already run by the time the test is skipped.
  if (user_language.rfind(L"fr", 0) == 0)
    GTEST_SKIP() << "the user's own language is French";
  // The argument is French, yet the expected text is in the user's language.
  EXPECT_EQ(ErrorToText(1, 12, 0, "fr", ""),
            Utf8(GetLocalizedString(2146, user_language)));
  EXPECT_EQ(ErrorToText(1, 13, 0, "fr", ""),
            Utf8(GetLocalizedString(5812, user_language)));
  // The equality above would also hold if both languages had the same text; this shows that they
  // differ and that "fr" was really ignored.
  EXPECT_NE(ErrorToText(1, 13, 0, "fr", ""),
            Utf8(GetLocalizedString(5812, L"fr")));
}

}  // namespace
}  // namespace updater
