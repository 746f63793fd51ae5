/*
 * Pins the number and the text of the update client's error codes and categories. Each code test
 * fills a table of Code rows for one enumeration and passes it to ExpectCodes, which compares
 * every row with the enumerator's value and with the result of ErrorCodeToString. The remaining
 * tests cover the categories, numbers without an enumerator, and the default state of
 * CategorizedError. Expected values are written out as literals, so renumbering or renaming a
 * listed enumerator fails a test.
 */
#include "components/update_client/update_client_errors.h"

#include <string>

#include "gtest/gtest.h"

namespace update_client {
namespace {

// Numbers travel in pings and persisted data; names appear in texts.
template <typename Enum>
struct Code {
  // The enumerator under test; its type also decides which ErrorCodeToString overload the row
  // exercises.
  Enum code;
  // Typed by hand rather than computed from the enumerator, because a derived value would follow a
  // renumbering and the check could not fail.
  int value;
  // The complete expected text, including the namespace and the enumeration, so a wrong
  // enumeration name passed to Named is caught too.
  const char* text;
};

// Taking the array by reference lets the compiler deduce both the enumeration and the row count,
// so a table can grow without a size to update. The enumeration must have an ErrorCodeToString
// overload, or the template does not compile.
template <typename Enum, size_t N>
void ExpectCodes(const Code<Enum> (&cases)[N]) {
  // EXPECT_EQ records a failure and goes on, so one run reports every wrong row instead of
  // stopping at the first.
  for (const auto& c : cases) {
    // The scoped enumeration needs the cast to be compared with an int. The text is appended
    // because two bare numbers would not show which row failed.
    EXPECT_EQ(static_cast<int>(c.code), c.value) << c.text;
    // The left side is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(ErrorCodeToString(c.code), c.text);
  }
}

// Covers the two values that stand apart from the run of 10 to 15: 512, and -1 as the one negative
// code.
TEST(UpdateClientErrorsTest, DownloaderCodes) {
  const Code<CrxDownloaderError> kCases[] = {
      {CrxDownloaderError::NO_URL, 10,
       "update_client::CrxDownloaderError::NO_URL"},
      {CrxDownloaderError::NO_HASH, 11,
       "update_client::CrxDownloaderError::NO_HASH"},
      {CrxDownloaderError::BAD_HASH, 12,
       "update_client::CrxDownloaderError::BAD_HASH"},
      {CrxDownloaderError::DISK_FULL, 13,
       "update_client::CrxDownloaderError::DISK_FULL"},
      {CrxDownloaderError::DOWNLOAD_CANCELLED, 14,
       "update_client::CrxDownloaderError::DOWNLOAD_CANCELLED"},
      {CrxDownloaderError::DOWNLOAD_DIR_FAILED, 15,
       "update_client::CrxDownloaderError::DOWNLOAD_DIR_FAILED"},
      {CrxDownloaderError::BITS_TOO_MANY_JOBS, 512,
       "update_client::CrxDownloaderError::BITS_TOO_MANY_JOBS"},
      {CrxDownloaderError::GENERIC_ERROR, -1,
       "update_client::CrxDownloaderError::GENERIC_ERROR"},
  };
  ExpectCodes(kCases);
}

TEST(UpdateClientErrorsTest, UnpackerCodes) {
  // The jumps in the numbers, such as 4 to 6 and 23 to 27, are part of what is pinned. Closing a
  // gap would shift the later codes and fail their rows.
  const Code<UnpackerError> kCases[] = {
      {UnpackerError::kInvalidParams, 1,
       "update_client::UnpackerError::kInvalidParams"},
      {UnpackerError::kInvalidFile, 2,
       "update_client::UnpackerError::kInvalidFile"},
      {UnpackerError::kUnzipPathError, 3,
       "update_client::UnpackerError::kUnzipPathError"},
      {UnpackerError::kUnzipFailed, 4,
       "update_client::UnpackerError::kUnzipFailed"},
      {UnpackerError::kBadManifest, 6,
       "update_client::UnpackerError::kBadManifest"},
      {UnpackerError::kBadExtension, 7,
       "update_client::UnpackerError::kBadExtension"},
      {UnpackerError::kIoError, 10, "update_client::UnpackerError::kIoError"},
      {UnpackerError::kDeltaVerificationFailure, 11,
       "update_client::UnpackerError::kDeltaVerificationFailure"},
      {UnpackerError::kDeltaBadCommands, 12,
       "update_client::UnpackerError::kDeltaBadCommands"},
      {UnpackerError::kDeltaUnsupportedCommand, 13,
       "update_client::UnpackerError::kDeltaUnsupportedCommand"},
      {UnpackerError::kDeltaOperationFailure, 14,
       "update_client::UnpackerError::kDeltaOperationFailure"},
      {UnpackerError::kDeltaPatchProcessFailure, 15,
       "update_client::UnpackerError::kDeltaPatchProcessFailure"},
      {UnpackerError::kDeltaMissingExistingFile, 16,
       "update_client::UnpackerError::kDeltaMissingExistingFile"},
      {UnpackerError::kPuffinMissingPreviousCrx, 18,
       "update_client::UnpackerError::kPuffinMissingPreviousCrx"},
      {UnpackerError::kFailedToAddToCache, 19,
       "update_client::UnpackerError::kFailedToAddToCache"},
      {UnpackerError::kFailedToCreateCacheDir, 20,
       "update_client::UnpackerError::kFailedToCreateCacheDir"},
      {UnpackerError::kCrxCacheNotProvided, 21,
       "update_client::UnpackerError::kCrxCacheNotProvided"},
      {UnpackerError::kCrxCacheMetadataInvalid, 22,
       "update_client::UnpackerError::kCrxCacheMetadataInvalid"},
      {UnpackerError::kCrxCacheFileNotFound, 23,
       "update_client::UnpackerError::kCrxCacheFileNotFound"},
      {UnpackerError::kXzFailed, 27, "update_client::UnpackerError::kXzFailed"},
      {UnpackerError::kPatchOutputHashMismatch, 28,
       "update_client::UnpackerError::kPatchOutputHashMismatch"},
  };
  ExpectCodes(kCases);
}

TEST(UpdateClientErrorsTest, InstallCodes) {
  // The last row fixes the base at 100, the point from which codes belong to the installer. Moving
  // it would change how an installer's own numbers overlap with the named ones.
  const Code<InstallError> kCases[] = {
      {InstallError::FINGERPRINT_WRITE_FAILED, 2,
       "update_client::InstallError::FINGERPRINT_WRITE_FAILED"},
      {InstallError::BAD_MANIFEST, 3,
       "update_client::InstallError::BAD_MANIFEST"},
      {InstallError::GENERIC_ERROR, 9,
       "update_client::InstallError::GENERIC_ERROR"},
      {InstallError::MOVE_FILES_ERROR, 10,
       "update_client::InstallError::MOVE_FILES_ERROR"},
      {InstallError::SET_PERMISSIONS_FAILED, 11,
       "update_client::InstallError::SET_PERMISSIONS_FAILED"},
      {InstallError::INVALID_VERSION, 12,
       "update_client::InstallError::INVALID_VERSION"},
      {InstallError::VERSION_NOT_UPGRADED, 13,
       "update_client::InstallError::VERSION_NOT_UPGRADED"},
      {InstallError::NO_DIR_COMPONENT_USER, 14,
       "update_client::InstallError::NO_DIR_COMPONENT_USER"},
      {InstallError::CLEAN_INSTALL_DIR_FAILED, 15,
       "update_client::InstallError::CLEAN_INSTALL_DIR_FAILED"},
      {InstallError::INSTALL_VERIFICATION_FAILED, 16,
       "update_client::InstallError::INSTALL_VERIFICATION_FAILED"},
      {InstallError::MISSING_INSTALL_PARAMS, 17,
       "update_client::InstallError::MISSING_INSTALL_PARAMS"},
      {InstallError::LAUNCH_PROCESS_FAILED, 18,
       "update_client::InstallError::LAUNCH_PROCESS_FAILED"},
      {InstallError::CUSTOM_ERROR_BASE, 100,
       "update_client::InstallError::CUSTOM_ERROR_BASE"},
  };
  ExpectCodes(kCases);
}

TEST(UpdateClientErrorsTest, ServiceCodes) {
  // 5 is left out between CHECK_FOR_UPDATE_ONLY and CRX_NOT_FOUND, which must stay at 6.
  const Code<ServiceError> kCases[] = {
      {ServiceError::SERVICE_WAIT_FAILED, 1,
       "update_client::ServiceError::SERVICE_WAIT_FAILED"},
      {ServiceError::UPDATE_DISABLED, 2,
       "update_client::ServiceError::UPDATE_DISABLED"},
      {ServiceError::CANCELLED, 3, "update_client::ServiceError::CANCELLED"},
      {ServiceError::CHECK_FOR_UPDATE_ONLY, 4,
       "update_client::ServiceError::CHECK_FOR_UPDATE_ONLY"},
      {ServiceError::CRX_NOT_FOUND, 6,
       "update_client::ServiceError::CRX_NOT_FOUND"},
  };
  ExpectCodes(kCases);
}

TEST(UpdateClientErrorsTest, ProtocolCodes) {
  // The values run downwards and skip -10001 and -10014; the first of these serves below as an
  // example of a number without a name.
  const Code<ProtocolError> kCases[] = {
      {ProtocolError::RESPONSE_NOT_TRUSTED, -10000,
       "update_client::ProtocolError::RESPONSE_NOT_TRUSTED"},
      {ProtocolError::MISSING_URLS, -10002,
       "update_client::ProtocolError::MISSING_URLS"},
      {ProtocolError::PARSE_FAILED, -10003,
       "update_client::ProtocolError::PARSE_FAILED"},
      {ProtocolError::UPDATE_RESPONSE_NOT_FOUND, -10004,
       "update_client::ProtocolError::UPDATE_RESPONSE_NOT_FOUND"},
      {ProtocolError::URL_FETCHER_FAILED, -10005,
       "update_client::ProtocolError::URL_FETCHER_FAILED"},
      {ProtocolError::UNKNOWN_APPLICATION, -10006,
       "update_client::ProtocolError::UNKNOWN_APPLICATION"},
      {ProtocolError::RESTRICTED_APPLICATION, -10007,
       "update_client::ProtocolError::RESTRICTED_APPLICATION"},
      {ProtocolError::INVALID_APPID, -10008,
       "update_client::ProtocolError::INVALID_APPID"},
      {ProtocolError::OS_NOT_SUPPORTED, -10009,
       "update_client::ProtocolError::OS_NOT_SUPPORTED"},
      {ProtocolError::HW_NOT_SUPPORTED, -10010,
       "update_client::ProtocolError::HW_NOT_SUPPORTED"},
      {ProtocolError::NO_HASH_DATA, -10011,
       "update_client::ProtocolError::NO_HASH_DATA"},
      {ProtocolError::UNSUPPORTED_PROTOCOL, -10012,
       "update_client::ProtocolError::UNSUPPORTED_PROTOCOL"},
      {ProtocolError::INTERNAL, -10013,
       "update_client::ProtocolError::INTERNAL"},
      {ProtocolError::INEXPRESSIBLE, -10015,
       "update_client::ProtocolError::INEXPRESSIBLE"},
      {ProtocolError::UNKNOWN_STATUS, -10016,
       "update_client::ProtocolError::UNKNOWN_STATUS"},
      {ProtocolError::INVALID_OPERATION, -10017,
       "update_client::ProtocolError::INVALID_OPERATION"},
  };
  ExpectCodes(kCases);
}

TEST(UpdateClientErrorsTest, CategoriesAndNumbersWithoutAName) {
  // A local row type is used because categories are converted by ErrorCategoryToString, which
  // ExpectCodes does not call. The last row, 8, is one past the highest category and checks the
  // fallback text.
  const struct {
    ErrorCategory category;
    int value;
    const char* text;
  } kCases[] = {
      {ErrorCategory::kNone, 0, "kNone"},
      {ErrorCategory::kDownload, 1, "kDownload"},
      {ErrorCategory::kUnpack, 2, "kUnpack"},
      {ErrorCategory::kInstall, 3, "kInstall"},
      {ErrorCategory::kService, 4, "kService"},
      {ErrorCategory::kUpdateCheck, 5, "kUpdateCheck"},
      {ErrorCategory::kUnknown, 6, "kUnknown"},
      {ErrorCategory::kInstaller, 7, "kInstaller"},
      {static_cast<ErrorCategory>(8), 8, "ErrorCategory(8)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(static_cast<int>(c.category), c.value);
    EXPECT_EQ(ErrorCategoryToString(c.category), c.text);
  }
  // Installer-specific codes above the base carry no name of their own.
  EXPECT_EQ(ErrorCodeToString(static_cast<InstallError>(1234)),
            "update_client::InstallError(1234)");
  // This number lies inside the range of the enumeration, between -10000 and -10002, so it shows
  // that a gap is treated like a number beyond the ends. It also checks that the minus sign is
  // kept.
  EXPECT_EQ(ErrorCodeToString(static_cast<ProtocolError>(-10001)),
            "update_client::ProtocolError(-10001)");
}

TEST(UpdateClientErrorsTest, CategorizedErrorDefaultsToSuccess) {
  // A const object without an initializer compiles here only because each field has a default
  // value in the struct; dropping one of those defaults would break the build.
  const CategorizedError error;
  EXPECT_EQ(error.category, ErrorCategory::kNone);
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.extra, 0);
  // The extra parentheses keep the preprocessor from splitting the braced value at its commas into
  // several macro arguments. Code 3 in the service category is CANCELLED. The comparison uses the
  // struct's defaulted ==, from which C++20 derives !=.
  EXPECT_NE(error, (CategorizedError{ErrorCategory::kService, 3, 0}));
}

}  // namespace
}  // namespace update_client
