// The tag of the process's own command line, and the error codes written to
// log lines, apart from the parser: a program that parses a tag it read
// itself (the custom actions of a library) links neither the command line
// nor log streams.
#include "brisel/updater/tag/tag_args.h"

#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/escape.h"
#include "base/strings/string_util.h"

namespace updater {
namespace tagging {

TagParsingResult GetTagArgsForCommandLine(
    const base::CommandLine& command_line) {
  const std::string tag = command_line.HasSwitch("install")
                              ? command_line.GetSwitchValueUTF8("install")
                              : command_line.GetSwitchValueUTF8("handoff");
  if (tag.empty()) {
    return TagParsingResult(std::nullopt, ErrorCode::kSuccess);
  }
  TagArgs args;
  const std::string installer_data = command_line.GetSwitchValueUTF8("appargs");
  const ErrorCode error = ParseTag(tag, installer_data, args);
  if (error != ErrorCode::kSuccess) {
    VLOG(1) << "Tag parsing returned " << error << ".";
  }
  return TagParsingResult(std::move(args), error);
}

TagParsingResult GetTagArgs() {
  return GetTagArgsForCommandLine(base::CommandLine::HasCurrent()
                                      ? *base::CommandLine::Current()
                                      : base::CommandLine());
}

std::optional<TagAppArgs> GetAppArgs(std::string_view app_id) {
  const TagParsingResult result = GetTagArgs();
  if (!result.tag_args) {
    return std::nullopt;
  }
  for (const TagAppArgs& app : result.tag_args->apps) {
    if (app.app_id.size() == app_id.size() &&
        base::StartsWith(app.app_id, app_id,
                         base::CompareCase::kInsensitiveAscii)) {
      return app;
    }
  }
  return std::nullopt;
}

std::string GetTagLanguage() {
  const TagParsingResult result = GetTagArgs();
  return result.tag_args ? result.tag_args->language : std::string();
}

std::string GetDecodedInstallDataFromAppArgs(std::string_view app_id) {
  const std::optional<TagAppArgs> app = GetAppArgs(app_id);
  if (!app) {
    return std::string();
  }
  std::string decoded;
  if (!base::DecodeEscapedBytes(app->encoded_installer_data,
                                /*refuse_path_separators=*/false, &decoded)) {
    // The data may carry secrets, and this level is on by default.
    VLOG(1) << "Failed to decode encoded installer data: ["
            << app->encoded_installer_data.size() << " bytes]";
    return std::string();
  }
  return decoded;
}

std::string GetInstallDataIndexFromAppArgs(std::string_view app_id) {
  const std::optional<TagAppArgs> app = GetAppArgs(app_id);
  return app ? app->install_data_index : std::string();
}

logging::LogStream& WriteTagParseErrorCode(logging::LogStream& os,
                                           ErrorCode error) {
  return os << TagParseErrorCodeName(error);
}

logging::LogStream& operator<<(logging::LogStream& os, ErrorCode error) {
  return WriteTagParseErrorCode(os, error);
}

}  // namespace tagging
}  // namespace updater
