/*
 * Turns a numeric error category and code into one message in UTF-8. ErrorToText widens the
 * language name and passes it to MainText, which branches on the category, looks the code up in
 * the tables below and picks either a fixed message or one whose argument is a symbolic name, an
 * HTTP status, a file name or the system's text for the code. The extra code and session id are
 * then appended, even when the main text came back empty. The tables are constant, so calls share
 * no state here; an unknown category is also logged.
 */
#include "brisel/updater/app/error_to_text.h"

#include <windows.h>

#include <cstdio>
#include <string_view>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/util/system_error_text.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/ui/l10n_util.h"
#include "brisel/updater/win/ui/message_ids.h"

namespace updater {
namespace {

// `name` points at a string literal, so a pointer returned by FindName stays valid and nobody
// frees it.
struct NamedCode {
  int code;
  const char* name;
};

// Linear search that returns null when the code has no entry; callers rely on null to fall back to
// the system's text or to try the next case. Codes are unique within each table, so the order of
// entries doesn't matter.
const char* FindName(const NamedCode* table, size_t size, int code) {
  for (size_t i = 0; i < size; ++i) {
    if (table[i].code == code) {
      return table[i].name;
    }
  }
  return nullptr;
}

// Takes the length from the array type, so adding an entry needs no other change.
template <size_t N>
const char* FindName(const NamedCode (&table)[N], int code) {
  return FindName(table, N, code);
}

// 12 and 13 are absent because MainText answers them before it searches here.
constexpr NamedCode kDownloadErrors[] = {
    {10, "update_client::CrxDownloaderError::NO_URL"},
    {11, "update_client::CrxDownloaderError::NO_HASH"},
    {512, "update_client::CrxDownloaderError::BITS_TOO_MANY_JOBS"},
    {-1, "update_client::CrxDownloaderError::GENERIC_ERROR"},
};

// 19 and 20 belong to kCacheErrors, which has its own message. The same number means different
// things in different tables (10 is NO_URL above, kIoError here and MOVE_FILES_ERROR for
// installs), so the tables can't be merged.
constexpr NamedCode kUnpackErrors[] = {
    {1, "update_client::UnpackerError::kInvalidParams"},
    {2, "update_client::UnpackerError::kInvalidFile"},
    {3, "update_client::UnpackerError::kUnzipPathError"},
    {4, "update_client::UnpackerError::kUnzipFailed"},
    {6, "update_client::UnpackerError::kBadManifest"},
    {7, "update_client::UnpackerError::kBadExtension"},
    {10, "update_client::UnpackerError::kIoError"},
    {11, "update_client::UnpackerError::kDeltaVerificationFailure"},
    {12, "update_client::UnpackerError::kDeltaBadCommands"},
    {13, "update_client::UnpackerError::kDeltaUnsupportedCommand"},
    {14, "update_client::UnpackerError::kDeltaOperationFailure"},
    {15, "update_client::UnpackerError::kDeltaPatchProcessFailure"},
    {16, "update_client::UnpackerError::kDeltaMissingExistingFile"},
    {18, "update_client::UnpackerError::kPuffinMissingPreviousCrx"},
    {21, "update_client::UnpackerError::kCrxCacheNotProvided"},
};

constexpr NamedCode kCacheErrors[] = {
    {19, "update_client::UnpackerError::kFailedToAddToCache"},
    {20, "update_client::UnpackerError::kFailedToCreateCacheDir"},
};

constexpr NamedCode kInstallErrors[] = {
    {2, "update_client::InstallError::FINGERPRINT_WRITE_FAILED"},
    {3, "update_client::InstallError::BAD_MANIFEST"},
    {9, "update_client::InstallError::GENERIC_ERROR"},
    {10, "update_client::InstallError::MOVE_FILES_ERROR"},
    {11, "update_client::InstallError::SET_PERMISSIONS_FAILED"},
    {12, "update_client::InstallError::INVALID_VERSION"},
    {13, "update_client::InstallError::VERSION_NOT_UPGRADED"},
    {14, "update_client::InstallError::NO_DIR_COMPONENT_USER"},
    {15, "update_client::InstallError::CLEAN_INSTALL_DIR_FAILED"},
    {16, "update_client::InstallError::INSTALL_VERIFICATION_FAILED"},
    {17, "update_client::InstallError::MISSING_INSTALL_PARAMS"},
    {18, "update_client::InstallError::LAUNCH_PROCESS_FAILED"},
    {100, "update_client::InstallError::CUSTOM_ERROR_BASE"},
};

// 3 is missing because MainText reports it as a cancellation.
constexpr NamedCode kServiceErrors[] = {
    {1, "update_client::ServiceError::SERVICE_WAIT_FAILED"},
    {2, "update_client::ServiceError::UPDATE_DISABLED"},
    {4, "update_client::ServiceError::CHECK_FOR_UPDATE_ONLY"},
};

// Most of the gaps in this range are filled by kUpdateCheckMessages. -10001 is in neither table
// and ends up with the system's text.
constexpr NamedCode kProtocolErrors[] = {
    {-10008, "update_client::ProtocolError::INVALID_APPID"},
    {-10005, "update_client::ProtocolError::URL_FETCHER_FAILED"},
    {-10004, "update_client::ProtocolError::UPDATE_RESPONSE_NOT_FOUND"},
    {-10003, "update_client::ProtocolError::PARSE_FAILED"},
    {-10002, "update_client::ProtocolError::MISSING_URLS"},
    {-10000, "update_client::ProtocolError::RESPONSE_NOT_TRUSTED"},
};

// Update-check codes with a message of their own and no argument.
constexpr struct {
  int code;
  uint32_t message;
} kUpdateCheckMessages[] = {
    {401, kMsgHttp401},
    {403, kMsgHttp403},
    {407, kMsgProxyAuthentication},
    {-10013, kMsgServerInternalError},
    {-10012, kMsgUnsupportedProtocol},
    {-10011, kMsgNoHashData},
    {-10010, kMsgHardwareRequirements},
    {-10009, kMsgOsNotSupported},
    {-10007, kMsgCountryRestricted},
    {-10006, kMsgUnknownApplication},
};

// These values exceed the range of a signed int, so the cast is needed to initialize `code` and to
// match what callers pass: 0x80040812 is compared as -2147219438.
constexpr NamedCode kPolicyErrors[] = {
    {static_cast<int>(0x80040812), "QUIMDATE_E_APP_INSTALL_DISABLED_BY_POLICY"},
    {static_cast<int>(0x80040813), "QUIMDATE_E_APP_UPDATE_DISABLED_BY_POLICY"},
    {static_cast<int>(0x8004081F),
     "QUIMDATE_E_APP_UPDATE_DISABLED_BY_POLICY_MANUAL"},
};

constexpr int kInstallerFilenameInvalid = static_cast<int>(0x80040900);
constexpr int kInstallerFailedToStart = static_cast<int>(0x80040901);
constexpr int kInstallerTimedOut = static_cast<int>(0x80040904);
constexpr int kInstallerAnotherInstallRunning = static_cast<int>(0x80040907);
constexpr int kNoInternetConnection = static_cast<int>(0x80072EE7);
constexpr DWORD kErrorInstallAlreadyRunning = 1618;

std::wstring Wide(std::string_view text) {
  return base::ConvertUTF8ToWide(text);
}

// The cast keeps the bits, so a negative code is looked up in its unsigned form: -10001 becomes
// 0xFFFFD8EF.
std::wstring SystemText(int code) {
  return GetTextForSystemError(static_cast<DWORD>(code));
}

// The main text of the error, empty for an unknown category.
std::wstring MainText(int category, int code, const std::wstring& language) {
  // These helpers bind the requested language, so a branch that uses them can't pick another one
  // by accident.
  auto text = [&](uint32_t id) { return GetLocalizedString(id, language); };
  auto with = [&](uint32_t id, const std::wstring& argument) {
    return GetLocalizedStringFormatted(id, argument, language);
  };
  // The symbolic name wins; the system's text is fetched only when `name` is null.
  auto named_or_system = [&](uint32_t id, const char* name) {
    return with(id, name ? Wide(name) : SystemText(code));
  };
  switch (category) {
    case 1:  // download
      // Codes 12 and 13 ignore `language` and load their message in the language PickUiLanguage
      // returns; the unit test checks this.
      if (code == 12) {
        return GetLocalizedString(kMsgDownloadVerificationFailed,
                                  PickUiLanguage());
      }
      if (code == 13) {
        return GetLocalizedString(kMsgNotEnoughDiskSpace, PickUiLanguage());
      }
      return named_or_system(kMsgDownloadError,
                             FindName(kDownloadErrors, code));
    case 2:  // unpack
      // Must come before the general lookup: kUnpackErrors doesn't hold 19 or 20, so they would
      // otherwise be shown with the system's text.
      if (const char* name = FindName(kCacheErrors, code)) {
        return with(kMsgFailedToCache, Wide(name));
      }
      return named_or_system(kMsgUnpackError, FindName(kUnpackErrors, code));
    case 3:  // install
      return named_or_system(kMsgInstallError, FindName(kInstallErrors, code));
    case 4:  // service
      if (code == 3) {
        return text(kMsgInstallationCancelled);
      }
      return named_or_system(kMsgServiceError, FindName(kServiceErrors, code));
    case 5:  // update check
      // Searched before the HTTP range below, so 401, 403 and 407 get their own message while 404
      // becomes "HTTP 404".
      for (const auto& entry : kUpdateCheckMessages) {
        if (entry.code == code) {
          return text(entry.message);
        }
      }
      if (code == kNoInternetConnection) {
        return with(kMsgFirewall, GetUpdaterExeName().value());
      }
      if (const char* name = FindName(kProtocolErrors, code)) {
        return with(kMsgUpdateCheckError, Wide(name));
      }
      // Both bounds are inclusive: 400 and 599 are shown as HTTP statuses, 600 gets the system's
      // text.
      if (code >= 400 && code <= 599) {
        return with(kMsgUpdateCheckError, L"HTTP " + std::to_wstring(code));
      }
      return with(kMsgUpdateCheckError, SystemText(code));
    case 7:  // installer
      if (const char* name = FindName(kPolicyErrors, code)) {
        return with(kMsgInstallDisabledByPolicy, Wide(name));
      }
      switch (code) {
        case kInstallerFilenameInvalid:
          return text(kMsgInvalidInstallerFilename);
        case kInstallerFailedToStart:
          return text(kMsgInstallerDidNotStart);
        case kInstallerTimedOut:
          return text(kMsgInstallerDidNotComplete);
        // The argument is the system's text for 1618, not for the code that was passed in.
        case kInstallerAnotherInstallRunning:
          return with(kMsgInstallerError,
                      GetTextForSystemError(kErrorInstallAlreadyRunning));
        case 1641:
        case 3010:
        case 3011:
          return with(kMsgRebootRequired, SystemText(code));
        default:
          return with(kMsgInstallerError, SystemText(code));
      }
    // Categories without a case, such as 0 and 6, come here. The stream serves only as a buffer
    // for the category's name, and the empty result still lets the caller add its suffixes.
    default: {
      logging::LogStream name;
      WriteErrorCategoryName(
          name, static_cast<UpdateService::ErrorCategory>(category));
      LOG(ERROR) << "Unknown error category: " << name.text();
      return std::wstring();
    }
  }
}

}  // namespace

// Code 0 is tested first, so an extra code or a session id alone never produces text.
std::string ErrorToText(int category,
                        int code,
                        int extra_code,
                        const std::string& language,
                        const std::string& session_id) {
  if (code == 0) {
    return std::string();
  }
  const std::wstring wide_language = Wide(language);
  std::wstring text = MainText(category, code, wide_language);
  if (extra_code != 0) {
    // The longest value, 0xffffffff, takes 10 characters plus the terminator, so 16 are enough.
    // The unsigned cast makes -1 print that way.
    wchar_t formatted[16];
    std::swprintf(formatted, std::size(formatted), L"%#x",
                  static_cast<unsigned>(extra_code));
    text += L"\n";
    text +=
        GetLocalizedStringFormatted(kMsgExtraCode, formatted, wide_language);
  }
  if (!session_id.empty()) {
    // The label is a literal, not a localized message, and the space after the line break is part
    // of the text the tests compare.
    text += L"\n Session ID: " + Wide(session_id);
  }
  return base::ConvertWideToUTF8(text);
}

}  // namespace updater
