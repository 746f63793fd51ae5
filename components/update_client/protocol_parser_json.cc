/*
 * Turns the JSON text of an answer into results, descending from the answer to its applications,
 * their update check, pipelines and operations. Each helper fills an output object and, on
 * failure, sets an error text and returns false, which its caller passes upwards. DoParse is where
 * that stops: a fault in the envelope fails the whole parse, while a fault inside one application
 * costs only that application's result.
 */
#include "components/update_client/protocol_parser_json.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json/json_reader.h"
#include "base/strings/string_util.h"
#include "base/values.h"
#include "components/update_client/protocol_request.h"

namespace update_client {
namespace {

// With these four characters in front the answer is not valid JSON, so DoParse requires them and
// then cuts them off before reading.
constexpr std::string_view kSecurePrefix = ")]}'";
constexpr size_t kMaxDepth = 200;
// Sizes at and above 2^53 cannot be told apart from their neighbours in a
// double; they are not trusted.
constexpr double kMaxExactSize = 9007199254740992.0;

// Reads `key` as a string into `out`; otherwise reports the key as missing.
bool ReadRequiredString(const base::Value::Dict& dict,
                        std::string_view key,
                        std::string* out,
                        std::string* error) {
  // A value of another type is reported as missing too, while an empty string counts as present
  // and is accepted.
  const std::string* value = dict.FindString(key);
  if (!value) {
    *error = std::string("Missing ").append(key);
    return false;
  }
  *out = *value;
  return true;
}

std::string StringOrEmpty(const base::Value::Dict& dict, std::string_view key) {
  const std::string* value = dict.FindString(key);
  return value ? *value : std::string();
}

std::string HashOf(const base::Value::Dict& operation, std::string_view key) {
  // An absent object and one without a "sha256" string both give an empty string; neither is an
  // error, and the hash's form is not checked here.
  const base::Value::Dict* object = operation.FindDict(key);
  return object ? StringOrEmpty(*object, "sha256") : std::string();
}

bool ParseOperation(const base::Value& node,
                    ProtocolOperation* operation,
                    std::string* error) {
  const base::Value::Dict* dict = node.GetIfDict();
  if (!dict) {
    *error = "'operation' contains a non-dictionary.";
    return false;
  }
  if (!ReadRequiredString(*dict, "type", &operation->type, error)) {
    return false;
  }
  operation->sha256_out = HashOf(*dict, "out");
  operation->sha256_in = HashOf(*dict, "in");
  operation->sha256_previous = HashOf(*dict, "previous");
  operation->path = StringOrEmpty(*dict, "path");
  operation->arguments = StringOrEmpty(*dict, "arguments");
  // The range is tested before the cast, since converting a double that does not fit in int64_t is
  // undefined. A size of -1 leaves the field at 0 and the operation is still accepted; 1.5 becomes
  // 1.
  if (std::optional<double> size = dict->FindDouble("size");
      size && *size >= 0 && *size < kMaxExactSize) {
    operation->size = static_cast<int64_t>(*size);
  }
  if (const base::Value::List* urls = dict->FindList("urls")) {
    for (const base::Value& url_node : *urls) {
      const base::Value::Dict* url_dict = url_node.GetIfDict();
      if (!url_dict) {
        *error = "url node is not a dict";
        return false;
      }
      std::string text;
      if (!ReadRequiredString(*url_dict, "url", &text, error)) {
        return false;
      }
      url::Url url(text);
      // One malformed URL fails the operation, and with it the pipeline and the whole application,
      // even when other URLs in the list are good.
      if (!url.IsValid()) {
        *error = "operation contains a malformed url";
        return false;
      }
      operation->urls.push_back(std::move(url));
    }
  }
  return true;
}

bool ParsePipeline(const base::Value& node,
                   ProtocolPipeline* pipeline,
                   std::string* error) {
  const base::Value::Dict* dict = node.GetIfDict();
  if (!dict) {
    *error = "'pipeline' contains a non-dictionary.";
    return false;
  }
  // A missing id or a missing operations list is tolerated and leaves the field empty.
  pipeline->pipeline_id = StringOrEmpty(*dict, "pipeline_id");
  if (const base::Value::List* operations = dict->FindList("operations")) {
    for (const base::Value& operation_node : *operations) {
      ProtocolOperation operation;
      if (!ParseOperation(operation_node, &operation, error)) {
        return false;
      }
      pipeline->operations.push_back(std::move(operation));
    }
  }
  return true;
}

// Reads the "ok" part of an application: its data, its update check and,
// when an update is offered, its version and pipelines.
bool ParseUpdateCheck(const base::Value::Dict& app,
                      ProtocolResult* result,
                      std::string* error) {
  // Items that are not dictionaries are skipped without an error, unlike bad operations or
  // pipelines. The data is read before the update check's status, so it is kept when no update is
  // offered.
  if (const base::Value::List* data = app.FindList("data")) {
    for (const base::Value& item : *data) {
      const base::Value::Dict* item_dict = item.GetIfDict();
      if (!item_dict) {
        continue;
      }
      result->data.push_back({StringOrEmpty(*item_dict, "index"),
                              StringOrEmpty(*item_dict, "#text")});
    }
  }
  const base::Value::Dict* update_check = app.FindDict("updatecheck");
  if (!update_check) {
    *error = "'updatecheck' node is missing or not a dictionary.";
    return false;
  }
  // This also runs before the status is looked at, so these attributes reach results without an
  // update. The key keeps its underscore: "_flavor":"x" is stored under "_flavor", while a number
  // under such a key is passed over.
  for (const auto [key, value] : *update_check) {
    if (!key.empty() && key[0] == '_' && value.is_string()) {
      result->custom_attributes[std::string(key)] = value.GetString();
    }
  }
  // Overwrites the application's own "ok", so an update check with status "noupdate" leaves
  // "noupdate" in the result.
  if (!ReadRequiredString(*update_check, "status", &result->status, error)) {
    return false;
  }
  // Any other status is a complete result, not a parse error; the version stays invalid and the
  // pipelines empty.
  if (result->status != "ok") {
    return true;
  }
  std::string next_version;
  if (!ReadRequiredString(*update_check, "nextversion", &next_version, error)) {
    return false;
  }
  result->next_version = base::Version(next_version);
  if (!result->next_version.IsValid()) {
    *error = std::string("Invalid version: '") + next_version + "'.";
    return false;
  }
  // An offer without a pipelines list is accepted, so a valid next_version does not imply that
  // there is a pipeline.
  if (const base::Value::List* pipelines =
          update_check->FindList("pipelines")) {
    for (const base::Value& pipeline_node : *pipelines) {
      ProtocolPipeline pipeline;
      if (!ParsePipeline(pipeline_node, &pipeline, error)) {
        return false;
      }
      result->pipelines.push_back(std::move(pipeline));
    }
  }
  return true;
}

bool ParseApp(const base::Value& node,
              ProtocolResult* result,
              std::string* error) {
  const base::Value::Dict* app = node.GetIfDict();
  if (!app) {
    *error = "'app' is not a dictionary.";
    return false;
  }
  // The cohort fields are read before the status, so applications with an error status carry them
  // too. An absent field stays nullopt, whereas an empty string is stored as a present value.
  if (const std::string* cohort = app->FindString("cohort")) {
    result->cohort = *cohort;
  }
  if (const std::string* cohort_name = app->FindString("cohortname")) {
    result->cohort_name = *cohort_name;
  }
  if (const std::string* cohort_hint = app->FindString("cohorthint")) {
    result->cohort_hint = *cohort_hint;
  }
  if (!ReadRequiredString(*app, "appid", &result->app_id, error) ||
      !ReadRequiredString(*app, "status", &result->status, error)) {
    return false;
  }
  // The update check is not read in this case, and the application is still listed with its
  // status.
  if (result->status != "ok") {
    return true;
  }
  return ParseUpdateCheck(*app, result, error);
}

}  // namespace

bool ProtocolParserJson::DoParse(std::string_view response) {
  if (response.empty()) {
    ParseError("Empty JSON.");
    return false;
  }
  if (!response.starts_with(kSecurePrefix)) {
    ParseError("Missing secure JSON prefix.");
    return false;
  }
  std::optional<base::Value::Dict> top = base::JsonReader::ReadDict(
      response.substr(kSecurePrefix.size()), 0, kMaxDepth);
  if (!top) {
    ParseError("JSON read error.");
    return false;
  }
  const base::Value::Dict* body = top->FindDict("response");
  if (!body) {
    ParseError("Missing 'response' element or 'response' is not a dictionary.");
    return false;
  }
  const std::string* protocol = body->FindString("protocol");
  if (!protocol) {
    ParseError("Missing/non-string protocol.");
    return false;
  }
  // The versions are compared as text, so a different spelling of the same number is refused.
  if (*protocol != kProtocolVersion) {
    ParseError(std::string("Incorrect protocol. (expected '") +
               std::string(kProtocolVersion) + "', found '" + *protocol + "')");
    return false;
  }

  ProtocolResults& results = results_mutable();
  if (const base::Value::Dict* daystart = body->FindDict("daystart")) {
    if (std::optional<int> elapsed = daystart->FindInt("elapsed_days")) {
      results.daystart_elapsed_days = *elapsed;
    }
  }
  const base::Value::List* apps = body->FindList("apps");
  if (!apps) {
    return true;
  }
  // Each application is parsed into its own result, and a half-filled one is dropped on failure.
  // If the second of three lacks "appid", the list holds the first and third, errors() says
  // "Missing appid", and the parse still returns true.
  for (const base::Value& app_node : *apps) {
    ProtocolResult result;
    std::string error;
    if (ParseApp(app_node, &result, &error)) {
      results.list.push_back(std::move(result));
    } else {
      ParseError(error);
    }
  }
  return true;
}

}  // namespace update_client
