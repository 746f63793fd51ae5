/*
 * Holds the state that a concrete parser fills, and the special members of the result structs.
 * Parse empties the results and errors and then runs the subclass's DoParse, which writes back
 * through results_mutable and ParseError. The return value is DoParse's alone, so a true return
 * does not mean that errors() is empty.
 */
#include "components/update_client/protocol_parser.h"

namespace update_client {

ProtocolOperation::ProtocolOperation() = default;
ProtocolOperation::ProtocolOperation(const ProtocolOperation&) = default;
ProtocolOperation::ProtocolOperation(ProtocolOperation&&) noexcept = default;
ProtocolOperation& ProtocolOperation::operator=(const ProtocolOperation&) =
    default;
ProtocolOperation& ProtocolOperation::operator=(ProtocolOperation&&) noexcept =
    default;
ProtocolOperation::~ProtocolOperation() = default;

ProtocolPipeline::ProtocolPipeline() = default;
ProtocolPipeline::ProtocolPipeline(const ProtocolPipeline&) = default;
ProtocolPipeline::ProtocolPipeline(ProtocolPipeline&&) noexcept = default;
ProtocolPipeline& ProtocolPipeline::operator=(const ProtocolPipeline&) =
    default;
ProtocolPipeline& ProtocolPipeline::operator=(ProtocolPipeline&&) noexcept =
    default;
ProtocolPipeline::~ProtocolPipeline() = default;

ProtocolResult::ProtocolResult() = default;
ProtocolResult::ProtocolResult(const ProtocolResult&) = default;
ProtocolResult::ProtocolResult(ProtocolResult&&) noexcept = default;
ProtocolResult& ProtocolResult::operator=(const ProtocolResult&) = default;
ProtocolResult& ProtocolResult::operator=(ProtocolResult&&) noexcept = default;
ProtocolResult::~ProtocolResult() = default;

ProtocolResults::ProtocolResults() = default;
ProtocolResults::ProtocolResults(const ProtocolResults&) = default;
ProtocolResults::ProtocolResults(ProtocolResults&&) noexcept = default;
ProtocolResults& ProtocolResults::operator=(const ProtocolResults&) = default;
ProtocolResults& ProtocolResults::operator=(ProtocolResults&&) noexcept =
    default;
ProtocolResults::~ProtocolResults() = default;

ProtocolParser::ProtocolParser() = default;
ProtocolParser::~ProtocolParser() = default;

bool ProtocolParser::Parse(std::string_view response) {
  // Both are reset before DoParse because a parser may append to them; otherwise a second Parse on
  // the same object would mix the earlier answer's applications and messages with the new ones.
  results_ = ProtocolResults();
  errors_.clear();
  return DoParse(response);
}

void ProtocolParser::ParseError(std::string_view message) {
  // The separator goes only between messages: "a" and then "b" gives "a\r\nb", with no CR LF at
  // either end.
  if (!errors_.empty()) {
    errors_ += "\r\n";
  }
  errors_ += message;
}

}  // namespace update_client
