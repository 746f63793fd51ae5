/*
 * Sends messages with chosen ordinals and flags through the table-driven request and response
 * checks, then compares both the verdict and the report. The same cases run against a dense and a
 * packed table, which must agree. Messages go through raw bytes first, so the checks see what a
 * peer would have sent. The receiver set's dispatch filter is exercised separately, by calling its
 * two hooks in order and reading the state they share.
 */
#include "mojo/public/cpp/bindings/validation_tables.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/interface_control_messages.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/receiver_set_dispatch_filter.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/echo_service.h"
#include "mojo/public/cpp/bindings/test/validation_test_support.h"

namespace mojo {
namespace {

// The message as a peer's bytes, with its flags replaced.
Message Received(Message built, uint32_t name, uint32_t flags) {
  // The header has to be edited before the bytes are copied, since the returned message is built
  // from that copy.
  built.mutable_header()->name = name;
  built.mutable_header()->flags = flags;
  return test::MessageFromBytes(std::vector<uint8_t>(
      built.data(), built.data() + built.data_num_bytes()));
}

class ValidationTablesTest : public test::BindingsTest {};

// The body is the same echo request throughout, so only ordinal, flags, direction and table can
// change the outcome. For the reply with ordinal 99 and flags 0, the flags error has to win over
// the unknown ordinal. The two run ordinals pass with flags 0, one as a request and the other as a
// reply.
TEST_F(ValidationTablesTest, RequestsAndResponsesAgainstBothTables) {
  constexpr uint32_t kOne = kMessageExpectsResponse;
  constexpr uint32_t kReply = kMessageIsResponse;
  struct Case {
    const char* name;
    bool response;
    uint32_t ordinal;
    uint32_t flags;
    const char* report;  // null: accepted
  } cases[] = {
      {"a request with a reply", false, test::kEchoOrdinal, kOne, nullptr},
      {"a one-way request", false, test::kNotifyOrdinal, 0, nullptr},
      {"beyond the table", false, 7, kOne,
       "VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD"},
      {"a reply-expecting method without flag 1", false, test::kEchoOrdinal, 0,
       "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS"},
      {"a one-way method with flag 1", false, test::kNotifyOrdinal, kOne,
       "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS"},
      {"a reply", true, test::kEchoOrdinal, kReply, nullptr},
      {"a reply to a one-way method", true, test::kNotifyOrdinal, kReply,
       "VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD"},
      {"a reply with flags 0, unknown ordinal", true, 99, 0,
       "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS"},
      {"a run message", false, kRunMessageOrdinal, 0, nullptr},
      {"a run-or-close-pipe reply", true, kRunOrClosePipeOrdinal, 0, nullptr},
  };
  for (bool packed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(packed ? "packed: " : "dense: ") + c.name);
      Message message = Received(
          test::BuildEchoRequest(test::kEchoOrdinal, {1}), c.ordinal, c.flags);
      // Made afresh for this case and before the check runs, so the counts below cover one message
      // only.
      test::ScopedReportCapture capture;
      bool accepted;
      if (packed) {
        accepted = c.response
                       ? ValidateResponseByTable(&message, "T",
                                                 test::EchoServicePackedTable())
                       : ValidateRequestByTable(&message, "T",
                                                test::EchoServicePackedTable());
      } else {
        accepted = c.response
                       ? ValidateResponseByTable(&message, "T",
                                                 test::EchoServiceDenseTable())
                       : ValidateRequestByTable(&message, "T",
                                                test::EchoServiceDenseTable());
      }
      EXPECT_EQ(accepted, c.report == nullptr);
      if (c.report) {
        // A fatal assertion, because the next line reads element 0.
        ASSERT_EQ(capture.logs.size(), 1u);
        EXPECT_NE(capture.logs[0].text.find(c.report), std::string::npos)
            << capture.logs[0].text;
        ASSERT_EQ(capture.bad_messages.size(), 1u);
        // The request text includes the opening bracket, because "Validation failed for T" alone
        // would also match the text for a response.
        EXPECT_NE(capture.bad_messages[0].text.find(
                      c.response ? "Validation failed for T response"
                                 : "Validation failed for T ["),
                  std::string::npos)
            << capture.bad_messages[0].text;
      } else {
        EXPECT_TRUE(capture.logs.empty());
      }
    }
  }
}

TEST_F(ValidationTablesTest, ARowWithoutRequestValidatorIsUnknown) {
  // Ordinal 5 has a row, but both of its pointers are null. Finding the row is not enough: the
  // request gets the same unknown-method report as an ordinal that lies beyond the table.
  constexpr PackedValidationRow kTable[] = {{5, nullptr, nullptr}};
  Message message = Received(test::BuildNotifyRequest(1), 5, 0);
  test::ScopedReportCapture capture;
  EXPECT_FALSE(ValidateRequestByTable(&message, "T", kTable));
  ASSERT_EQ(capture.logs.size(), 1u);
  EXPECT_NE(capture.logs[0].text.find("UNKNOWN_METHOD"), std::string::npos);
}

class Binding : public ReceiverSetBinding {
 public:
  explicit Binding(const void* context) : context_(context) {}
  const void* GetContext() const override { return context_; }

 private:
  // Borrowed from the creator and handed back unchanged, so the test can compare addresses.
  const void* const context_;
};

TEST_F(ValidationTablesTest, TheReceiverSetFilterNamesTheDispatchingReceiver) {
  ReceiverSetState state;
  int context = 0;
  Binding binding(&context);
  ReceiverSetDispatchFilter filter({&state, 7, &binding}, nullptr);
  Message message = test::BuildNotifyRequest(1);
  EXPECT_TRUE(filter.BeforeDispatch(&message));
  EXPECT_EQ(state.current_context, &context);
  EXPECT_EQ(state.current_receiver_id, 7u);
  // The state outlives the filter's work on one message, so this call must put context and id back
  // to null and 0; otherwise they would still name receiver 7 after its dispatch.
  filter.AfterDispatch(&message, true);
  EXPECT_EQ(state.current_context, nullptr);
  EXPECT_EQ(state.current_receiver_id, 0u);
}

}  // namespace
}  // namespace mojo
