/*
 * Turns an error category or an error code into readable text. Each ErrorCodeToString overload
 * serves one enumeration: its switch hands the enumerator's spelling to Named, and a value that
 * matches no case drops out of the switch to Unnamed, which writes the number instead.
 * ErrorCategoryToString takes the same two steps but returns the bare enumerator name. The
 * functions keep no state and accept any 32-bit number cast to the enumeration.
 */
#include "components/update_client/update_client_errors.h"

#include <string_view>

#include "base/strings/string_number_conversions.h"

namespace update_client {
namespace {

// Both helpers begin with this prefix, so the two forms of a code's text are qualified alike. They
// convert it to std::string first because + does not join two string views.
constexpr std::string_view kNamespace = "update_client::";

// Builds the text for a number that has no enumerator. The sign is kept, so -10001 as a
// ProtocolError becomes "update_client::ProtocolError(-10001)". Callers cast to int32_t, the
// underlying type of these enumerations, so the value passes through unchanged.
std::string Unnamed(std::string_view enumeration, int32_t value) {
  return std::string(kNamespace) + std::string(enumeration) + "(" +
         base::NumberToString(value) + ")";
}

// Adds only the second "::", since the prefix brings the first: "InstallError" and "NONE" give
// "update_client::InstallError::NONE". The name is not checked against the enumerator, so the
// literal at a call must be changed by hand when the enumerator is renamed.
std::string Named(std::string_view enumeration, std::string_view name) {
  return std::string(kNamespace) + std::string(enumeration) +
         "::" + std::string(name);
}

}  // namespace

std::string ErrorCategoryToString(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::kNone:
      return "kNone";
    case ErrorCategory::kDownload:
      return "kDownload";
    case ErrorCategory::kUnpack:
      return "kUnpack";
    case ErrorCategory::kInstall:
      return "kInstall";
    case ErrorCategory::kService:
      return "kService";
    case ErrorCategory::kUpdateCheck:
      return "kUpdateCheck";
    case ErrorCategory::kUnknown:
      return "kUnknown";
    case ErrorCategory::kInstaller:
      return "kInstaller";
  }
  // Reached only by numbers outside 0 to 7, which an enumeration with a fixed underlying type may
  // legally hold. The enumeration's name is added here because a bare number would not say what it
  // belongs to.
  return "ErrorCategory(" +
         base::NumberToString(static_cast<int32_t>(category)) + ")";
}

// The switch has no default label, here and in the other overloads, so a compiler that checks
// enumeration switches can point out an enumerator without a case.
std::string ErrorCodeToString(CrxDownloaderError error) {
  switch (error) {
    case CrxDownloaderError::NO_URL:
      return Named("CrxDownloaderError", "NO_URL");
    case CrxDownloaderError::NO_HASH:
      return Named("CrxDownloaderError", "NO_HASH");
    case CrxDownloaderError::BAD_HASH:
      return Named("CrxDownloaderError", "BAD_HASH");
    case CrxDownloaderError::DISK_FULL:
      return Named("CrxDownloaderError", "DISK_FULL");
    case CrxDownloaderError::DOWNLOAD_CANCELLED:
      return Named("CrxDownloaderError", "DOWNLOAD_CANCELLED");
    case CrxDownloaderError::DOWNLOAD_DIR_FAILED:
      return Named("CrxDownloaderError", "DOWNLOAD_DIR_FAILED");
    case CrxDownloaderError::BITS_TOO_MANY_JOBS:
      return Named("CrxDownloaderError", "BITS_TOO_MANY_JOBS");
    case CrxDownloaderError::GENERIC_ERROR:
      return Named("CrxDownloaderError", "GENERIC_ERROR");
  }
  // A download error can also be a network error or an HRESULT. Cast to this type, such a number
  // ends here, unless it equals an enumerator: -1 always reads as GENERIC_ERROR, whatever produced
  // it.
  return Unnamed("CrxDownloaderError", static_cast<int32_t>(error));
}

std::string ErrorCodeToString(UnpackerError error) {
  switch (error) {
    case UnpackerError::kNone:
      return Named("UnpackerError", "kNone");
    case UnpackerError::kInvalidParams:
      return Named("UnpackerError", "kInvalidParams");
    case UnpackerError::kInvalidFile:
      return Named("UnpackerError", "kInvalidFile");
    case UnpackerError::kUnzipPathError:
      return Named("UnpackerError", "kUnzipPathError");
    case UnpackerError::kUnzipFailed:
      return Named("UnpackerError", "kUnzipFailed");
    case UnpackerError::kBadManifest:
      return Named("UnpackerError", "kBadManifest");
    case UnpackerError::kBadExtension:
      return Named("UnpackerError", "kBadExtension");
    case UnpackerError::kIoError:
      return Named("UnpackerError", "kIoError");
    case UnpackerError::kDeltaVerificationFailure:
      return Named("UnpackerError", "kDeltaVerificationFailure");
    case UnpackerError::kDeltaBadCommands:
      return Named("UnpackerError", "kDeltaBadCommands");
    case UnpackerError::kDeltaUnsupportedCommand:
      return Named("UnpackerError", "kDeltaUnsupportedCommand");
    case UnpackerError::kDeltaOperationFailure:
      return Named("UnpackerError", "kDeltaOperationFailure");
    case UnpackerError::kDeltaPatchProcessFailure:
      return Named("UnpackerError", "kDeltaPatchProcessFailure");
    case UnpackerError::kDeltaMissingExistingFile:
      return Named("UnpackerError", "kDeltaMissingExistingFile");
    case UnpackerError::kPuffinMissingPreviousCrx:
      return Named("UnpackerError", "kPuffinMissingPreviousCrx");
    case UnpackerError::kFailedToAddToCache:
      return Named("UnpackerError", "kFailedToAddToCache");
    case UnpackerError::kFailedToCreateCacheDir:
      return Named("UnpackerError", "kFailedToCreateCacheDir");
    case UnpackerError::kCrxCacheNotProvided:
      return Named("UnpackerError", "kCrxCacheNotProvided");
    case UnpackerError::kCrxCacheMetadataInvalid:
      return Named("UnpackerError", "kCrxCacheMetadataInvalid");
    case UnpackerError::kCrxCacheFileNotFound:
      return Named("UnpackerError", "kCrxCacheFileNotFound");
    case UnpackerError::kXzFailed:
      return Named("UnpackerError", "kXzFailed");
    case UnpackerError::kPatchOutputHashMismatch:
      return Named("UnpackerError", "kPatchOutputHashMismatch");
  }
  // The enumeration has gaps at 5, 8, 9, 17 and 24 to 26, so 5 is written as
  // "update_client::UnpackerError(5)".
  return Unnamed("UnpackerError", static_cast<int32_t>(error));
}

// The argument's type selects the overload, and the same number means different things in each: 3
// is BAD_MANIFEST here but CANCELLED as a ServiceError. A raw code must therefore be cast to the
// enumeration that fits its category.
std::string ErrorCodeToString(InstallError error) {
  switch (error) {
    case InstallError::NONE:
      return Named("InstallError", "NONE");
    case InstallError::FINGERPRINT_WRITE_FAILED:
      return Named("InstallError", "FINGERPRINT_WRITE_FAILED");
    case InstallError::BAD_MANIFEST:
      return Named("InstallError", "BAD_MANIFEST");
    case InstallError::GENERIC_ERROR:
      return Named("InstallError", "GENERIC_ERROR");
    case InstallError::MOVE_FILES_ERROR:
      return Named("InstallError", "MOVE_FILES_ERROR");
    case InstallError::SET_PERMISSIONS_FAILED:
      return Named("InstallError", "SET_PERMISSIONS_FAILED");
    case InstallError::INVALID_VERSION:
      return Named("InstallError", "INVALID_VERSION");
    case InstallError::VERSION_NOT_UPGRADED:
      return Named("InstallError", "VERSION_NOT_UPGRADED");
    case InstallError::NO_DIR_COMPONENT_USER:
      return Named("InstallError", "NO_DIR_COMPONENT_USER");
    case InstallError::CLEAN_INSTALL_DIR_FAILED:
      return Named("InstallError", "CLEAN_INSTALL_DIR_FAILED");
    case InstallError::INSTALL_VERIFICATION_FAILED:
      return Named("InstallError", "INSTALL_VERIFICATION_FAILED");
    case InstallError::MISSING_INSTALL_PARAMS:
      return Named("InstallError", "MISSING_INSTALL_PARAMS");
    case InstallError::LAUNCH_PROCESS_FAILED:
      return Named("InstallError", "LAUNCH_PROCESS_FAILED");
    case InstallError::CUSTOM_ERROR_BASE:
      return Named("InstallError", "CUSTOM_ERROR_BASE");
  }
  // Installer codes above the base arrive here: 100 itself is named CUSTOM_ERROR_BASE, while 101
  // becomes "update_client::InstallError(101)".
  return Unnamed("InstallError", static_cast<int32_t>(error));
}

std::string ErrorCodeToString(ServiceError error) {
  switch (error) {
    case ServiceError::NONE:
      return Named("ServiceError", "NONE");
    case ServiceError::SERVICE_WAIT_FAILED:
      return Named("ServiceError", "SERVICE_WAIT_FAILED");
    case ServiceError::UPDATE_DISABLED:
      return Named("ServiceError", "UPDATE_DISABLED");
    case ServiceError::CANCELLED:
      return Named("ServiceError", "CANCELLED");
    case ServiceError::CHECK_FOR_UPDATE_ONLY:
      return Named("ServiceError", "CHECK_FOR_UPDATE_ONLY");
    case ServiceError::CRX_NOT_FOUND:
      return Named("ServiceError", "CRX_NOT_FOUND");
  }
  // Within the range of the enumeration only 5 has no name; larger and negative numbers end here
  // as well.
  return Unnamed("ServiceError", static_cast<int32_t>(error));
}

std::string ErrorCodeToString(ProtocolError error) {
  switch (error) {
    case ProtocolError::NONE:
      return Named("ProtocolError", "NONE");
    case ProtocolError::RESPONSE_NOT_TRUSTED:
      return Named("ProtocolError", "RESPONSE_NOT_TRUSTED");
    case ProtocolError::MISSING_URLS:
      return Named("ProtocolError", "MISSING_URLS");
    case ProtocolError::PARSE_FAILED:
      return Named("ProtocolError", "PARSE_FAILED");
    case ProtocolError::UPDATE_RESPONSE_NOT_FOUND:
      return Named("ProtocolError", "UPDATE_RESPONSE_NOT_FOUND");
    case ProtocolError::URL_FETCHER_FAILED:
      return Named("ProtocolError", "URL_FETCHER_FAILED");
    case ProtocolError::UNKNOWN_APPLICATION:
      return Named("ProtocolError", "UNKNOWN_APPLICATION");
    case ProtocolError::RESTRICTED_APPLICATION:
      return Named("ProtocolError", "RESTRICTED_APPLICATION");
    case ProtocolError::INVALID_APPID:
      return Named("ProtocolError", "INVALID_APPID");
    case ProtocolError::OS_NOT_SUPPORTED:
      return Named("ProtocolError", "OS_NOT_SUPPORTED");
    case ProtocolError::HW_NOT_SUPPORTED:
      return Named("ProtocolError", "HW_NOT_SUPPORTED");
    case ProtocolError::NO_HASH_DATA:
      return Named("ProtocolError", "NO_HASH_DATA");
    case ProtocolError::UNSUPPORTED_PROTOCOL:
      return Named("ProtocolError", "UNSUPPORTED_PROTOCOL");
    case ProtocolError::INTERNAL:
      return Named("ProtocolError", "INTERNAL");
    case ProtocolError::INEXPRESSIBLE:
      return Named("ProtocolError", "INEXPRESSIBLE");
    case ProtocolError::UNKNOWN_STATUS:
      return Named("ProtocolError", "UNKNOWN_STATUS");
    case ProtocolError::INVALID_OPERATION:
      return Named("ProtocolError", "INVALID_OPERATION");
  }
  // An HTTP status cast to this type has no enumerator, so 503 becomes
  // "update_client::ProtocolError(503)". The unused numbers -10001 and -10014 are written the same
  // way.
  return Unnamed("ProtocolError", static_cast<int32_t>(error));
}

}  // namespace update_client
