// The tag: the short text of attribute pairs that describes an installation
// (which applications, which brand, whether admin rights are needed). It
// comes from outside the process, in the "install" or "handoff" switch, with
// per-application installer data in "appargs"; every failure is a code, never
// a crash.
#ifndef BRISEL_UPDATER_TAG_TAG_ARGS_H_
#define BRISEL_UPDATER_TAG_TAG_ARGS_H_

#include <stdint.h>

#include <concepts>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log_stream.h"

namespace base {
class CommandLine;
}

namespace updater {
namespace tagging {

enum class NeedsAdmin : int32_t {
  kNo = 0,
  kYes = 1,
  kPrefers = 2,
};

// Stored as their numbers by peers; keep the values.
enum class ErrorCode : int32_t {
  kSuccess = 0,
  kUnrecognizedName = 1,
  kTagIsInvalid = 2,
  kAttributeMustHaveValue = 3,
  kApp_AppIdNotSpecified = 4,
  kApp_ExperimentLabelsCannotBeWhitespace = 5,
  kApp_AppIdIsNotValid = 6,
  kApp_AppNameCannotBeWhitespace = 7,
  kApp_NeedsAdminValueIsInvalid = 8,
  kAppInstallerData_AppIdNotFound = 9,
  kAppInstallerData_InstallerDataCannotBeSpecifiedBeforeAppId = 10,
  kGlobal_BundleNameCannotBeWhitespace = 11,
  kGlobal_ExperimentLabelsCannotBeWhitespace = 12,
  kGlobal_BrowserTypeIsInvalid = 13,
  kGlobal_FlightingValueIsNotABoolean = 14,
  kGlobal_UsageStatsValueIsInvalid = 15,
  kGlobal_RuntimeModeValueIsInvalid = 16,
  kRuntimeMode_NeedsAdminValueIsInvalid = 17,
  kGlobal_EnrollmentTokenValueIsInvalid = 18,
  kTagNotFound = 19,
  kGlobal_BundledPrefsJsonIsInvalid = 20,
};

struct TagAppArgs {
  TagAppArgs();
  TagAppArgs(const TagAppArgs&);
  TagAppArgs(TagAppArgs&&);
  TagAppArgs& operator=(const TagAppArgs&);
  TagAppArgs& operator=(TagAppArgs&&);
  ~TagAppArgs();

  // ASCII lower case.
  std::string app_id;
  std::string app_name;
  std::string ap;
  // Still percent-encoded; decoded on demand.
  std::string encoded_installer_data;
  std::string install_data_index;
  std::string experiment_labels;
  std::string untrusted_data;
  std::optional<NeedsAdmin> needs_admin;
};

struct RuntimeModeArgs {
  std::optional<NeedsAdmin> needs_admin;
};

struct TagArgs {
  TagArgs();
  TagArgs(const TagArgs&);
  TagArgs(TagArgs&&);
  TagArgs& operator=(const TagArgs&);
  TagArgs& operator=(TagArgs&&);
  ~TagArgs();

  std::string bundle_name;
  std::string installation_id;
  std::string brand_code;
  std::string client_id;
  std::string experiment_labels;
  std::string referral_id;
  std::string language;
  // 0 to 4.
  std::optional<int32_t> browser_type;
  bool flighting = false;
  std::optional<bool> usage_stats_enable;
  std::string enrollment_token;
  std::vector<TagAppArgs> apps;
  std::optional<RuntimeModeArgs> runtime_mode;
  std::optional<std::string> prefs_json;
  // Set only when the whole tag parsed.
  std::string tag_string;
  std::vector<std::pair<std::string, std::string>> attributes;
};

struct TagParsingResult {
  TagParsingResult();
  TagParsingResult(std::optional<TagArgs> args, ErrorCode error);
  TagParsingResult(const TagParsingResult&);
  TagParsingResult(TagParsingResult&&);
  TagParsingResult& operator=(const TagParsingResult&);
  TagParsingResult& operator=(TagParsingResult&&);
  ~TagParsingResult();

  std::optional<TagArgs> tag_args;
  ErrorCode error = ErrorCode::kSuccess;
};

// Parses `tag` and, when given, the installer-data text into `args`. Stops
// at the first failing pair; `args` keeps what the earlier pairs set.
ErrorCode ParseTag(std::string_view tag,
                   std::optional<std::string_view> installer_data,
                   TagArgs& args);

// The tag of "install" (else "handoff") with the installer data of
// "appargs". No tag: no arguments and kSuccess. After a failure the partial
// arguments come with the code; callers decide whether to use them.
TagParsingResult GetTagArgsForCommandLine(
    const base::CommandLine& command_line);

// The above for the process-wide command line, parsed again on every call.
TagParsingResult GetTagArgs();

// The first application of the process's tag with `app_id` (ignoring ASCII
// case).
std::optional<TagAppArgs> GetAppArgs(std::string_view app_id);

// Empty without a tag.
std::string GetTagLanguage();

// The application's installer data as raw bytes; empty when there is none or
// when an escape stands for a control character.
std::string GetDecodedInstallDataFromAppArgs(std::string_view app_id);

std::string GetInstallDataIndexFromAppArgs(std::string_view app_id);

// "ErrorCode::" and the enumerator, e.g. "ErrorCode::kSuccess"; a number
// outside the enumeration as "ErrorCode(21)".
std::string TagParseErrorCodeName(ErrorCode error);
logging::LogStream& WriteTagParseErrorCode(logging::LogStream& os,
                                           ErrorCode error);
logging::LogStream& operator<<(logging::LogStream& os, ErrorCode error);

// The same into a standard stream, for tests' failure messages; a template,
// so that a program that never writes one links nothing of it.
template <typename Stream>
requires std::derived_from<Stream, std::ostream> Stream& operator<<(
    Stream& os,
    ErrorCode error) {
  os << TagParseErrorCodeName(error);
  return os;
}

}  // namespace tagging
}  // namespace updater

#endif  // BRISEL_UPDATER_TAG_TAG_ARGS_H_
