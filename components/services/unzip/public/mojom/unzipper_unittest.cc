// unzip.mojom.Unzipper between two ends: the service in a process of its
// own, requests refused by its validators, and seeded damage to valid
// requests and replies, each of which is answered or closes the connection.
#include "components/services/unzip/public/mojom/unzipper.h"

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_thread_pool.h"
#include "base/threading/thread.h"
#include "components/services/unzip/test/directory_service_thread.h"
#include "components/services/unzip/test/unzip_test_files.h"
#include "components/services/unzip/unzipper_impl.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/expect_method_traces.h"
#include "mojo/public/cpp/bindings/test/service_mutation.h"
#include "mojo/public/cpp/bindings/test/worker_process.h"
#include "mojo/public/cpp/system/wait.h"

namespace unzip {
namespace {

using mojo::MOJO_HANDLE_SIGNAL_PEER_CLOSED;
using mojo::MOJO_HANDLE_SIGNAL_READABLE;
using mojo::MOJO_RESULT_OK;
using mojo::MojoClose;
using mojo::MojoCreateMessagePipe;
using mojo::MojoDestroyMessage;
using mojo::MojoHandle;
using mojo::MojoHandleSignalsState;
using mojo::MojoMessageHandle;
using mojo::MojoReadMessage;
using mojo::MojoWriteMessage;

using mojo::test::AwaitVerdict;
using mojo::test::Damage;
using mojo::test::SendWithProbe;
using mojo::test::Verdict;
using mojo::test::WriteMessage;
using ServiceThread = mojo::test::ServiceThread<UnzipperImpl, mojom::Unzipper>;

// Supplies valid requests of the four methods and fresh output files to tests that speak to the
// service over a raw pipe or stand in for it.
class UnzipperMessagesTest : public mojo::test::BindingsTest {
 protected:
  // A fatal failure here keeps the test body from running, so NewOutput can count on the
  // directory.
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }

  base::File NewOutput() {
    // kCreateNew fails on a file that exists, so the counter gives each call its own name: out1,
    // out2 and so on.
    return base::File(
        temp_.GetPath().AppendUTF8("out" + std::to_string(++outputs_)),
        base::File::kCreateNew | base::File::kWrite);
  }

  // The valid requests of every method, with fresh files.
  mojo::Message ValidRequest(int which) {
    // The remainder picks the method, so a loop counter walks through them in turn: 0 detects the
    // encoding, 1 gets the info, 2 decodes xz and 3 extracts. Extraction stands apart from the
    // switch because it needs a pipe and options first.
    if (which % 4 == 3) {
      // Into a directory whose service is gone: every call to it fails, so
      // nothing is written, and the answer is false.
      auto [ours, theirs] = CreatePipe();
      MojoClose(theirs);
      mojom::UnzipOptions options;
      // Here `which` leaves 3 or 7 when divided by 8, so extractions alternate: 3, 11 and 19 ask
      // for detection, while 7, 15 and 23 take the names as UTF-8.
      options.encoding = which % 8 == 3 ? "auto" : "";
      // The two empty endpoints are the filter and the listener, which the interface lets a caller
      // omit.
      return mojom::BuildUnzipRequest(
          test::OpenForRead(test::TestFile("nested.zip")),
          mojo::PendingRemoteEndpoint(ours, 0), options, {}, {});
    }
    // Only 0, 1 and 2 are left at this point, so the default case is the xz request.
    switch (which % 4) {
      case 0:
        return mojom::BuildDetectEncodingRequest(
            test::OpenForRead(test::TestFile("cp866.zip")));
      case 1:
        return mojom::BuildGetExtractedInfoRequest(
            test::OpenForRead(test::TestFile("nested.zip")));
      default:
        return mojom::BuildDecodeXzRequest(
            test::OpenForRead(test::TestFile("small.xz")), NewOutput());
    }
  }

  base::test::ScopedThreadPool pool_;
  base::TempDirScope temp_;
  int outputs_ = 0;
};

// Each method of the three interfaces reports the hash of its qualified
// name to the long-task annotation.
TEST_F(UnzipperMessagesTest, MethodsReportTheHashesOfTheirNames) {
  mojo::test::ExpectMethodTraces(mojom::Unzipper::Traces_(),
                                 &mojom::Unzipper::MessageToMethodInfo_, 99);
  mojo::test::ExpectMethodTraces(mojom::UnzipFilter::Traces_(),
                                 &mojom::UnzipFilter::MessageToMethodInfo_, 1);
  mojo::test::ExpectMethodTraces(mojom::UnzipListener::Traces_(),
                                 &mojom::UnzipListener::MessageToMethodInfo_,
                                 1);
}

// The four requests share one connection, each awaited before the next is sent, so a failure is
// pinned to its request. The verdict is about getting a reply, not about what it says: the
// extraction answers false and still counts as answered.
TEST_F(UnzipperMessagesTest, ValidRequestsAreAnswered) {
  ServiceThread service;
  const MojoHandle pipe = service.Connect();
  for (int which = 0; which < 4; ++which) {
    mojo::Message request = ValidRequest(which);
    // Ids 1 to 4, so that no two requests on this pipe share one.
    request.set_request_id(which + 1);
    ASSERT_TRUE(WriteMessage(pipe, std::move(request)));
    EXPECT_EQ(AwaitVerdict(pipe), Verdict::kAnswered) << which;
  }
  MojoClose(pipe);
}

// Requests the validators refuse: each closes the connection unanswered.
TEST_F(UnzipperMessagesTest, MalformedRequestsCloseTheConnection) {
  // Each case holds a function rather than a message, because a message can only be moved and is
  // used up by sending it.
  const struct {
    const char* name;
    std::function<mojo::Message(UnzipperMessagesTest*)> make;
  } kCases[] = {
      {"extraction without a zip file",
       [](UnzipperMessagesTest*) {
         // Built by hand, since BuildUnzipRequest would fill the parameters in. The ordinal, the
         // flag and the struct's header are in order and no file is attached, so the missing
         // archive is what gets it refused.
         mojo::Message message(mojom::kUnzipOrdinal,
                               mojo::kMessageExpectsResponse, 48);
         const size_t params =
             mojo::AllocateInMessageBuffer(*message.payload_buffer(), 48);
         mojo::InitStructHeader48(message, params);
         return message;
       }},
      {"no zip file",
       [](UnzipperMessagesTest*) {
         // The same for DetectEncoding, whose parameter struct takes 16 bytes instead of 48.
         mojo::Message message(mojom::kDetectEncodingOrdinal,
                               mojo::kMessageExpectsResponse, 16);
         const size_t params =
             mojo::AllocateInMessageBuffer(*message.payload_buffer(), 16);
         mojo::InitStructHeader16(message, params);
         return message;
       }},
      {"no xz output",
       [](UnzipperMessagesTest* test) {
         // The builder does not object to the empty file; the refusal has to come from the
         // service's end.
         return mojom::BuildDecodeXzRequest(
             test::OpenForRead(test::TestFile("small.xz")), base::File());
       }},
      {"not expecting a reply",
       [](UnzipperMessagesTest*) {
         mojo::Message message = mojom::BuildGetExtractedInfoRequest(
             test::OpenForRead(test::TestFile("nested.zip")));
         // Takes away the flag that says a reply is expected and leaves the rest of a valid
         // request as it was, so the flags alone are at fault.
         message.mutable_header()->flags = 0;
         return message;
       }},
      {"a reply sent as a request",
       [](UnzipperMessagesTest*) {
         // The service has asked nothing over this connection, so there is no call that the reply
         // could answer.
         return mojom::BuildDecodeXzReply(1, true);
       }},
  };
  ServiceThread service;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case needs its own connection, as the one before was closed by the refusal.
    const MojoHandle pipe = service.Connect();
    ASSERT_TRUE(WriteMessage(pipe, c.make(this)));
    EXPECT_EQ(AwaitVerdict(pipe), Verdict::kClosed);
    MojoClose(pipe);
  }
}

// The damage is random, so no single outcome can be expected. What is checked is that the service
// keeps giving verdicts for 3000 messages, either by serving on or by closing the connection.
TEST_F(UnzipperMessagesTest, DamagedRequestsAreAnsweredOrRefused) {
  ServiceThread service;
  // A fixed seed makes a run repeatable: a failure comes back at the same `i` with the same
  // damage.
  std::mt19937 rng(20261217);
  MojoHandle pipe = service.Connect();
  int answered = 0, closed = 0;
  for (int i = 0; i < 3000; ++i) {
    // 750 requests of each method, the extractions split evenly between "auto" and UTF-8.
    mojo::Message request = ValidRequest(i);
    request.set_request_id(i + 1);
    // Comes after the id is set, so that no later step writes over the damage.
    Damage(request, rng);
    // The valid probe shows whether the connection still serves after the damaged request. Its ids
    // start at 1000000, clear of the 1 to 3000 used for the requests themselves.
    const Verdict verdict =
        SendWithProbe(pipe, std::move(request), ValidRequest(0), 1000000 + i);
    if (verdict != Verdict::kClosed) {
      ++answered;
      continue;
    }
    ++closed;
    // A closed pipe stays closed. Without a new connection every later round would count as
    // closed, whatever its damage.
    MojoClose(pipe);
    pipe = service.Connect();
  }
  MojoClose(pipe);
  // Both verdicts occur: the damage reaches past what the validators check.
  EXPECT_GT(answered, 0);
  // A zero on either side would mean that the damage is too weak to be refused or so strong that
  // nothing gets past the checks, and the loop would then test just one path.
  EXPECT_GT(closed, 0);
}

// The parent's side: a test worker answers with a damaged reply and goes.
// The reply reaches its callback at most once, before the disconnect that
// always follows, and nothing else happens.
TEST_F(UnzipperMessagesTest, DamagedRepliesReachTheCallbackOrDisconnect) {
  std::mt19937 rng(1217);
  int replied = 0, refused = 0;
  for (int i = 0; i < 1500; ++i) {
    // A new pair each round, since each round ends in a disconnect. The Remote takes `ours`, and
    // the test plays the worker on `theirs`.
    auto [ours, theirs] = CreatePipe();
    mojo::Remote<mojom::Unzipper> remote(mojo::PendingRemoteEndpoint(ours, 0));
    int replies = 0;
    bool disconnected = false;
    base::RunLoop loop;
    remote.set_disconnect_handler(base::BindOnce(
        [](bool* flag, base::RunLoop* loop) {
          *flag = true;
          // Only the disconnect ends the loop. The reply callbacks just count, so the loop goes on
          // past a reply and would see a second one.
          loop->Quit();
        },
        &disconnected, &loop));
    // Picks the method by i % 3; the switch that builds the reply must pick the same way, or the
    // reply would not belong to the request.
    switch (i % 3) {
      case 0:
        remote->DetectEncoding(
            test::OpenForRead(test::TestFile("cp866.zip")),
            base::BindOnce([](int* replies, int32_t) { ++*replies; },
                           &replies));
        break;
      case 1:
        remote->GetExtractedInfo(
            test::OpenForRead(test::TestFile("nested.zip")),
            base::BindOnce([](int* replies, mojom::ArchiveInfo) { ++*replies; },
                           &replies));
        break;
      default:
        remote->DecodeXz(
            test::OpenForRead(test::TestFile("small.xz")), NewOutput(),
            base::BindOnce([](int* replies, bool) { ++*replies; }, &replies));
        break;
    }
    // The request as the worker reads it, for its id.
    ASSERT_EQ(mojo::Wait(theirs, MOJO_HANDLE_SIGNAL_READABLE), MOJO_RESULT_OK);
    MojoMessageHandle raw = 0;
    ASSERT_EQ(MojoReadMessage(theirs, nullptr, &raw), MOJO_RESULT_OK);
    mojo::Message request = mojo::Message::CreateFromMessageHandle(&raw);
    ASSERT_FALSE(request.IsNull());
    // The Remote's end chose this id. A reply with another one would find no callback waiting,
    // even before any damage.
    const uint64_t id = request.request_id();
    mojo::Message reply;
    switch (i % 3) {
      case 0:
        // 42 is what the service itself answers for this archive, so before the damage the reply
        // is a realistic one.
        reply = mojom::BuildDetectEncodingReply(id, 42);
        break;
      case 1:
        reply = mojom::BuildGetExtractedInfoReply(
            id, mojom::ArchiveInfo{true, 4000, false, false});
        break;
      default:
        reply = mojom::BuildDecodeXzReply(id, true);
        break;
    }
    Damage(reply, rng);
    ASSERT_TRUE(WriteMessage(theirs, std::move(reply)));
    // Closing after the write still lets the reply through, as a message already queued is
    // delivered before the peer's closing is reported.
    MojoClose(theirs);
    loop.Run();
    EXPECT_TRUE(disconnected);
    // Zero is a fair result too: the damaged reply was refused. Two would mean that one reply was
    // handed over twice.
    EXPECT_LE(replies, 1) << i;
    if (replies == 1)
      ++replied;
    else
      ++refused;
  }
  EXPECT_GT(replied, 0);
  EXPECT_GT(refused, 0);
}

// The client's filter and listener as the service calls them: a damaged
// call, then a valid probe. The damaged call is taken or closes the
// connection; the probe then arrives, or the connection is gone.
constexpr uint64_t kProbeBytes = 0x5EED5EED5EEDull;

// Answers every call with true and reports the one whose path is "probe", which shows that the
// connection outlived the call sent before it.
class ProbedFilter : public mojom::UnzipFilter {
 public:
  explicit ProbedFilter(base::RepeatingClosure on_probe)
      : on_probe_(std::move(on_probe)) {}
  void ShouldUnzipFile(const base::FilePath& path,
                       ShouldUnzipFileCallback callback) override {
    // Every call gets its reply, probe or not, so a damaged call that passes the validator is
    // completed like a valid one.
    std::move(callback).Run(true);
    if (path.value() == L"probe")
      on_probe_.Run();
  }

 private:
  base::RepeatingClosure on_probe_;
};

// The same for progress. The tests' own calls report at most 4096 bytes before damage, far from
// kProbeBytes, so they do not pass for the probe.
class ProbedListener : public mojom::UnzipListener {
 public:
  explicit ProbedListener(base::RepeatingClosure on_probe)
      : on_probe_(std::move(on_probe)) {}
  void OnUnzipProgress(uint64_t bytes) override {
    if (bytes == kProbeBytes)
      on_probe_.Run();
  }

 private:
  base::RepeatingClosure on_probe_;
};

// Here the test is the service's side: it writes raw calls to a filter or listener bound on its
// own thread.
class ClientCallsTest : public mojo::test::BindingsTest {
 protected:
  // Sends `call` and then `probe`, and runs until the probe arrives or the receiver disconnects.
  // `Interface` decides which validator and stub see the messages, `Impl` which object takes them.
  template <typename Interface, typename Impl>
  Verdict Send(mojo::Message call, mojo::Message probe) {
    auto [ours, theirs] = CreatePipe();
    bool probed = false, disconnected = false;
    base::RunLoop loop;
    // Declared before the receiver, so it is destroyed after it and the receiver never points to a
    // dead object.
    Impl impl(base::BindRepeating(
        [](bool* flag, base::RunLoop* loop) {
          *flag = true;
          loop->Quit();
        },
        &probed, &loop));
    mojo::Receiver<Interface> receiver(&impl,
                                       mojo::PendingReceiverEndpoint(theirs));
    // Quits the same loop as the probe does. Without it a refused call would leave the loop
    // running for good, since its probe never arrives.
    receiver.set_disconnect_handler(base::BindOnce(
        [](bool* flag, base::RunLoop* loop) {
          *flag = true;
          loop->Quit();
        },
        &disconnected, &loop));
    probe.set_request_id(1000000);
    // Both messages are queued before the loop runs, so the receiver meets the call first. EXPECT
    // is used because gtest's ASSERT macros cannot return from a function that has a result.
    EXPECT_TRUE(WriteMessage(ours, std::move(call)));
    EXPECT_TRUE(WriteMessage(ours, std::move(probe)));
    loop.Run();
    // Must wait until the loop has ended: while `ours` is open, a disconnect can come only from
    // the receiver refusing something.
    MojoClose(ours);
    // Exactly one of the two may be set. Both would mean that the probe was delivered on a
    // connection that was also refused.
    EXPECT_NE(probed, disconnected);
    // For the listener kAnswered means no more than that the call was taken, as progress has no
    // reply.
    return probed ? Verdict::kAnswered : Verdict::kClosed;
  }

  Verdict SendToFilter(mojo::Message call) {
    return Send<mojom::UnzipFilter, ProbedFilter>(
        std::move(call),
        mojom::BuildShouldUnzipFileRequest(base::FilePath(L"probe")));
  }
  Verdict SendToListener(mojo::Message call) {
    return Send<mojom::UnzipListener, ProbedListener>(
        std::move(call), mojom::BuildOnUnzipProgressRequest(kProbeBytes));
  }
};

TEST_F(ClientCallsTest, ValidAndMalformedCalls) {
  // A parameter struct with its header and nothing else, for any ordinal and flags, so that a case
  // can get one thing wrong at a time.
  auto empty_struct = [](uint32_t ordinal, uint32_t flags) {
    mojo::Message message(ordinal, flags, 16);
    const size_t params =
        mojo::AllocateInMessageBuffer(*message.payload_buffer(), 16);
    mojo::InitStructHeader16(message, params);
    return message;
  };
  EXPECT_EQ(SendToFilter(mojom::BuildShouldUnzipFileRequest(
                base::FilePath(L"a\\b.txt"))),
            Verdict::kAnswered);
  EXPECT_EQ(SendToListener(mojom::BuildOnUnzipProgressRequest(4096)),
            Verdict::kAnswered);

  // Refused: a filter call without its path, or not expecting the reply it
  // must get; progress expecting a reply; a method neither interface has.
  EXPECT_EQ(SendToFilter(empty_struct(mojom::kShouldUnzipFileOrdinal,
                                      mojo::kMessageExpectsResponse)),
            Verdict::kClosed);
  mojo::Message no_reply =
      mojom::BuildShouldUnzipFileRequest(base::FilePath(L"x"));
  // The path is valid, so the cleared flag is the only reason to refuse.
  no_reply.mutable_header()->flags = 0;
  EXPECT_EQ(SendToFilter(std::move(no_reply)), Verdict::kClosed);
  mojo::Message expects_reply = mojom::BuildOnUnzipProgressRequest(1);
  // The opposite fault: a one-way call that claims to expect a reply.
  expects_reply.mutable_header()->flags = mojo::kMessageExpectsResponse;
  EXPECT_EQ(SendToListener(std::move(expects_reply)), Verdict::kClosed);
  // The flags are right for a one-way call, so the refusal is due to the foreign ordinal. The next
  // case does the same to the filter, with the flag that a filter call needs.
  EXPECT_EQ(SendToListener(empty_struct(mojom::kDecodeXzOrdinal, 0)),
            Verdict::kClosed);
  EXPECT_EQ(SendToFilter(empty_struct(mojom::kOnUnzipProgressOrdinal,
                                      mojo::kMessageExpectsResponse)),
            Verdict::kClosed);
}

TEST_F(ClientCallsTest, DamagedCallsAreTakenOrRefused) {
  std::mt19937 rng(5106);
  int taken = 0, refused = 0;
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    Verdict verdict;
    // Even rounds go to the filter and odd ones to the listener, 1000 each.
    if (i % 2 == 0) {
      mojo::Message call = mojom::BuildShouldUnzipFileRequest(
          base::FilePath(L"dir\\entry" + std::to_wstring(i) + L".txt"));
      // Ids stay at 1999 or below, well away from the probe's 1000000. Progress calls get none, as
      // nothing answers them.
      call.set_request_id(i + 1);
      Damage(call, rng);
      verdict = SendToFilter(std::move(call));
    } else {
      mojo::Message call = mojom::BuildOnUnzipProgressRequest(i);
      Damage(call, rng);
      verdict = SendToListener(std::move(call));
    }
    (verdict == Verdict::kClosed ? refused : taken) += 1;
  }
  EXPECT_GT(taken, 0);
  EXPECT_GT(refused, 0);
}

// The service in a process of its own.
class UnzipperInChildTest : public mojo::test::BindingsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    // Starts the worker and keeps this side's end of the pipe to it; 0 means that there is no
    // pipe, and the test stops there.
    pipe_ = worker_.Start(L"unzip_service_test_child.exe", L"");
    ASSERT_NE(pipe_, 0u);
  }

  mojo::test::WorkerProcess worker_;
  base::TempDirScope temp_;
  // A plain handle that the fixture does not close. Each test hands it to a Remote or closes it,
  // and must do so before it waits for the worker to exit.
  MojoHandle pipe_ = 0;
};

TEST_F(UnzipperInChildTest, ServesEveryMethodAndEndsWithItsConnection) {
  mojo::Remote<mojom::Unzipper> remote(mojo::PendingRemoteEndpoint(pipe_, 0));
  std::optional<int32_t> encoding;
  std::optional<mojom::ArchiveInfo> info;
  std::optional<bool> decoded;
  base::RunLoop loop;
  // All three calls are under way at once. Each reply takes one off, 3 to 2 to 1 to 0, and the
  // last one quits the loop, in whatever order they come.
  int pending = 3;
  auto count = [](int* pending, base::RunLoop* loop) {
    if (--*pending == 0)
      loop->Quit();
  };
  remote->DetectEncoding(
      test::OpenForRead(test::TestFile("cp866.zip")),
      base::BindOnce(
          [](std::optional<int32_t>* out, base::OnceClosure done, int32_t got) {
            *out = got;
            std::move(done).Run();
          },
          &encoding, base::BindOnce(count, &pending, &loop)));
  remote->GetExtractedInfo(
      test::OpenForRead(test::TestFile("nested.zip")),
      base::BindOnce(
          [](std::optional<mojom::ArchiveInfo>* out, base::OnceClosure done,
             mojom::ArchiveInfo got) {
            *out = got;
            std::move(done).Run();
          },
          &info, base::BindOnce(count, &pending, &loop)));
  // Kept by name, because the handle goes away with the call and the result is read back through
  // the path.
  const base::FilePath output = temp_.GetPath().AppendUTF8("payload.out");
  remote->DecodeXz(
      test::OpenForRead(test::TestFile("sha256.xz")),
      base::File(output, base::File::kCreateNew | base::File::kWrite),
      base::BindOnce(
          [](std::optional<bool>* out, base::OnceClosure done, bool got) {
            *out = got;
            std::move(done).Run();
          },
          &decoded, base::BindOnce(count, &pending, &loop)));
  loop.Run();
  // The optional tells a reply from none: if the callback had not run, it would be empty and equal
  // to no number.
  EXPECT_EQ(encoding, 42);
  // The outer parentheses are needed, as the macro would otherwise split the braces at their
  // commas.
  EXPECT_EQ(info, (mojom::ArchiveInfo{true, 4000, false, false}));
  EXPECT_EQ(decoded, true);
  EXPECT_EQ(test::ReadWholeFile(output),
            test::ReadWholeFile(test::TestFile("payload.bin")));
  // Closing the connection is what makes the worker end, so this must come before the wait.
  remote.reset();
  EXPECT_EQ(worker_.WaitForExit(), 0);
}

TEST_F(UnzipperInChildTest, DamagedRequestsEndTheWorkerCleanly) {
  // Random damage again, with a fixed seed, but here the exit code is checked too: a crash in the
  // worker would also close the pipe, and only the 0 tells a refusal from that.
  std::mt19937 rng(42);
  // Until the worker refuses one; then it must end with 0.
  Verdict verdict = Verdict::kAnswered;
  int sent = 0;
  base::TempDirScope outputs;
  ASSERT_TRUE(outputs.CreateUniqueTempDir());
  // The limit of 200 keeps the loop finite if nothing is refused; the check after it then fails.
  while (verdict != Verdict::kClosed && sent < 200) {
    mojo::Message request =
        sent % 2 ? mojom::BuildGetExtractedInfoRequest(
                       test::OpenForRead(test::TestFile("nested.zip")))
                 : mojom::BuildDecodeXzRequest(
                       test::OpenForRead(test::TestFile("small.xz")),
                       base::File(outputs.GetPath().AppendUTF8(
                                      "out" + std::to_string(sent)),
                                  base::File::kCreateNew | base::File::kWrite));
    // Counts up here, after the file name has used the old value: the first request writes to out0
    // and has id 1, and its probe has 1000001.
    request.set_request_id(++sent);
    Damage(request, rng);
    verdict = SendWithProbe(pipe_, std::move(request),
                            mojom::BuildDetectEncodingRequest(
                                test::OpenForRead(test::TestFile("cp866.zip"))),
                            1000000 + sent);
  }
  EXPECT_EQ(verdict, Verdict::kClosed);
  MojoClose(pipe_);
  EXPECT_EQ(worker_.WaitForExit(), 0);
}

// Archives made by python3 with raw CP932 and CP866 names and no UTF-8
// flag, extracted with "auto" by the service in its own process into a
// directory served from this one.
TEST_F(UnzipperInChildTest, AutoGivesTheNamesOfLegacyCodePages) {
  mojo::Remote<mojom::Unzipper> remote(mojo::PendingRemoteEndpoint(pipe_, 0));
  // The names are given in UTF-8, as they should come out and not as the archive stores them. The
  // second of each pair holds a backslash, so that file must be found in a subdirectory.
  const struct {
    const char* archive;
    std::vector<const char*> names;  // UTF-8
  } kCases[] = {
      {"cp932.zip",
       {"\xe8\xaa\xac\xe6\x98\x8e\xe6\x9b\xb8.txt",
        "\xe8\xb3\x87\xe6\x96\x99\\\xe4\xbc\x9a\xe8\xad\xb0\xe3\x81"
        "\xae\xe8\xad\xb0\xe4\xba\x8b\xe9\x8c\xb2.docx"}},
      {"cp866.zip",
       {"\xd0\x9f\xd1\x80\xd0\xbe\xd1\x87\xd1\x82\xd0\xb8 "
        "\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x8f.txt",
        "\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb3\xd1\x80\xd0\xb0\xd0\xbc"
        "\xd0\xbc\xd0\xb0\\\xd0\xbd\xd0\xb0\xd1\x81\xd1\x82\xd1\x80"
        "\xd0\xbe\xd0\xb9\xd0\xba\xd0\xb8.ini"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.archive);
    // A directory for each archive, so a file from one cannot satisfy the check for the other.
    const base::FilePath out = temp_.GetPath().AppendUTF8(c.archive);
    ASSERT_TRUE(base::CreateDirectory(out));
    // Serves the output directory to the worker from a thread of its own while this one sits in
    // the loop. It has to live until the extraction has answered, hence its place before the call.
    test::DirectoryServiceThread directory(out);
    mojom::UnzipOptions options;
    options.encoding = "auto";
    std::optional<bool> result;
    base::RunLoop loop;
    remote->Unzip(
        test::OpenForRead(test::TestFile(c.archive)), directory.Connect(),
        options, {}, {},
        base::BindOnce(
            [](std::optional<bool>* result, base::RunLoop* loop, bool got) {
              *result = got;
              loop->Quit();
            },
            &result, &loop));
    loop.Run();
    EXPECT_EQ(result, true);
    // A true result alone would not show that the code page was right. A wrong guess would give
    // files with other names, and these paths would not exist.
    for (const char* name : c.names) {
      EXPECT_TRUE(base::PathExists(out.Append(base::FilePath::FromUTF8(name))))
          << name;
    }
  }
  // Both archives went over this one connection; letting go of it ends the worker.
  remote.reset();
  EXPECT_EQ(worker_.WaitForExit(), 0);
}

}  // namespace
}  // namespace unzip
