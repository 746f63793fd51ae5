// Reads the update server's answer to an update check into per-application
// results. One parser serves one answer: Parse, then read results() and
// errors().
#ifndef COMPONENTS_UPDATE_CLIENT_PROTOCOL_PARSER_H_
#define COMPONENTS_UPDATE_CLIENT_PROTOCOL_PARSER_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "url/url.h"

namespace update_client {

struct ProtocolOperation {
  ProtocolOperation();
  ProtocolOperation(const ProtocolOperation&);
  ProtocolOperation(ProtocolOperation&&) noexcept;
  ProtocolOperation& operator=(const ProtocolOperation&);
  ProtocolOperation& operator=(ProtocolOperation&&) noexcept;
  ~ProtocolOperation();

  std::string type;
  std::string sha256_in;
  std::string sha256_out;
  std::string sha256_previous;
  std::string path;
  std::string arguments;
  // 0 when the answer gave none, or none in [0, 2^53).
  int64_t size = 0;
  std::vector<url::Url> urls;
};

struct ProtocolPipeline {
  ProtocolPipeline();
  ProtocolPipeline(const ProtocolPipeline&);
  ProtocolPipeline(ProtocolPipeline&&) noexcept;
  ProtocolPipeline& operator=(const ProtocolPipeline&);
  ProtocolPipeline& operator=(ProtocolPipeline&&) noexcept;
  ~ProtocolPipeline();

  std::string pipeline_id;
  std::vector<ProtocolOperation> operations;
};

struct ProtocolResultData {
  std::string install_data_index;
  std::string text;
};

struct ProtocolResult {
  ProtocolResult();
  ProtocolResult(const ProtocolResult&);
  ProtocolResult(ProtocolResult&&) noexcept;
  ProtocolResult& operator=(const ProtocolResult&);
  ProtocolResult& operator=(ProtocolResult&&) noexcept;
  ~ProtocolResult();

  std::string app_id;
  // The application's status, or its update check's when the application's
  // is "ok".
  std::string status;
  // The update check's string attributes whose names begin with "_".
  std::map<std::string, std::string> custom_attributes;
  std::optional<std::string> cohort;
  std::optional<std::string> cohort_name;
  std::optional<std::string> cohort_hint;
  std::vector<ProtocolResultData> data;
  // Valid only when the update check offered an update.
  base::Version next_version;
  std::vector<ProtocolPipeline> pipelines;
};

struct ProtocolResults {
  ProtocolResults();
  ProtocolResults(const ProtocolResults&);
  ProtocolResults(ProtocolResults&&) noexcept;
  ProtocolResults& operator=(const ProtocolResults&);
  ProtocolResults& operator=(ProtocolResults&&) noexcept;
  ~ProtocolResults();

  // The server's day number; -1 when the answer has none.
  int32_t daystart_elapsed_days = -1;
  // In the answer's order; an id given twice gives two results.
  std::vector<ProtocolResult> list;
};

class ProtocolParser {
 public:
  ProtocolParser(const ProtocolParser&) = delete;
  ProtocolParser& operator=(const ProtocolParser&) = delete;
  virtual ~ProtocolParser();

  // Whether the answer as a whole was accepted. The results and errors of
  // an earlier parse are dropped first.
  bool Parse(std::string_view response);

  const ProtocolResults& results() const { return results_; }
  // The messages of this parse, joined by CR LF.
  const std::string& errors() const { return errors_; }

 protected:
  ProtocolParser();

  // Appends `message` to the errors, after a CR LF when there are some.
  void ParseError(std::string_view message);

  ProtocolResults& results_mutable() { return results_; }

 private:
  virtual bool DoParse(std::string_view response) = 0;

  ProtocolResults results_;
  std::string errors_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PROTOCOL_PARSER_H_
