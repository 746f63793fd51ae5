/*
 * Checks the interface's messages at three levels: exact payload bytes, a call over a real message
 * pipe, and hand-made or damaged messages passed straight through the validators. FixedCompanion
 * stands at the serving end and records what reached it, while ReceiveReply plays the client's end
 * and sums up the outcome in a ReplyVerdict. The byte-level tests chain header check, validator
 * and reader or stub in that order, and stop at the first refusal.
 */
#include "brisel/enterprise_companion/ipc/enterprise_companion_mojom.h"

#include <stdint.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "brisel/updater/ipc/test/null_responder.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/bindings/test/expect_method_traces.h"
#include "mojo/public/cpp/bindings/test/message_mutator.h"
#include "mojo/public/cpp/bindings/test/validation_test_support.h"
#include "mojo/public/cpp/bindings/validation_util.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"

namespace enterprise_companion::mojom {
namespace {

// Leaves out the message header, so layout comparisons depend only on the parameters.
std::vector<uint8_t> PayloadOf(const mojo::Message& message) {
  return {message.payload(), message.payload() + message.payload_num_bytes()};
}

// Header included, as a receiver needs it to rebuild the message.
std::vector<uint8_t> BytesOf(const mojo::Message& message) {
  return {message.data(), message.data() + message.data_num_bytes()};
}

// Little-endian words, as the layout tables give them.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : words) {
    for (int i = 0; i < 4; ++i) {
      // Lowest byte first: 0xFFFFFFFE becomes FE FF FF FF.
      bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
  }
  return bytes;
}

// Answers each call with a fixed status and remembers the reasons.
class FixedCompanion : public EnterpriseCompanion {
 public:
  void Ordinal0(StatusCallback callback) override {
    // No wire reason is negative, so -1 marks a call to this method beyond confusion with a fetch.
    reasons.push_back(-1);
    std::move(callback).Run(status);
  }
  void FetchPolicies(int32_t reason, StatusCallback callback) override {
    reasons.push_back(reason);
    std::move(callback).Run(status);
  }

  CompanionFetchStatus status{3, 10, "not enrolled"};
  std::vector<int32_t> reasons;
};

class EnterpriseCompanionMojomTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the thread already has its task executor when IPC
  // is set up.
  EnterpriseCompanionMojomTest() { mojo::test::InitIpcForTesting(); }

  base::SingleThreadTaskExecutor executor_;
};

TEST_F(EnterpriseCompanionMojomTest, MethodsReportTheHashesOfTheirNames) {
  mojo::test::ExpectMethodTraces(EnterpriseCompanion::Traces_(),
                                 &EnterpriseCompanion::MessageToMethodInfo_, 2);
}

TEST_F(EnterpriseCompanionMojomTest, PayloadsFollowTheLayout) {
  // Version 1: header, reason, padding; the wire value of each reason.
  const struct {
    // The wire values don't follow the order of the native codes: 22 becomes 1 and 18 becomes 2. A
    // mapping that merely kept the order would fail here.
    int native;
    uint32_t wire;
  } kReasons[] = {{0, 0}, {22, 1}, {18, 2}};
  for (const auto& reason : kReasons) {
    const mojo::Message request = BuildFetchPoliciesRequest(reason.native);
    EXPECT_EQ(request.name(), 1u);
    EXPECT_TRUE(request.has_flag(mojo::kMessageExpectsResponse));
    EXPECT_EQ(PayloadOf(request), Words({16, 1, reason.wire, 0}));
  }
  // Parameters {16, 0, pointer}, the status {24, 0, space, code, pointer},
  // the string {8 + n, n, bytes padded to 8}.
  const mojo::Message reply = BuildStatusReply(1, 9, {-2, 7, "abcde"});
  EXPECT_TRUE(reply.has_flag(mojo::kMessageIsResponse));
  // Each pointer is a distance from its own position, which is why both hold 8: the one at offset
  // 8 leads to the record at 16, the one at 32 to the string at 40. The space of -2 appears as
  // 0xFFFFFFFE, and 13 is the 8-byte array header plus five characters.
  std::vector<uint8_t> expected =
      Words({16, 0, 8, 0, 24, 0, 0xFFFFFFFE, 7, 8, 0, 13, 5});
  for (char c : std::string("abcde")) {
    expected.push_back(static_cast<uint8_t>(c));
  }
  // Three zero bytes bring the five characters to a multiple of 8, for a payload of 56 bytes.
  expected.resize(expected.size() + 3);
  EXPECT_EQ(PayloadOf(reply), expected);
}

TEST_F(EnterpriseCompanionMojomTest, AFetchTravelsBetweenRemoteAndReceiver) {
  mojo::MojoHandle client = 0;
  mojo::MojoHandle server = 0;
  ASSERT_EQ(mojo::MojoCreateMessagePipe(nullptr, &client, &server),
            mojo::MOJO_RESULT_OK);
  // Declared before the receiver, which holds a pointer to it, so that it is destroyed after the
  // receiver.
  FixedCompanion companion;
  mojo::Receiver<EnterpriseCompanion> receiver(
      &companion, mojo::PendingReceiverEndpoint(server));
  mojo::Remote<EnterpriseCompanion> remote(
      mojo::PendingRemoteEndpoint(client, 0));
  std::optional<CompanionFetchStatus> answer;
  base::RunLoop loop;
  // The callback writes through a pointer to `answer`, and its quit closure is what ends the loop
  // below; both locals outlive the loop's run.
  remote->FetchPolicies(18, base::BindOnce(
                                [](std::optional<CompanionFetchStatus>* out,
                                   base::OnceClosure quit,
                                   std::optional<CompanionFetchStatus> status) {
                                  *out = std::move(status);
                                  std::move(quit).Run();
                                },
                                &answer, loop.MakeQuitCallback()));
  loop.Run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->space, 3);
  EXPECT_EQ(answer->code, 10);
  EXPECT_EQ(answer->description, "not enrolled");
  // The call was made with native code 18; the implementation sees the wire value 2.
  EXPECT_EQ(companion.reasons, std::vector<int32_t>{2});
}

TEST_F(EnterpriseCompanionMojomTest, OlderAndNewerRequestsAreServed) {
  FixedCompanion companion;
  EnterpriseCompanionStub stub(&companion);
  // A struct may be longer than this side knows, as in the ordinal 0 case with 16 bytes, where the
  // extra part is ignored. It may not be shorter than its stated version requires. Ordinal 2 has a
  // well-formed struct but no row in the validation table.
  const struct {
    uint32_t ordinal;
    std::vector<uint8_t> payload;
    bool valid;
    int32_t reason;
  } kCases[] = {
      {1, Words({16, 1, 2, 0}), true, 2},
      // Version 0 has no reason.
      {1, Words({8, 0}), true, 0},
      // A version 1 struct cut to the size of version 0.
      {1, Words({8, 1}), false, 0},
      {0, Words({8, 0}), true, -1},
      {0, Words({16, 1, 2, 0}), true, -1},
      {2, Words({8, 0}), false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.ordinal << " / " << c.payload.size());
    // The companion is shared by the cases, so reasons left from one would spoil the next one's
    // comparison.
    companion.reasons.clear();
    std::vector<uint8_t> bytes =
        mojo::test::WithHeader(1, mojo::kMessageExpectsResponse, c.payload);
    // The message's ordinal sits at byte 12 of the header; this puts the case's own value there.
    mojo::test::PutU32(bytes, 12, c.ordinal);
    mojo::test::ScopedReportCapture capture;
    mojo::Message message = mojo::test::MessageFromBytes(bytes);
    mojo::MessageHeaderValidator header("Test");
    EnterpriseCompanion::RequestValidator_ validator;
    // The short circuit matters: the stub reads fields without bounds checks and must not see a
    // message that a validator refused. The replies of the accepted cases go to the null
    // responder, as only the recorded reasons count here.
    const bool accepted =
        header.Accept(&message) && validator.Accept(&message) &&
        stub.AcceptWithReply(&message,
                             std::make_unique<updater::test::NullResponder>());
    EXPECT_EQ(accepted, c.valid);
    if (c.valid) {
      EXPECT_EQ(companion.reasons, std::vector<int32_t>{c.reason});
    } else {
      // A refused request must not reach the implementation at all.
      EXPECT_TRUE(companion.reasons.empty());
    }
  }
}

// The client's side of a reply: the header check, the response validator,
// then the reader. Each gets a verdict: refused, or a status delivered.
struct ReplyVerdict {
  bool accepted = false;
  std::optional<CompanionFetchStatus> status;
  size_t reports = 0;
  std::string first_report;
  // What reaches the process's bad-message handler, naming the interface.
  std::string first_bad_message;
};

// Works without a pipe: the reader runs its callback inside Accept, so the verdict is complete on
// return. `status` stays empty unless the reader delivered one.
ReplyVerdict ReceiveReply(const std::vector<uint8_t>& bytes) {
  ReplyVerdict verdict;
  // Set up before the first check so that reports from each of the three stages land in it. The
  // texts are copied into the verdict because the capture ends with this function.
  mojo::test::ScopedReportCapture capture;
  mojo::Message message = mojo::test::MessageFromBytes(bytes);
  mojo::MessageHeaderValidator header("Test");
  EnterpriseCompanion::ResponseValidator_ validator;
  StatusReader reader(base::BindOnce(
      [](std::optional<CompanionFetchStatus>* out,
         std::optional<CompanionFetchStatus> status) {
        *out = std::move(status);
      },
      &verdict.status));
  verdict.accepted = header.Accept(&message) && validator.Accept(&message) &&
                     reader.Accept(&message);
  verdict.reports = capture.logs.size();
  if (!capture.logs.empty()) {
    verdict.first_report = capture.logs[0].text;
  }
  if (!capture.bad_messages.empty()) {
    verdict.first_bad_message = capture.bad_messages[0].text;
  }
  return verdict;
}

TEST_F(EnterpriseCompanionMojomTest, RepliesWithoutAReadableStatusAreRefused) {
  const std::vector<uint8_t> good =
      BytesOf(BuildStatusReply(1, 5, {0, 7, "x"}));
  ReplyVerdict verdict = ReceiveReply(good);
  ASSERT_TRUE(verdict.accepted);
  ASSERT_TRUE(verdict.status);
  EXPECT_EQ(verdict.status->code, 7);
  // Ordinal 0's reply is read the same way.
  verdict = ReceiveReply(BytesOf(BuildStatusReply(0, 5, {3, 1, ""})));
  ASSERT_TRUE(verdict.accepted);
  EXPECT_EQ(verdict.status->space, 3);

  // The header's length is found by subtraction, whole message minus payload, so the offsets below
  // don't depend on a fixed header size. Both messages are built from the same arguments and
  // therefore have equal payloads.
  const size_t header =
      good.size() - BuildStatusReply(1, 5, {0, 7, "x"}).payload_num_bytes();
  // Offsets from the payload's start: 8 is the pointer to the status, 16 the status's own size
  // word, and 32 its description pointer, 16 bytes into the record. A size of 16 falls short of
  // the required 24. A distance of 4096 from offset 8 leads to 4104, far past the 56-byte payload.
  const struct {
    const char* name;
    size_t offset;
    uint32_t value;
    const char* report;
  } kCases[] = {
      {"null status", header + 8, 0,
       "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER"},
      {"null description", header + 32, 0,
       "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER"},
      {"status too small", header + 16, 16,
       "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {"pointer out of the message", header + 8, 4096,
       "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so exactly one word is wrong and the report can be tied
    // to it.
    std::vector<uint8_t> bytes = good;
    mojo::test::PutU32(bytes, c.offset, c.value);
    verdict = ReceiveReply(bytes);
    EXPECT_FALSE(verdict.accepted);
    EXPECT_FALSE(verdict.status);
    // Checking stops at the first fault, so one damaged word gives one report. With none, the text
    // checks below would have nothing to search.
    ASSERT_EQ(verdict.reports, 1u);
    EXPECT_NE(verdict.first_report.find(c.report), std::string::npos)
        << verdict.first_report;
    // The bad message has to name the interface and the direction, so that a refused reply can be
    // told from a refused request.
    EXPECT_NE(verdict.first_bad_message.find(
                  std::string(EnterpriseCompanion::Name_) + " response"),
              std::string::npos)
        << verdict.first_bad_message;
  }
}

TEST_F(EnterpriseCompanionMojomTest, EveryDamagedReplyGetsAVerdict) {
  // The seeds differ in ordinal, request id, string length and sign, and one has the largest
  // 32-bit code, so the mutations start from different shapes.
  const std::vector<std::vector<uint8_t>> seeds = {
      BytesOf(BuildStatusReply(1, 5, {0, 0, ""})),
      BytesOf(BuildStatusReply(1, 77, {3, 10, "device is not enrolled"})),
      BytesOf(BuildStatusReply(0, 1, {-1, 2147483647, std::string(40, 'd')})),
  };
  int statuses = 0;
  int refused = 0;
  for (size_t s = 0; s < seeds.size(); ++s) {
    // A fixed seed for each message makes the run repeatable, and the trace below names the seed
    // and round of a failure.
    std::mt19937 random(static_cast<uint32_t>(1300 + s));
    for (int i = 0; i < 1500; ++i) {
      SCOPED_TRACE(testing::Message() << "seed " << s << " #" << i);
      const ReplyVerdict verdict =
          ReceiveReply(mojo::test::Mutate(seeds[s], random));
      // The two outcomes must not mix: acceptance means a status and no report, refusal means no
      // status. A refusal may come with no report, but not with more than one.
      if (verdict.accepted) {
        ++statuses;
        EXPECT_TRUE(verdict.status);
        EXPECT_EQ(verdict.reports, 0u);
      } else {
        ++refused;
        EXPECT_FALSE(verdict.status);
        EXPECT_LE(verdict.reports, 1u);
      }
    }
  }
  // The 3 seeds with 1500 rounds each give 4500 verdicts, each counted on one side. The lower
  // bounds keep the test from passing when the mutations break nearly everything or hardly
  // anything.
  EXPECT_GT(statuses, 100);
  EXPECT_GT(refused, 2000);
}

}  // namespace
}  // namespace enterprise_companion::mojom
