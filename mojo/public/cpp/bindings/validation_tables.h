// The per-interface tables that check each request and reply against its
// method: by ordinal (dense, indexed) or by search (packed). Control
// messages and unserialized messages pass; their own handlers check them.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_VALIDATION_TABLES_H_
#define MOJO_PUBLIC_CPP_BINDINGS_VALIDATION_TABLES_H_

#include <stdint.h>

#include <span>

#include "mojo/public/cpp/bindings/message_receiver.h"

namespace mojo {

class Message;
class ValidationContext;

// Checks a parameter struct at the start of the payload.
using PayloadValidator = bool (*)(const void* data, ValidationContext* context);

// A method expects a reply exactly when it has a response validator.
struct DenseValidationRow {
  PayloadValidator request;
  PayloadValidator response;
};

struct PackedValidationRow {
  alignas(8) uint32_t ordinal;
  PayloadValidator request;
  PayloadValidator response;
};

bool ValidateRequestByTable(Message* message,
                            const char* interface_name,
                            std::span<const DenseValidationRow> table);
bool ValidateRequestByTable(Message* message,
                            const char* interface_name,
                            std::span<const PackedValidationRow> table);
bool ValidateResponseByTable(Message* message,
                             const char* interface_name,
                             std::span<const DenseValidationRow> table);
bool ValidateResponseByTable(Message* message,
                             const char* interface_name,
                             std::span<const PackedValidationRow> table);

// The validators of a receive chain over one table.
template <typename Row>
class TableRequestValidator : public MessageSink {
 public:
  TableRequestValidator(const char* interface_name, std::span<const Row> table)
      : interface_name_(interface_name), table_(table) {}
  bool Accept(Message* message) override {
    return ValidateRequestByTable(message, interface_name_, table_);
  }

 private:
  const char* const interface_name_;
  const std::span<const Row> table_;
};

template <typename Row>
class TableResponseValidator : public MessageSink {
 public:
  TableResponseValidator(const char* interface_name, std::span<const Row> table)
      : interface_name_(interface_name), table_(table) {}
  bool Accept(Message* message) override {
    return ValidateResponseByTable(message, interface_name_, table_);
  }

 private:
  const char* const interface_name_;
  const std::span<const Row> table_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_VALIDATION_TABLES_H_
