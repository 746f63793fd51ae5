// The update client's error model: a category, a code within it and an
// extra code (usually an operating-system or library error). The numbers
// reach the server in pings and the persisted data, so they are fixed.
#ifndef COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_ERRORS_H_
#define COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_ERRORS_H_

#include <stdint.h>

#include <string>

namespace update_client {

enum class ErrorCategory : int32_t {
  kNone = 0,
  // CrxDownloaderError, a network error or a background transfer HRESULT.
  kDownload = 1,
  kUnpack = 2,
  kInstall = 3,
  kService = 4,
  // ProtocolError, an HTTP status from 400 to 599, or a network error.
  kUpdateCheck = 5,
  kUnknown = 6,
  // The application installer's own exit code or HRESULT.
  kInstaller = 7,
};

enum class CrxDownloaderError : int32_t {
  NO_URL = 10,
  NO_HASH = 11,
  BAD_HASH = 12,
  DISK_FULL = 13,
  DOWNLOAD_CANCELLED = 14,
  DOWNLOAD_DIR_FAILED = 15,
  BITS_TOO_MANY_JOBS = 512,
  GENERIC_ERROR = -1,
};

enum class UnpackerError : int32_t {
  kNone = 0,
  kInvalidParams = 1,
  // The extra code is the verifier's result.
  kInvalidFile = 2,
  // The extra code is the operating-system error.
  kUnzipPathError = 3,
  kUnzipFailed = 4,
  kBadManifest = 6,
  kBadExtension = 7,
  kIoError = 10,
  kDeltaVerificationFailure = 11,
  kDeltaBadCommands = 12,
  kDeltaUnsupportedCommand = 13,
  kDeltaOperationFailure = 14,
  kDeltaPatchProcessFailure = 15,
  kDeltaMissingExistingFile = 16,
  kPuffinMissingPreviousCrx = 18,
  kFailedToAddToCache = 19,
  kFailedToCreateCacheDir = 20,
  kCrxCacheNotProvided = 21,
  kCrxCacheMetadataInvalid = 22,
  kCrxCacheFileNotFound = 23,
  kXzFailed = 27,
  kPatchOutputHashMismatch = 28,
};

enum class InstallError : int32_t {
  NONE = 0,
  FINGERPRINT_WRITE_FAILED = 2,
  BAD_MANIFEST = 3,
  GENERIC_ERROR = 9,
  MOVE_FILES_ERROR = 10,
  SET_PERMISSIONS_FAILED = 11,
  INVALID_VERSION = 12,
  VERSION_NOT_UPGRADED = 13,
  NO_DIR_COMPONENT_USER = 14,
  CLEAN_INSTALL_DIR_FAILED = 15,
  INSTALL_VERIFICATION_FAILED = 16,
  MISSING_INSTALL_PARAMS = 17,
  LAUNCH_PROCESS_FAILED = 18,
  // Codes from here up are the installer's own.
  CUSTOM_ERROR_BASE = 100,
};

enum class ServiceError : int32_t {
  NONE = 0,
  SERVICE_WAIT_FAILED = 1,
  UPDATE_DISABLED = 2,
  CANCELLED = 3,
  CHECK_FOR_UPDATE_ONLY = 4,
  CRX_NOT_FOUND = 6,
};

// Update-check errors. The ones from -10006 on name the "status" of an
// application's "updatecheck" answer.
enum class ProtocolError : int32_t {
  NONE = 0,
  RESPONSE_NOT_TRUSTED = -10000,
  MISSING_URLS = -10002,
  PARSE_FAILED = -10003,
  UPDATE_RESPONSE_NOT_FOUND = -10004,
  URL_FETCHER_FAILED = -10005,
  UNKNOWN_APPLICATION = -10006,
  RESTRICTED_APPLICATION = -10007,
  INVALID_APPID = -10008,
  OS_NOT_SUPPORTED = -10009,
  HW_NOT_SUPPORTED = -10010,
  NO_HASH_DATA = -10011,
  UNSUPPORTED_PROTOCOL = -10012,
  INTERNAL = -10013,
  INEXPRESSIBLE = -10015,
  UNKNOWN_STATUS = -10016,
  INVALID_OPERATION = -10017,
};

// The error of one step. Category kNone means success; code 0 means no
// error within the category.
struct CategorizedError {
  ErrorCategory category = ErrorCategory::kNone;
  int32_t code = 0;
  int32_t extra = 0;

  bool operator==(const CategorizedError&) const = default;
};

// The code's name inside the namespace, for example
// "update_client::InstallError::GENERIC_ERROR"; a number that names no code
// is written as the enumeration followed by the number in parentheses.
std::string ErrorCodeToString(CrxDownloaderError error);
std::string ErrorCodeToString(UnpackerError error);
std::string ErrorCodeToString(InstallError error);
std::string ErrorCodeToString(ServiceError error);
std::string ErrorCodeToString(ProtocolError error);

// "kNone" ... "kInstaller", or "ErrorCategory(N)" for another number.
std::string ErrorCategoryToString(ErrorCategory category);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_ERRORS_H_
