// storage.mojom.Directory and FileLock messages between two ends: requests
// the validators refuse, and seeded damage to valid requests sent to a real
// directory service, each answered or closing the connection, with nothing
// touched outside the served root.
#include "components/services/storage/public/mojom/directory.h"

#include <windows.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/threading/thread.h"
#include "components/services/storage/public/cpp/filesystem/filesystem_impl.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/expect_method_traces.h"
#include "mojo/public/cpp/bindings/test/service_mutation.h"

namespace storage::mojom {
namespace {

using mojo::MojoClose;
using mojo::MojoHandle;
using mojo::test::AwaitVerdict;
using mojo::test::Damage;
using mojo::test::SendWithProbe;
using mojo::test::Verdict;
using mojo::test::WriteMessage;

// The two overloads accept literals and concatenated names alike. A name such as d\f is relative,
// so it means f inside d under the served root.
base::FilePath P(const char* text) {
  return base::FilePath::FromUTF8(text);
}
base::FilePath P(const std::string& text) {
  return base::FilePath::FromUTF8(text);
}

// Writes the bytes of text without a terminator, so "f" makes a one-byte file. The result is
// returned for SetUp to assert on.
bool WriteText(const base::FilePath& path, std::string_view text) {
  return base::WriteFile(
      path, std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Fixture with a directory to serve and a second thread to serve it on. SetUp leaves root\d\f
// within reach of requests, and outside beside the root, where no request may get. The service
// runs on thread_ because the test thread blocks while it waits for a verdict and could not answer
// itself.
class DirectoryMessagesTest : public mojo::test::BindingsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    root_ = temp_.GetPath().AppendUTF8("root");
    // CreateDirectory makes missing parents too, so this one call creates both root and d.
    ASSERT_TRUE(base::CreateDirectory(root_.AppendUTF8("d")));
    ASSERT_TRUE(WriteText(root_.AppendUTF8("d\\f"), "f"));
    ASSERT_TRUE(WriteText(temp_.GetPath().AppendUTF8("outside"), "o"));
    ASSERT_TRUE(thread_.Start());
  }
  // Joins the service thread before the members are destroyed, so that no task on it still uses
  // the directory when temp_ removes it.
  void TearDown() override { thread_.Stop(); }

  // Opens a new connection to the service and returns the test's end, which the caller must close.
  // Bind may not have run yet by then; messages written early wait in the pipe until the other end
  // is bound.
  MojoHandle Connect() {
    auto [ours, theirs] = CreatePipe();
    thread_.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](base::FilePath root, MojoHandle pipe) {
                         // Runs on the service thread, where the receiver has to live. The root is
                         // bound into the task by value, so the task does not read root_ from
                         // another thread.
                         FilesystemImpl::Bind(
                             root, FilesystemImpl::ClientKind::kUntrusted,
                             mojo::PendingReceiverEndpoint(pipe));
                       },
                       root_, theirs));
    return ours;
  }

  // The valid requests of the methods that answer.
  mojo::Message ValidRequest(int which) {
    // The remainder lets the damage loop pass its counter straight in: 12 gives 12 % 9 = 3, the
    // extended open. Valid means well formed, not successful: the rename below names d\x, which
    // SetUp does not create, and still has to be answered. The request id is left for the caller
    // to set.
    switch (which % 9) {
      case 0:
        return BuildPathRequest(kPathExistsOrdinal, P("d\\f"));
      case 1:
        return BuildGetEntriesRequest(P("d"),
                                      EntriesMode::kFilesAndDirectories);
      case 2:
        return BuildOpenFileRequest(P("d\\f"), OpenMode::kOpenExisting,
                                    ReadAccess::kRead, WriteAccess::kNoWrite);
      case 3:
        // The name uses the whole counter, not the remainder, so 3 opens d\g3 and 12 opens d\g12,
        // and later rounds do not meet a file from an earlier one.
        return BuildOpenExtendedFileRequest(
            P("d\\g" + std::to_string(which)), OpenMode::kOpenAlways,
            ReadAccess::kRead, WriteAccess::kWrite, ExtendedFileKind::kPlain);
      case 4:
        return BuildPathRequest(kCreateDirectoryOrdinal, P("d\\e\\f"));
      case 5:
        return BuildPathRequest(kGetFileInfoOrdinal, P("d"));
      case 6:
        return BuildPathRequest(kGetPathAccessOrdinal, P("d\\f"));
      case 7:
        return BuildRenameFileRequest(P("d\\x"), P("d\\y"));
      default:
        return BuildPathRequest(kLockFileOrdinal, P("d\\lock"));
    }
  }

  base::TempDirScope temp_;
  base::FilePath root_;
  base::Thread thread_{"directory"};
};

// Each method of both interfaces reports the hash of its qualified name to
// the long-task annotation.
TEST_F(DirectoryMessagesTest, MethodsReportTheHashesOfTheirNames) {
  mojo::test::ExpectMethodTraces(Directory::Traces_(),
                                 &Directory::MessageToMethodInfo_, 99);
  mojo::test::ExpectMethodTraces(FileLock::Traces_(),
                                 &FileLock::MessageToMethodInfo_, 1);
}

TEST_F(DirectoryMessagesTest, ValidRequestsAreAnswered) {
  const MojoHandle pipe = Connect();
  // Nine rounds reach each case of ValidRequest once, all on one pipe, so a request that closed it
  // would also fail the rounds after it. The ids run from 1 to 9 and are distinct on the
  // connection.
  for (int which = 0; which < 9; ++which) {
    mojo::Message request = ValidRequest(which);
    request.set_request_id(which + 1);
    ASSERT_TRUE(WriteMessage(pipe, std::move(request)));
    EXPECT_EQ(AwaitVerdict(pipe), Verdict::kAnswered) << which;
  }
  MojoClose(pipe);
}

TEST_F(DirectoryMessagesTest, MalformedRequestsCloseTheConnection) {
  // Overwrites four bytes of an otherwise valid request. Offsets count from the start of the
  // params struct, header included: in an OpenFile request the header takes 0 to 7, the path
  // pointer 8 to 15, the open mode starts at 16 and the write access at 24.
  auto with_int = [](mojo::Message message, size_t offset, int32_t value) {
    memcpy(message.mutable_payload() + offset, &value, sizeof(value));
    return message;
  };
  // Each case holds a function instead of a message, because a message is moved away when it is
  // written and is built only when its turn comes.
  const struct {
    const char* name;
    std::function<mojo::Message()> make;
  } kCases[] = {
      {"open mode 5",
       [&] {
         return with_int(
             BuildOpenFileRequest(P("d\\f"), OpenMode::kOpenExisting,
                                  ReadAccess::kRead, WriteAccess::kNoWrite),
             16, 5);
       }},
      {"open mode -1",
       [&] {
         // Covers the lower bound: -1 compared as a signed number would pass a check that looked
         // at the upper bound alone.
         return with_int(
             BuildOpenFileRequest(P("d\\f"), OpenMode::kOpenExisting,
                                  ReadAccess::kRead, WriteAccess::kNoWrite),
             16, -1);
       }},
      {"write access 3",
       [&] {
         return with_int(
             BuildOpenFileRequest(P("d\\f"), OpenMode::kOpenExisting,
                                  ReadAccess::kRead, WriteAccess::kNoWrite),
             24, 3);
       }},
      {"extended kind 3",
       [&] {
         return with_int(
             BuildOpenExtendedFileRequest(
                 P("d\\f"), OpenMode::kOpenExisting, ReadAccess::kRead,
                 WriteAccess::kNoWrite, ExtendedFileKind::kPlain),
             28, 3);
       }},
      {"entries mode 2",
       [&] {
         return with_int(
             BuildGetEntriesRequest(P("d"), EntriesMode::kFilesOnly), 16, 2);
       }},
      {"no path",
       [] {
         // Built by hand, since the builder fills in a path. The pointer at +8 is not written,
         // which leaves a required field null.
         mojo::Message message(kPathExistsOrdinal,
                               mojo::kMessageExpectsResponse, 16);
         const size_t params =
             mojo::AllocateInMessageBuffer(*message.payload_buffer(), 16);
         mojo::InitStructHeader16(message, params);
         return message;
       }},
      {"unknown method",
       [] {
         mojo::Message message = BuildPathRequest(kPathExistsOrdinal, P("d"));
         // Only the ordinal changes; the params remain those of a valid PathExists request, so the
         // refusal must come from the method lookup.
         message.mutable_header()->name = 0x12345678;
         return message;
       }},
      {"parent path",
       [] { return BuildPathRequest(kDeleteFileOrdinal, P("..\\outside")); }},
      {"device name",
       [] { return BuildPathRequest(kGetFileInfoOrdinal, P("d\\AUX.txt")); }},
      {"absolute new name",
       [] { return BuildRenameFileRequest(P("d\\f"), P("C:\\f")); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new connection per case is needed because the expected outcome is that the service closes
    // it.
    const MojoHandle pipe = Connect();
    mojo::Message request = c.make();
    request.set_request_id(7);
    ASSERT_TRUE(WriteMessage(pipe, std::move(request)));
    EXPECT_EQ(AwaitVerdict(pipe), Verdict::kClosed);
    MojoClose(pipe);
  }
  // The parent path case asked for this very file to be deleted.
  EXPECT_TRUE(base::PathExists(temp_.GetPath().AppendUTF8("outside")));
}

TEST(DirectoryWireTest, TheEnumerationEndTravelsAsFailed) {
  // FILE_ERROR_MAX marks the end of the enumeration and is no error of its own, so it is sent as
  // -1, the value of FILE_ERROR_FAILED. Real codes keep their numbers, as the next two checks
  // show.
  EXPECT_EQ(FileErrorToWire(base::File::FILE_ERROR_MAX), -1);
  EXPECT_EQ(FileErrorToWire(base::File::FILE_ERROR_IO), -16);
  EXPECT_EQ(FileErrorToWire(base::File::FILE_OK), 0);
}

TEST_F(DirectoryMessagesTest, DamagedRequestsAreAnsweredOrRefused) {
  // The seed is fixed and mt19937 gives the same sequence everywhere, so a failing round can be
  // repeated.
  std::mt19937 rng(17122026);
  MojoHandle pipe = Connect();
  int answered = 0, closed = 0;
  for (int i = 0; i < 3000; ++i) {
    mojo::Message request = ValidRequest(i);
    request.set_request_id(i + 1);
    Damage(request, rng);
    // The probe is a PathExists request, which changes nothing on disk. Its ids start at 1000000,
    // clear of the 1 to 3000 given to the requests before damage.
    const Verdict verdict =
        SendWithProbe(pipe, std::move(request), ValidRequest(0), 1000000 + i);
    if (verdict != Verdict::kClosed) {
      ++answered;
      continue;
    }
    ++closed;
    // The service has dropped its end, so this one is of no more use; the next round needs a fresh
    // pair.
    MojoClose(pipe);
    pipe = Connect();
  }
  MojoClose(pipe);
  // Both outcomes must occur, or the damage was too weak or too strong to test anything.
  EXPECT_GT(answered, 0);
  EXPECT_GT(closed, 0);
  // Beside the root only what the test put there.
  int outside = 0;
  // Not recursive: it lists just the direct children of the temporary directory, which should be
  // root and outside.
  base::FileEnumerator entries(
      temp_.GetPath(), false,
      base::FileEnumerator::kFiles | base::FileEnumerator::kDirectories);
  for (base::FilePath entry = entries.Next(); !entry.empty();
       entry = entries.Next()) {
    ++outside;
  }
  EXPECT_EQ(outside, 2);
}

// The connection of a lock the service granted: the one handle its LockFile
// reply carries; 0 when it granted none.
MojoHandle TakeLock(MojoHandle directory,
                    const std::string& path,
                    uint64_t id) {
  // Returns 0 on each failure, so callers can test the handle alone. The directory pipe must have
  // no other reply pending, because the next message read is taken as the answer to this request.
  mojo::Message request = BuildPathRequest(kLockFileOrdinal, P(path));
  request.set_request_id(id);
  if (!WriteMessage(directory, std::move(request)))
    return 0;
  mojo::MojoHandleSignalsState state = {};
  // Waiting for the peer's closure as well keeps this from blocking for good if the service drops
  // the connection; the read below then fails and 0 is returned.
  mojo::Wait(
      directory,
      mojo::MOJO_HANDLE_SIGNAL_READABLE | mojo::MOJO_HANDLE_SIGNAL_PEER_CLOSED,
      &state);
  mojo::MojoMessageHandle raw = 0;
  if (mojo::MojoReadMessage(directory, nullptr, &raw) != mojo::MOJO_RESULT_OK)
    return 0;
  mojo::Message reply = mojo::Message::CreateFromMessageHandle(&raw);
  if (reply.IsNull() || reply.handles()->size() != 1)
    return 0;
  // The handle is copied out and the reply's list emptied, so ownership passes to the caller, who
  // has to close it.
  const MojoHandle lock = (*reply.mutable_handles())[0];
  reply.mutable_handles()->clear();
  return lock;
}

// Seeded damage to Release on locks the service granted: each is answered or
// closes the lock's connection, and the path is free again once that
// connection has gone.
TEST_F(DirectoryMessagesTest, DamagedReleasesAreAnsweredOrRefused) {
  std::mt19937 rng(1812);
  const MojoHandle directory = Connect();
  int answered = 0, closed = 0;
  for (int i = 0; i < 600; ++i) {
    // A path of its own for each round keeps a lock that is still being freed from disturbing the
    // next round.
    const std::string path = "d\\lock" + std::to_string(i);
    const MojoHandle lock = TakeLock(directory, path, i + 1);
    ASSERT_NE(lock, 0u) << i;
    // The lock has its own pipe, so ids start afresh there: 1 for the damaged Release and 2 for
    // the intact one sent as the probe.
    mojo::Message release = BuildReleaseRequest();
    release.set_request_id(1);
    Damage(release, rng);
    const Verdict verdict =
        SendWithProbe(lock, std::move(release), BuildReleaseRequest(), 2);
    (verdict == Verdict::kClosed ? closed : answered) += 1;
    // Closing this end must free the path even when the damaged Release was refused.
    MojoClose(lock);
    // Free again once the service has seen the lock's connection go.
    MojoHandle again = 0;
    // The service notices the closure on its own thread, at a time the test cannot know, so the
    // lock is asked for repeatedly. With a 1 ms sleep after each failure, 2000 tries allow roughly
    // two seconds or more.
    for (int tries = 0; tries < 2000 && !again; ++tries) {
      again = TakeLock(directory, path, 1000000 + i);
      if (!again)
        ::Sleep(1);
    }
    ASSERT_NE(again, 0u) << path << " stayed locked";
    // No wait is needed after this one, since the path is not used again.
    MojoClose(again);
  }
  MojoClose(directory);
  EXPECT_GT(answered, 0);
  EXPECT_GT(closed, 0);
}

}  // namespace
}  // namespace storage::mojom
