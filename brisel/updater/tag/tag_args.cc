/*
 * Turns the text of a tag, and optionally separate installer data, into a TagArgs, and gives error
 * codes their names. The text is cut into name and value pairs; each name is looked up in a static
 * table, ignoring ASCII case, and the handler found there checks and stores the value. Order
 * matters in both texts: an application attribute goes to the application added last, and
 * installer data to the application selected before it. The tag is parsed first because installer
 * data can only refer to applications the tag has added. The first error ends parsing and leaves
 * earlier results in place.
 */
#include "brisel/updater/tag/tag_args.h"

#include <stddef.h>

#include <map>

#include "base/json/json_reader.h"
#include "base/strings/escape.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace updater {
namespace tagging {

TagAppArgs::TagAppArgs() = default;
TagAppArgs::TagAppArgs(const TagAppArgs&) = default;
TagAppArgs::TagAppArgs(TagAppArgs&&) = default;
TagAppArgs& TagAppArgs::operator=(const TagAppArgs&) = default;
TagAppArgs& TagAppArgs::operator=(TagAppArgs&&) = default;
TagAppArgs::~TagAppArgs() = default;

TagArgs::TagArgs() = default;
TagArgs::TagArgs(const TagArgs&) = default;
TagArgs::TagArgs(TagArgs&&) = default;
TagArgs& TagArgs::operator=(const TagArgs&) = default;
TagArgs& TagArgs::operator=(TagArgs&&) = default;
TagArgs::~TagArgs() = default;

TagParsingResult::TagParsingResult() = default;
TagParsingResult::TagParsingResult(std::optional<TagArgs> args, ErrorCode error)
    : tag_args(std::move(args)), error(error) {}
TagParsingResult::TagParsingResult(const TagParsingResult&) = default;
TagParsingResult::TagParsingResult(TagParsingResult&&) = default;
TagParsingResult& TagParsingResult::operator=(const TagParsingResult&) =
    default;
TagParsingResult& TagParsingResult::operator=(TagParsingResult&&) = default;
TagParsingResult::~TagParsingResult() = default;

namespace {

// Percent escapes of spaces, path separators and URL special characters are
// decoded; control characters and invisible code points stay escaped.
constexpr base::UnescapeRules kTagUnescapeRules =
    base::kUnescapeSpaces | base::kUnescapePathSeparators |
    base::kUnescapeOtherSpecialChars;

constexpr int kBundledPrefsJsonOptions = 52;
// The nesting limit handed to the JSON reader. A read that fails ends in
// kGlobal_BundledPrefsJsonIsInvalid.
constexpr size_t kBundledPrefsJsonMaxDepth = 200;

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // StartsWith alone would accept "trueish" for "true"; with equal sizes a prefix match is a match
  // of the whole text.
  return a.size() == b.size() &&
         base::StartsWith(a, b, base::CompareCase::kInsensitiveAscii);
}

// The ordering of the attribute maps. Names that differ only in ASCII case compare as equal keys,
// so "AppGuid" in a tag finds the entry "appguid".
struct IgnoringAsciiCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      // Names come from the tag and may hold bytes above 0x7F. The unsigned cast gives them the
      // same order whether or not plain char is signed.
      const unsigned char ca =
          static_cast<unsigned char>(base::ToLowerAscii(a[i]));
      const unsigned char cb =
          static_cast<unsigned char>(base::ToLowerAscii(b[i]));
      if (ca != cb) {
        return ca < cb;
      }
    }
    // With a common prefix the shorter name sorts first, which keeps "ap" and "appname" distinct
    // keys.
    return a.size() < b.size();
  }
};

std::string_view Trim(std::string_view text) {
  return base::TrimAsciiWhitespace(text, base::kTrimAll);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&" into trimmed (name, value) pairs, dropping empty pieces; the
// tag's values are percent-decoded, the installer data's are kept as written.
Pairs SplitPairs(std::string_view text, bool decode_values) {
  Pairs pairs;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) {
      // The last piece runs to the end of the text, so the next start is size + 1 and the loop
      // stops. For "a=1&" the loop runs once more with start equal to the size, 4, and drops the
      // empty piece it finds there.
      end = text.size();
    }
    const std::string_view piece = Trim(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) {
      continue;
    }
    // Only the first "=" separates, so "ap=x=y" gives the name "ap" and the value "x=y".
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      // A name without "=" is kept with an empty value, so the caller can report it instead of
      // losing it.
      pairs.emplace_back(std::string(piece), std::string());
      continue;
    }
    const std::string_view name = Trim(piece.substr(0, equals));
    const std::string_view value = Trim(piece.substr(equals + 1));
    // Decoding comes after splitting and trimming. An escaped "&" (%26) therefore stays inside its
    // value instead of starting a new pair, and a value of "%20" becomes one space that is not
    // empty. Names are not decoded in either mode.
    pairs.emplace_back(
        std::string(name),
        decode_values ? base::UnescapeUrlComponent(value, kTagUnescapeRules)
                      : std::string(value));
  }
  return pairs;
}

// Gives nullopt for any other word, and each caller turns that into the error code of its own
// level, application or runtime mode.
std::optional<NeedsAdmin> ParseNeedsAdmin(std::string_view value) {
  if (EqualsIgnoringAsciiCase(value, "false")) {
    return NeedsAdmin::kNo;
  }
  if (EqualsIgnoringAsciiCase(value, "true")) {
    return NeedsAdmin::kYes;
  }
  if (EqualsIgnoringAsciiCase(value, "prefers")) {
    return NeedsAdmin::kPrefers;
  }
  return std::nullopt;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

bool IsGuidText(std::string_view value) {
  // 32 hex digits and 4 dashes, in groups of 8-4-4-4-12. A GUID in braces has 38 characters and is
  // refused here.
  if (value.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < value.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (value[i] != '-') {
        return false;
      }
    } else if (!IsHexDigit(value[i])) {
      return false;
    }
  }
  return true;
}

// Global attributes.

ErrorCode SetBundleName(std::string_view value, TagArgs& args) {
  // The value was trimmed before decoding, so whitespace can reappear from escapes.
  // "bundlename=%20" arrives as one space and fails here, while "bundlename= " is already empty
  // and fails in ParseTagPairs with kAttributeMustHaveValue.
  value = Trim(value);
  if (value.empty()) {
    return ErrorCode::kGlobal_BundleNameCannotBeWhitespace;
  }
  args.bundle_name = std::string(value);
  return ErrorCode::kSuccess;
}
ErrorCode SetInstallationId(std::string_view value, TagArgs& args) {
  // Stored as decoded, with no second trim: "iid=%20a" keeps its leading space.
  args.installation_id = std::string(value);
  return ErrorCode::kSuccess;
}
ErrorCode SetBrandCode(std::string_view value, TagArgs& args) {
  args.brand_code = std::string(value);
  return ErrorCode::kSuccess;
}
ErrorCode SetClientId(std::string_view value, TagArgs& args) {
  args.client_id = std::string(value);
  return ErrorCode::kSuccess;
}
ErrorCode SetExperimentLabels(std::string_view value, TagArgs& args) {
  value = Trim(value);
  if (value.empty()) {
    return ErrorCode::kGlobal_ExperimentLabelsCannotBeWhitespace;
  }
  args.experiment_labels = std::string(value);
  return ErrorCode::kSuccess;
}
ErrorCode SetReferralId(std::string_view value, TagArgs& args) {
  args.referral_id = std::string(value);
  return ErrorCode::kSuccess;
}
ErrorCode SetBrowserType(std::string_view value, TagArgs& args) {
  int browser = 0;
  // Text that is no integer and negative numbers are errors, unlike numbers above 4: "browser=-1"
  // fails the tag, "browser=9" is stored as 0.
  if (!base::StringToInt(value, &browser) || browser < 0) {
    return ErrorCode::kGlobal_BrowserTypeIsInvalid;
  }
  // Browsers this program does not know are treated as unknown (0).
  args.browser_type = browser <= 4 ? browser : 0;
  return ErrorCode::kSuccess;
}
ErrorCode SetLanguage(std::string_view value, TagArgs& args) {
  args.language = std::string(value);
  return ErrorCode::kSuccess;
}
ErrorCode SetFlighting(std::string_view value, TagArgs& args) {
  if (EqualsIgnoringAsciiCase(value, "true")) {
    args.flighting = true;
  } else if (EqualsIgnoringAsciiCase(value, "false")) {
    args.flighting = false;
  } else {
    return ErrorCode::kGlobal_FlightingValueIsNotABoolean;
  }
  return ErrorCode::kSuccess;
}
ErrorCode SetUsageStats(std::string_view value, TagArgs& args) {
  int choice = 0;
  if (!base::StringToInt(value, &choice)) {
    return ErrorCode::kGlobal_UsageStatsValueIsInvalid;
  }
  switch (choice) {
    case 0:
      args.usage_stats_enable = false;
      return ErrorCode::kSuccess;
    case 1:
      args.usage_stats_enable = true;
      return ErrorCode::kSuccess;
    case 2:
      // 2 means no choice, which differs from false. It also undoes an earlier pair:
      // "usagestats=1&usagestats=2" leaves the field unset.
      args.usage_stats_enable.reset();
      return ErrorCode::kSuccess;
    default:
      return ErrorCode::kGlobal_UsageStatsValueIsInvalid;
  }
}
// Starts a new application, which receives the application attributes that follow until the next
// "appguid". A repeated id is not merged but adds another entry.
ErrorCode AddApp(std::string_view value, TagArgs& args) {
  if (!base::IsStringAscii(value)) {
    return ErrorCode::kApp_AppIdIsNotValid;
  }
  TagAppArgs app;
  // Fixes the stored form that TagAppArgs promises for app_id. The ASCII check above must come
  // first, as this conversion leaves other characters unchanged.
  app.app_id = base::ToLowerAscii(value);
  args.apps.push_back(std::move(app));
  return ErrorCode::kSuccess;
}
ErrorCode SetRuntimeMode(std::string_view value, TagArgs& args) {
  // The three values are not told apart.
  if (EqualsIgnoringAsciiCase(value, "true") ||
      EqualsIgnoringAsciiCase(value, "persist") ||
      EqualsIgnoringAsciiCase(value, "false")) {
    // A fresh object each time, so a second "runtime" pair discards a needs_admin set after the
    // first. Its presence is also what lets ParseTagPairs use the runtime-mode table.
    args.runtime_mode = RuntimeModeArgs();
    return ErrorCode::kSuccess;
  }
  return ErrorCode::kGlobal_RuntimeModeValueIsInvalid;
}
ErrorCode SetEnrollmentToken(std::string_view value, TagArgs& args) {
  if (!IsGuidText(value)) {
    return ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid;
  }
  args.enrollment_token = std::string(value);
  return ErrorCode::kSuccess;
}
ErrorCode SetBundledPrefs(std::string_view value, TagArgs& args) {
  // The parse is only a check that the text is a JSON dictionary; the parsed value is dropped and
  // the decoded text itself is stored.
  const std::optional<base::Value> prefs = base::JsonReader::Read(
      value, kBundledPrefsJsonOptions, kBundledPrefsJsonMaxDepth);
  if (!prefs || !prefs->is_dict()) {
    return ErrorCode::kGlobal_BundledPrefsJsonIsInvalid;
  }
  args.prefs_json = std::string(value);
  return ErrorCode::kSuccess;
}

// Application attributes, on the last application of the tag.

ErrorCode SetAp(std::string_view value, TagAppArgs& app) {
  app.ap = std::string(value);
  return ErrorCode::kSuccess;
}
ErrorCode SetAppExperimentLabels(std::string_view value, TagAppArgs& app) {
  // Trimmed again after decoding, for the same reason as in SetBundleName, but reported with the
  // application's own code.
  value = Trim(value);
  if (value.empty()) {
    return ErrorCode::kApp_ExperimentLabelsCannotBeWhitespace;
  }
  app.experiment_labels = std::string(value);
  return ErrorCode::kSuccess;
}
ErrorCode SetAppName(std::string_view value, TagAppArgs& app) {
  value = Trim(value);
  if (value.empty()) {
    return ErrorCode::kApp_AppNameCannotBeWhitespace;
  }
  app.app_name = std::string(value);
  return ErrorCode::kSuccess;
}
ErrorCode SetAppNeedsAdmin(std::string_view value, TagAppArgs& app) {
  const std::optional<NeedsAdmin> needs_admin = ParseNeedsAdmin(value);
  if (!needs_admin) {
    return ErrorCode::kApp_NeedsAdminValueIsInvalid;
  }
  app.needs_admin = needs_admin;
  return ErrorCode::kSuccess;
}
ErrorCode SetInstallDataIndex(std::string_view value, TagAppArgs& app) {
  app.install_data_index = std::string(value);
  return ErrorCode::kSuccess;
}
ErrorCode SetUntrustedData(std::string_view value, TagAppArgs& app) {
  app.untrusted_data = std::string(value);
  return ErrorCode::kSuccess;
}

// Runtime-mode attributes.

ErrorCode SetRuntimeModeNeedsAdmin(std::string_view value,
                                   RuntimeModeArgs& runtime_mode) {
  const std::optional<NeedsAdmin> needs_admin = ParseNeedsAdmin(value);
  if (!needs_admin) {
    return ErrorCode::kRuntimeMode_NeedsAdminValueIsInvalid;
  }
  runtime_mode.needs_admin = needs_admin;
  return ErrorCode::kSuccess;
}

// Installer-data attributes.

ErrorCode FindInstallerDataApp(std::string_view value,
                               TagArgs& args,
                               std::optional<size_t>& current_app) {
  if (!base::IsStringAscii(value)) {
    return ErrorCode::kApp_AppIdIsNotValid;
  }
  // The last match wins; an unmatched id keeps an earlier match.
  for (size_t i = 0; i < args.apps.size(); ++i) {
    if (EqualsIgnoringAsciiCase(value, args.apps[i].app_id)) {
      current_app = i;
    }
  }
  return current_app ? ErrorCode::kSuccess
                     : ErrorCode::kAppInstallerData_AppIdNotFound;
}
ErrorCode SetInstallerData(std::string_view value,
                           TagArgs& args,
                           std::optional<size_t>& current_app) {
  if (!current_app) {
    return ErrorCode::
        kAppInstallerData_InstallerDataCannotBeSpecifiedBeforeAppId;
  }
  // Stored still percent-encoded, since ParseTag splits the installer data without decoding;
  // GetDecodedInstallDataFromAppArgs decodes it later. A second "installerdata" for the same
  // application replaces the first.
  args.apps[*current_app].encoded_installer_data = std::string(value);
  return ErrorCode::kSuccess;
}

// One table row: an attribute name with its length, and the function that checks and stores its
// value.
template <typename Handler>
struct AttributeEntry {
  const char* name;
  size_t name_length;
  Handler handler;
};

template <typename Handler, size_t N>
std::map<std::string_view, Handler, IgnoringAsciiCaseLess> MakeAttributeMap(
    const AttributeEntry<Handler> (&entries)[N]) {
  std::map<std::string_view, Handler, IgnoringAsciiCaseLess> map;
  for (const AttributeEntry<Handler>& entry : entries) {
    // The keys are views of the string literals in the tables, which live as long as the program.
    // On a duplicate name emplace would keep the first row and silently ignore the later one.
    map.emplace(std::string_view(entry.name, entry.name_length), entry.handler);
  }
  return map;
}

// sizeof counts the terminating zero, hence the minus one: "iid" has size 4 and length 3. The name
// must be a literal, because sizeof of a pointer would give the pointer's size.
#define ATTRIBUTE(name, handler) \
  { name, sizeof(name) - 1, handler }

using GlobalHandler = ErrorCode (*)(std::string_view, TagArgs&);
using AppHandler = ErrorCode (*)(std::string_view, TagAppArgs&);
using RuntimeModeHandler = ErrorCode (*)(std::string_view, RuntimeModeArgs&);
using InstallerDataHandler = ErrorCode (*)(std::string_view,
                                           TagArgs&,
                                           std::optional<size_t>&);

constexpr AttributeEntry<GlobalHandler> kGlobalAttributes[] = {
    ATTRIBUTE("bundlename", SetBundleName),
    ATTRIBUTE("iid", SetInstallationId),
    ATTRIBUTE("brand", SetBrandCode),
    ATTRIBUTE("client", SetClientId),
    ATTRIBUTE("tarqaexperiments", SetExperimentLabels),
    ATTRIBUTE("referral", SetReferralId),
    ATTRIBUTE("browser", SetBrowserType),
    ATTRIBUTE("lang", SetLanguage),
    ATTRIBUTE("flighting", SetFlighting),
    ATTRIBUTE("usagestats", SetUsageStats),
    ATTRIBUTE("appguid", AddApp),
    ATTRIBUTE("runtime", SetRuntimeMode),
    ATTRIBUTE("etoken", SetEnrollmentToken),
    ATTRIBUTE("bundledprefs", SetBundledPrefs),
};

constexpr AttributeEntry<AppHandler> kAppAttributes[] = {
    ATTRIBUTE("ap", SetAp),
    ATTRIBUTE("experiments", SetAppExperimentLabels),
    ATTRIBUTE("appname", SetAppName),
    ATTRIBUTE("needsadmin", SetAppNeedsAdmin),
    ATTRIBUTE("installdataindex", SetInstallDataIndex),
    ATTRIBUTE("untrusteddata", SetUntrustedData),
};

// "needsadmin" is also an application attribute; ParseTagPairs decides which of the two tables
// applies.
constexpr AttributeEntry<RuntimeModeHandler> kRuntimeModeAttributes[] = {
    ATTRIBUTE("needsadmin", SetRuntimeModeNeedsAdmin),
};

constexpr AttributeEntry<InstallerDataHandler> kInstallerDataAttributes[] = {
    ATTRIBUTE("appguid", FindInstallerDataApp),
    ATTRIBUTE("installerdata", SetInstallerData),
};

#undef ATTRIBUTE

template <typename Map>
typename Map::mapped_type Find(const Map& map, std::string_view name) {
  // The tables hold only real functions, so a null result means the name is unknown.
  const auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

GlobalHandler FindGlobalHandler(std::string_view name) {
  // Built on the first call and never deleted, so no destructor runs at exit and the map stays
  // usable during shutdown. The other lookups below work the same way.
  static const auto* const map = new auto(MakeAttributeMap(kGlobalAttributes));
  return Find(*map, name);
}
AppHandler FindAppHandler(std::string_view name) {
  static const auto* const map = new auto(MakeAttributeMap(kAppAttributes));
  return Find(*map, name);
}
RuntimeModeHandler FindRuntimeModeHandler(std::string_view name) {
  static const auto* const map =
      new auto(MakeAttributeMap(kRuntimeModeAttributes));
  return Find(*map, name);
}
InstallerDataHandler FindInstallerDataHandler(std::string_view name) {
  static const auto* const map =
      new auto(MakeAttributeMap(kInstallerDataAttributes));
  return Find(*map, name);
}

ErrorCode ParseTagPairs(const Pairs& pairs, TagArgs& args) {
  for (const auto& [name, value] : pairs) {
    // Global names are tried first and are accepted anywhere in the tag, also between the
    // attributes of an application.
    if (const GlobalHandler handler = FindGlobalHandler(name)) {
      if (value.empty()) {
        return ErrorCode::kAttributeMustHaveValue;
      }
      if (const ErrorCode error = handler(value, args);
          error != ErrorCode::kSuccess) {
        return error;
      }
      continue;
    }
    // Once "runtime" has been seen, "needsadmin" belongs to the runtime mode, even after an
    // application: "appguid=x&runtime=true&needsadmin=true" leaves the application's needs_admin
    // unset. Without "runtime" the name falls through to the application table.
    if (const RuntimeModeHandler handler = FindRuntimeModeHandler(name);
        handler && args.runtime_mode) {
      if (value.empty()) {
        return ErrorCode::kAttributeMustHaveValue;
      }
      if (const ErrorCode error = handler(value, *args.runtime_mode);
          error != ErrorCode::kSuccess) {
        return error;
      }
      continue;
    }
    const AppHandler handler = FindAppHandler(name);
    if (!handler) {
      return ErrorCode::kUnrecognizedName;
    }
    // Must precede the use of back() below, which is undefined on an empty vector. It also
    // precedes the value check, so "ap" without an application gives kApp_AppIdNotSpecified, not
    // kAttributeMustHaveValue.
    if (args.apps.empty()) {
      return ErrorCode::kApp_AppIdNotSpecified;
    }
    if (value.empty()) {
      return ErrorCode::kAttributeMustHaveValue;
    }
    if (const ErrorCode error = handler(value, args.apps.back());
        error != ErrorCode::kSuccess) {
      return error;
    }
  }
  return ErrorCode::kSuccess;
}

}  // namespace

ErrorCode ParseTag(std::string_view tag,
                   std::optional<std::string_view> installer_data,
                   TagArgs& args) {
  // Looks at the raw text, so only a literal slash is refused. An escaped one passes and is
  // decoded later: "brand=a%2Fb" stores "a/b".
  if (tag.find('/') != std::string_view::npos) {
    return ErrorCode::kTagIsInvalid;
  }
  Pairs pairs = SplitPairs(tag, /*decode_values=*/true);
  if (const ErrorCode error = ParseTagPairs(pairs, args);
      error != ErrorCode::kSuccess) {
    return error;
  }
  // A tag without "bundlename" takes the name of its first application, which may itself be empty.
  // This has to wait until all pairs are read, since "appname" follows its "appguid".
  if (args.bundle_name.empty() && !args.apps.empty()) {
    args.bundle_name = args.apps.front().app_name;
  }
  // Reached only after every pair of the tag succeeded. An error in the installer data below does
  // not clear these two fields. The pairs are moved, so they must not be read after this point.
  args.tag_string = std::string(tag);
  args.attributes = std::move(pairs);

  if (!installer_data) {
    return ErrorCode::kSuccess;
  }
  if (installer_data->find('/') != std::string_view::npos) {
    return ErrorCode::kTagIsInvalid;
  }
  // Carries the application chosen by an "appguid" pair over to the "installerdata" pairs after
  // it. An index into args.apps stays valid because nothing in this loop adds or removes
  // applications.
  std::optional<size_t> current_app;
  for (const auto& [name, value] :
       SplitPairs(*installer_data, /*decode_values=*/false)) {
    // Here the empty value is checked before the name, the reverse of ParseTagPairs: an unknown
    // bare name gives kAttributeMustHaveValue here but kUnrecognizedName in the tag.
    if (value.empty()) {
      return ErrorCode::kAttributeMustHaveValue;
    }
    const InstallerDataHandler handler = FindInstallerDataHandler(name);
    if (!handler) {
      return ErrorCode::kUnrecognizedName;
    }
    if (const ErrorCode error = handler(value, args, current_app);
        error != ErrorCode::kSuccess) {
      return error;
    }
  }
  return ErrorCode::kSuccess;
}

std::string TagParseErrorCodeName(ErrorCode error) {
  // Without a default label, compilers can warn when an enumerator has no case. One left out would
  // still return, but as a number instead of a name.
  switch (error) {
#define CASE(name)      \
  case ErrorCode::name: \
    return "ErrorCode::" #name;
    CASE(kSuccess)
    CASE(kUnrecognizedName)
    CASE(kTagIsInvalid)
    CASE(kAttributeMustHaveValue)
    CASE(kApp_AppIdNotSpecified)
    CASE(kApp_ExperimentLabelsCannotBeWhitespace)
    CASE(kApp_AppIdIsNotValid)
    CASE(kApp_AppNameCannotBeWhitespace)
    CASE(kApp_NeedsAdminValueIsInvalid)
    CASE(kAppInstallerData_AppIdNotFound)
    CASE(kAppInstallerData_InstallerDataCannotBeSpecifiedBeforeAppId)
    CASE(kGlobal_BundleNameCannotBeWhitespace)
    CASE(kGlobal_ExperimentLabelsCannotBeWhitespace)
    CASE(kGlobal_BrowserTypeIsInvalid)
    CASE(kGlobal_FlightingValueIsNotABoolean)
    CASE(kGlobal_UsageStatsValueIsInvalid)
    CASE(kGlobal_RuntimeModeValueIsInvalid)
    CASE(kRuntimeMode_NeedsAdminValueIsInvalid)
    CASE(kGlobal_EnrollmentTokenValueIsInvalid)
    CASE(kTagNotFound)
    CASE(kGlobal_BundledPrefsJsonIsInvalid)
#undef CASE
  }
  // A number from outside the enumeration.
  return "ErrorCode(" + base::NumberToString(static_cast<int32_t>(error)) + ")";
}

}  // namespace tagging
}  // namespace updater
