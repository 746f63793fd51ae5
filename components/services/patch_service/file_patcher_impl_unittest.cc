// The patch service behind a real connection: patches made by the
// zucchini writer, puffin's refusal of a damaged patch, the replies the
// client refuses, and seeded damage to requests.
#include "components/services/patch_service/file_patcher_impl.h"

#include <stdint.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "components/zucchini/image_utils.h"
#include "components/zucchini/test/fixtures.h"
#include "components/zucchini/test/patch_writer.h"
#include "components/zucchini/zucchini_apply.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/expect_method_traces.h"
#include "mojo/public/cpp/bindings/test/service_mutation.h"
#include "mojo/public/cpp/system/wait.h"

namespace patch {
namespace {

using mojo::MojoClose;
using mojo::MojoHandle;
using mojo::MojoMessageHandle;
using mojo::MojoReadMessage;
using mojo::test::Verdict;
using ServiceThread =
    mojo::test::ServiceThread<FilePatcherImpl, mojom::FilePatcher>;

// Fills a temporary directory with an old file, a patch from it to the new image, an unrelated old
// file and 300 bytes that are no patch. The tests name these files in Patch() or open them with
// Read() to build requests by hand.
class FilePatcherTest : public mojo::test::BindingsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    old_image_ = zucchini::test::RandomBytes(20000, 1);
    // The new image differs from the old in two ways: bytes 5000 to 5999 change, each of them
    // because XOR with a nonzero value alters it, and 3000 bytes follow the old end, which makes
    // 23000 in all.
    new_image_ = old_image_;
    // A changed middle and a longer tail.
    for (size_t i = 5000; i < 6000; ++i)
      new_image_[i] ^= 0x5A;
    const std::vector<uint8_t> tail = zucchini::test::RandomBytes(3000, 2);
    new_image_.insert(new_image_.end(), tail.begin(), tail.end());
    const std::vector<uint8_t> patch = zucchini::test::WritePatch(
        zucchini::test::View(old_image_), zucchini::test::View(new_image_),
        zucchini::kExeNoOp);
    ASSERT_TRUE(base::WriteFile(Path("old"), old_image_));
    ASSERT_TRUE(base::WriteFile(Path("patch"), patch));
    // As long as the old file, so its length alone does not give it away as the wrong one.
    ASSERT_TRUE(
        base::WriteFile(Path("other"), zucchini::test::RandomBytes(20000, 3)));
    ASSERT_TRUE(
        base::WriteFile(Path("garbage"), zucchini::test::RandomBytes(300, 4)));
  }

  base::FilePath Path(const std::string& name) {
    return temp_.GetPath().AppendUTF8(name);
  }
  base::File Read(const std::string& name) {
    return base::File(Path(name),
                      base::File::kOpenExisting | base::File::kRead);
  }
  // The output as the parent opens it: the service may delete it.
  base::File Output(const std::string& name) {
    // Creation fails when the name exists, so each call within a test needs an output name of its
    // own.
    return base::File(Path(name), base::File::kCreateNew | base::File::kRead |
                                      base::File::kWrite |
                                      base::File::kCanDeleteOnClose);
  }

  // Sends one call through a fresh pipe to a real FilePatcherImpl and spins a run loop until
  // something comes back. The result is the status, or nullopt when the connection ends without a
  // reply, so callers can tell a refused patch from a refused message.
  std::optional<int32_t> Patch(uint32_t ordinal,
                               const std::string& old_name,
                               const std::string& patch_name,
                               const std::string& output_name) {
    auto [ours, theirs] = CreatePipe();
    FilePatcherImpl impl;
    impl.receiver().Bind(mojo::PendingReceiverEndpoint(theirs));
    mojo::Remote<mojom::FilePatcher> remote(
        mojo::PendingRemoteEndpoint(ours, 0));
    std::optional<int32_t> result;
    base::RunLoop loop;
    auto done = base::BindOnce(
        [](std::optional<int32_t>* out, base::RunLoop* loop, int32_t got) {
          *out = got;
          loop->Quit();
        },
        &result, &loop);
    if (ordinal == mojom::kPatchFileZucchiniOrdinal) {
      remote->PatchFileZucchini(Read(old_name), Read(patch_name),
                                Output(output_name), std::move(done));
    } else {
      remote->PatchFilePuffPatch(Read(old_name), Read(patch_name),
                                 Output(output_name), std::move(done));
    }
    // Without this a dropped connection would leave the loop running forever, as the reply
    // callback is the only other thing that quits it.
    remote.set_disconnect_handler(loop.MakeQuitCallback());
    loop.Run();
    return result;
  }

  base::TempDirScope temp_;
  std::vector<uint8_t> old_image_;
  std::vector<uint8_t> new_image_;
};

// Each method's trace identifier is the first four bytes of the SHA-256 of
// its qualified name (here as python3's hashlib gives them); the method-info
// function of a request yields it, found by the request's ordinal.
TEST_F(FilePatcherTest, MethodsCarryTheirTraceIdentifiers) {
  const std::span<const mojo::MethodTrace> traces =
      mojom::FilePatcher::Traces_();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_STREQ(traces[0].name, "patch::mojom::FilePatcher::PatchFilePuffPatch");
  EXPECT_EQ(traces[0].hash, 0x31791AF8u);
  EXPECT_STREQ(traces[1].name, "patch::mojom::FilePatcher::PatchFileZucchini");
  EXPECT_EQ(traces[1].hash, 0xE430C44Cu);
  // The last ordinal belongs to neither method and must yield no function at all.
  const struct {
    uint32_t ordinal;
    std::optional<uint32_t> hash;
  } kCases[] = {
      {mojom::kPatchFilePuffPatchOrdinal, 0x31791AF8u},
      {mojom::kPatchFileZucchiniOrdinal, 0xE430C44Cu},
      {0x12345678, std::nullopt},
  };
  for (const auto& c : kCases) {
    // The ordinal goes into the output name to keep the three files apart, since Output() creates
    // only new ones.
    mojo::Message request =
        mojom::BuildPatchRequest(c.ordinal, Read("old"), Read("patch"),
                                 Output("trace" + std::to_string(c.ordinal)));
    const base::sequence_manager::IpcMethodInfoFunction info =
        mojom::FilePatcher::MessageToMethodInfo_(request);
    // A null function becomes nullopt, and any other is called for its identifier, so one
    // comparison covers known and unknown ordinals.
    EXPECT_EQ(info ? std::optional<uint32_t>(info()) : std::nullopt, c.hash)
        << c.ordinal;
  }
  mojo::test::ExpectMethodTraces(traces,
                                 &mojom::FilePatcher::MessageToMethodInfo_, 7);
}

TEST_F(FilePatcherTest, ZucchiniPatchesApplyAndFailuresKeepNoOutput) {
  EXPECT_EQ(Patch(mojom::kPatchFileZucchiniOrdinal, "old", "patch", "new"),
            zucchini::kApplyOk);
  // One byte more than the 23000 expected. With a buffer of exactly that size, an output that ran
  // on too long could fill it and still look right.
  std::vector<uint8_t> written(new_image_.size() + 1);
  EXPECT_EQ(base::ReadFileToSpan(Path("new"), written),
            std::optional<uint64_t>(new_image_.size()));
  // Drops the spare byte, which would otherwise make the vectors differ in length.
  written.resize(new_image_.size());
  EXPECT_EQ(written, new_image_);

  // The wrong old file: refused, and no output is left.
  EXPECT_EQ(Patch(mojom::kPatchFileZucchiniOrdinal, "other", "patch", "new2"),
            zucchini::kApplyOldImageMismatch);
  EXPECT_FALSE(base::PathExists(Path("new2")));
  EXPECT_EQ(Patch(mojom::kPatchFileZucchiniOrdinal, "old", "garbage", "new3"),
            zucchini::kApplyPatchUnreadable);
}

TEST_F(FilePatcherTest, PuffinRefusesADamagedPatch) {
  const std::optional<int32_t> status =
      Patch(mojom::kPatchFilePuffPatchOrdinal, "old", "garbage", "new");
  // A value here shows that the damaged patch was answered with a status and did not cost the
  // connection. Puffin reports success as 1, so any other number is a refusal.
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 1);
}

// A test worker answers with `result`: zucchini replies above 10 or below
// 0 are refused, puffin replies carry any value.
TEST_F(FilePatcherTest, TheClientRefusesZucchiniStatusesOutOfRange) {
  // For zucchini, 0 and 10 are the ends of the accepted range and -1 and 11 their nearest
  // neighbours outside it. The puffin rows show that the same limits are not applied to the other
  // method.
  const struct {
    uint32_t ordinal;
    int32_t result;
    bool delivered;
  } kCases[] = {
      {mojom::kPatchFileZucchiniOrdinal, 0, true},
      {mojom::kPatchFileZucchiniOrdinal, 10, true},
      {mojom::kPatchFileZucchiniOrdinal, 11, false},
      {mojom::kPatchFileZucchiniOrdinal, -1, false},
      {mojom::kPatchFilePuffPatchOrdinal, 1, true},
      {mojom::kPatchFilePuffPatchOrdinal, -5, true},
      {mojom::kPatchFilePuffPatchOrdinal, 123456, true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.result);
    // No FilePatcherImpl is bound here: the test keeps the service's end as a raw handle and
    // answers by itself. The stub could not send 11 or -1 for zucchini, because it CHECKs the
    // status first.
    auto [ours, theirs] = CreatePipe();
    mojo::Remote<mojom::FilePatcher> remote(
        mojo::PendingRemoteEndpoint(ours, 0));
    std::optional<int32_t> result;
    base::RunLoop loop;
    auto done = base::BindOnce(
        [](std::optional<int32_t>* out, base::RunLoop* loop, int32_t got) {
          *out = got;
          loop->Quit();
        },
        &result, &loop);
    const std::string output = "out" + std::to_string(++n);
    if (c.ordinal == mojom::kPatchFileZucchiniOrdinal) {
      remote->PatchFileZucchini(Read("old"), Read("patch"), Output(output),
                                std::move(done));
    } else {
      remote->PatchFilePuffPatch(Read("old"), Read("patch"), Output(output),
                                 std::move(done));
    }
    // Either the reply or the disconnect quits the loop, and the flag records which of them it
    // was.
    bool disconnected = false;
    remote.set_disconnect_handler(base::BindOnce(
        [](bool* flag, base::RunLoop* loop) {
          *flag = true;
          loop->Quit();
        },
        &disconnected, &loop));
    // The request has to be read before it can be answered, because the reply must carry its
    // request id for the client to match the two.
    ASSERT_EQ(mojo::Wait(theirs, mojo::MOJO_HANDLE_SIGNAL_READABLE),
              mojo::MOJO_RESULT_OK);
    MojoMessageHandle raw = 0;
    ASSERT_EQ(MojoReadMessage(theirs, nullptr, &raw), mojo::MOJO_RESULT_OK);
    mojo::Message request = mojo::Message::CreateFromMessageHandle(&raw);
    ASSERT_FALSE(request.IsNull());
    // BuildPatchReply writes any result unchecked, which lets the out-of-range rows reach the
    // client's validator.
    ASSERT_TRUE(mojo::test::WriteMessage(
        theirs,
        mojom::BuildPatchReply(c.ordinal, request.request_id(), c.result)));
    loop.Run();
    // A refused reply must do both things: leave the callback unrun, so that result stays empty,
    // and close the connection. An accepted one must do neither.
    EXPECT_EQ(result.has_value(), c.delivered);
    EXPECT_EQ(disconnected, !c.delivered);
    if (c.delivered) {
      EXPECT_EQ(result, c.result);
    }
    MojoClose(theirs);
  }
}

TEST_F(FilePatcherTest, RequestsWithoutAFileCloseTheConnection) {
  const struct {
    const char* name;
    bool old_file, patch_file, output_file;
  } kCases[] = {
      {"no old file", false, true, true},
      {"no patch file", true, false, true},
      {"no output file", true, true, false},
  };
  ServiceThread service;
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new connection, since the refusal expected below closes the one it used.
    const MojoHandle pipe = service.Connect();
    const std::string output = "out" + std::to_string(++n);
    // A default base::File is not valid and stands for the absent file. The other two are real, so
    // that the absent one is the only reason to refuse the request.
    ASSERT_TRUE(mojo::test::WriteMessage(
        pipe, mojom::BuildPatchRequest(
                  mojom::kPatchFileZucchiniOrdinal,
                  c.old_file ? Read("old") : base::File(),
                  c.patch_file ? Read("patch") : base::File(),
                  c.output_file ? Output(output) : base::File())));
    EXPECT_EQ(mojo::test::AwaitVerdict(pipe), Verdict::kClosed);
    MojoClose(pipe);
  }
}

TEST_F(FilePatcherTest, DamagedRequestsAreAnsweredOrRefused) {
  ServiceThread service;
  // The fixed seed gives the same run of numbers each time, so a failure can be repeated.
  std::mt19937 rng(7190);
  MojoHandle pipe = service.Connect();
  int answered = 0, closed = 0;
  // Odd numbers build a zucchini request and even ones a puffin request. The number also names the
  // output file, so no number may be used twice.
  auto request = [&](int i) {
    return mojom::BuildPatchRequest(i % 2 ? mojom::kPatchFileZucchiniOrdinal
                                          : mojom::kPatchFilePuffPatchOrdinal,
                                    Read("old"), Read("patch"),
                                    Output("out" + std::to_string(i)));
  };
  for (int i = 0; i < 2000; ++i) {
    mojo::Message damaged = request(i);
    damaged.set_request_id(i + 1);
    mojo::test::Damage(damaged, rng);
    // The undamaged request sent along tells whether the connection survived. Its numbers start
    // high to stay clear of the damaged ones: for i = 3 the damaged request is number 3 with id 4
    // and the other is number 100003, both for zucchini as adding 100000 keeps the parity.
    const Verdict verdict = mojo::test::SendWithProbe(
        pipe, std::move(damaged), request(100000 + i), 1000000 + i);
    // A connection that is still open serves the next round too. Only a closed one is replaced, as
    // nothing more can be sent on it.
    if (verdict != Verdict::kClosed) {
      ++answered;
      continue;
    }
    ++closed;
    MojoClose(pipe);
    pipe = service.Connect();
  }
  MojoClose(pipe);
  // Both outcomes must turn up in the 2000 rounds. If one were absent, the damage would be too
  // heavy or too light to exercise both paths.
  EXPECT_GT(answered, 0);
  EXPECT_GT(closed, 0);
}

}  // namespace
}  // namespace patch
