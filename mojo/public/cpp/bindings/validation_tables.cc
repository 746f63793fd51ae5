/*
 * Finds the validators for a message's ordinal and runs the one for its direction over the
 * payload. Each table form has its own Find overload yielding the same Row, so the request and
 * response rules are written once for both. Refusals decided here are reported through a context
 * made for the call; otherwise the row's validator gives the verdict.
 */
#include "mojo/public/cpp/bindings/validation_tables.h"

#include "mojo/public/cpp/bindings/interface_control_messages.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/validation_context.h"

namespace mojo {
namespace {

struct Row {
  PayloadValidator request;
  PayloadValidator response;
};

// An ordinal past the table gives the same null pointers as an unfilled row inside it, so callers
// test only the pointer.
Row Find(std::span<const DenseValidationRow> table, uint32_t ordinal) {
  if (ordinal >= table.size())
    return {};
  return {table[ordinal].request, table[ordinal].response};
}

// A linear search, so rows may stand in any order; of duplicate ordinals the first wins.
Row Find(std::span<const PackedValidationRow> table, uint32_t ordinal) {
  for (const PackedValidationRow& row : table) {
    if (row.ordinal == ordinal)
      return {row.request, row.response};
  }
  return {};
}

bool Unchecked(const Message* message) {
  return !message->is_serialized() || IsControlMessage(message);
}

template <typename Table>
bool ValidateRequest(Message* message, const char* name, Table table) {
  if (Unchecked(message))
    return true;
  ValidationContext context(message, name, ValidationContext::Kind::kRequest);
  // Looked up before the flags are checked, because the flags expected depend on the row.
  const Row row = Find(table, message->name());
  if (!row.request) {
    ReportValidationError(&context,
                          ValidationError::kMessageHeaderUnknownMethod);
    return false;
  }
  const uint32_t kind =
      message->flags() & (kMessageExpectsResponse | kMessageIsResponse);
  // The match is exact: a method with a response validator needs the expects-response bit alone, a
  // one-way method needs neither bit. A message with both set is refused in either case.
  if (kind != (row.response ? kMessageExpectsResponse : 0)) {
    ReportValidationError(&context,
                          ValidationError::kMessageHeaderInvalidFlags);
    return false;
  }
  return row.request(message->payload(), &context);
}

template <typename Table>
bool ValidateResponse(Message* message, const char* name, Table table) {
  if (Unchecked(message))
    return true;
  ValidationContext context(message, name, ValidationContext::Kind::kResponse);
  // The flags are checked before the ordinal.
  if ((message->flags() & (kMessageExpectsResponse | kMessageIsResponse)) !=
      kMessageIsResponse) {
    ReportValidationError(&context,
                          ValidationError::kMessageHeaderInvalidFlags);
    return false;
  }
  const Row row = Find(table, message->name());
  // Null for an unknown ordinal and also for a one-way method, so a reply to a method that has
  // none is reported as an unknown method.
  if (!row.response) {
    ReportValidationError(&context,
                          ValidationError::kMessageHeaderUnknownMethod);
    return false;
  }
  return row.response(message->payload(), &context);
}

}  // namespace

bool ValidateRequestByTable(Message* message,
                            const char* interface_name,
                            std::span<const DenseValidationRow> table) {
  return ValidateRequest(message, interface_name, table);
}

bool ValidateRequestByTable(Message* message,
                            const char* interface_name,
                            std::span<const PackedValidationRow> table) {
  return ValidateRequest(message, interface_name, table);
}

bool ValidateResponseByTable(Message* message,
                             const char* interface_name,
                             std::span<const DenseValidationRow> table) {
  return ValidateResponse(message, interface_name, table);
}

bool ValidateResponseByTable(Message* message,
                             const char* interface_name,
                             std::span<const PackedValidationRow> table) {
  return ValidateResponse(message, interface_name, table);
}

}  // namespace mojo
