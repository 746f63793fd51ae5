// The storage directory service over a real connection: the service on a
// thread of its own, the tests calling the blocking forms as the unzip
// service does.
#include "components/services/storage/public/cpp/filesystem/filesystem_impl.h"

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/threading/thread.h"
#include "ferrow/components/secure_keys/test/test_key_provider.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"

namespace storage {
namespace {

using mojom::EntriesMode;
using mojom::ExtendedFileKind;
using mojom::OpenMode;
using mojom::ReadAccess;
using mojom::WriteAccess;
using DirectoryRemote = mojo::Remote<mojom::Directory>;
using FileLockRemote = mojo::Remote<mojom::FileLock>;

base::FilePath P(const char* text) {
  return base::FilePath::FromUTF8(text);
}

// Writes the bytes as they are, with no terminating zero.
bool WriteText(const base::FilePath& path, std::string_view text) {
  return base::WriteFile(
      path, std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// No value means the file could not be read, which keeps a missing file apart from an empty one.
// The tests that expect "" rely on that.
std::optional<std::string> ReadText(const base::FilePath& path) {
  std::string text;
  if (!base::ReadFileContents(path, &text))
    return std::nullopt;
  return text;
}

// Blocking calls need the service on another thread: on the test's own thread, a call would wait
// for an answer that the same thread has to produce. The tests also look at root_ directly on
// disk, past the service.
class FilesystemImplTest : public mojo::test::BindingsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    // The root is a directory inside the temporary one, so a path such as "..\x" would still land
    // within temp_ if it got through.
    root_ = temp_.GetPath().AppendUTF8("root");
    ASSERT_TRUE(base::CreateDirectory(root_));
    ASSERT_TRUE(service_thread_.Start());
  }
  // Ends the service thread before the temporary directory is deleted under it.
  void TearDown() override { service_thread_.Stop(); }

  // A connection to a new service object over the root.
  DirectoryRemote Connect(
      FilesystemImpl::ClientKind kind = FilesystemImpl::ClientKind::kTrusted,
      base::SharedRef<ferrow::KeyEncryptionManager> keys = nullptr) {
    auto [ours, theirs] = CreatePipe();
    // Bind attaches the service to the sequence it runs on, so it has to run on the service
    // thread. The remote can be used right away: messages sent before the task has run wait in the
    // pipe.
    service_thread_.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](base::FilePath root, FilesystemImpl::ClientKind kind,
                          base::SharedRef<ferrow::KeyEncryptionManager> keys,
                          mojo::MojoHandle pipe) {
                         FilesystemImpl::Bind(
                             root, kind, mojo::PendingReceiverEndpoint(pipe),
                             std::move(keys));
                       },
                       root_, kind, std::move(keys), theirs));
    return DirectoryRemote(mojo::PendingRemoteEndpoint(ours, 0));
  }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void WriteFile(const char* name, const std::string& bytes) {
    ASSERT_TRUE(WriteText(root_.AppendUTF8(name), bytes));
  }

  // Asks for a lock and gives back the service's error. The lock remote is bound only when a pipe
  // came with the answer, so after a refusal it stays as the caller passed it.
  base::File::Error Lock(DirectoryRemote& directory,
                         const char* path,
                         FileLockRemote* lock) {
    // Preset to an error that the tests do not expect, so a call left unanswered does not look
    // like success.
    base::File::Error error = base::File::FILE_ERROR_IO;
    mojo::PendingRemoteEndpoint end;
    EXPECT_TRUE(directory->LockFile(P(path), &error, &end));
    if (end.pipe())
      lock->Bind(std::move(end));
    return error;
  }

  base::TempDirScope temp_;
  base::FilePath root_;
  base::Thread service_thread_{"directory"};
};

// The rows show the rule for device names: in any component, whatever its case, the part before
// the first dot or colon counts, without trailing spaces. "x/lpt5 .txt" has the component "lpt5
// .txt", which leaves "lpt5" and is refused. "COM10" and "nul_x.txt" pass because the whole part
// has to match. Likewise ".." is refused only as an entire component, so "..a" and "a.." pass.
TEST(RelativePathRulesTest, PathsThatLeaveTheRootOrNameADeviceAreRefused) {
  const struct {
    const wchar_t* path;
    bool servable;
  } kCases[] = {
      {L"a\\b", true},
      {L"a/b/c.txt", true},
      {L"..a", true},
      {L"a..", true},
      {L"console", true},
      {L"COM10", true},
      {L"nul_x.txt", true},
      {L"auxiliary\\conx", true},
      {L"", true},
      {L"C:\\x", false},
      {L"c:/x", false},
      {L"\\\\server\\share\\x", false},
      {L"//server/share/x", false},
      {L"a\\..\\b", false},
      {L"..", false},
      {L"a/..", false},
      {L"CON", false},
      {L"con", false},
      {L"nul.txt", false},
      {L"a\\NUL", false},
      {L"PRN.tar.gz", false},
      {L"AUX. . ", false},
      {L"COM0", false},
      {L"com9.log", false},
      {L"LPT1", false},
      {L"x/lpt5 .txt", false},
      {L"CONIN$", false},
      {L"conout$.x", false},
      // A colon ends a device name; in any component it names a stream or
      // a drive.
      {L"CON:", false},
      {L"nul:x", false},
      {L"COM1:", false},
      {L"a\\b:stream", false},
      {L"c:x", false},
      // Windows also reserves the superscript digits one to three.
      {L"COM\u00b9", false},
      {L"com\u00b2.txt", false},
      {L"x\\LPT\u00b3", false},
      {L"LPT\u00b9 .log", false},
      {L"COM\u2074", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(mojom::IsServableRelativePath(base::FilePath(c.path)), c.servable)
        << base::FilePath(c.path).ToUTF8();
  }
}

// A refused path closes the connection: the blocking call answers false and
// leaves the preset answer; nothing is touched outside the root.
TEST_F(FilesystemImplTest, RefusedPathsCloseTheConnection) {
  WriteFile("x", "inside");
  for (const char* path :
       {"C:\\x", "\\\\server\\share\\x", "a\\..\\b", "..\\x", "CON", "nul.txt",
        "sub\\COM1.dat", "CON:", "nul:x", "COM\u00b9"}) {
    SCOPED_TRACE(path);
    // A new connection for each path, as the refusal ends the one it came in on.
    DirectoryRemote directory = Connect();
    base::File::Error error = base::File::FILE_ERROR_IO;
    EXPECT_FALSE(directory->CreateDirectory(P(path), &error));
    EXPECT_EQ(error, base::File::FILE_ERROR_IO);
    bool exists = true;
    // "x" is a good path to an existing file. That this call fails too shows the connection is
    // closed, not merely that one request was turned down.
    EXPECT_FALSE(directory->PathExists(P("x"), &exists));
    EXPECT_TRUE(exists);
  }
  // The counterpart: paths that only look similar are served. "a\b" also shows that the missing
  // parent "a" is made along the way.
  for (const char* path : {"a\\b", "..a"}) {
    SCOPED_TRACE(path);
    DirectoryRemote directory = Connect();
    base::File::Error error = base::File::FILE_ERROR_IO;
    EXPECT_TRUE(directory->CreateDirectory(P(path), &error));
    EXPECT_EQ(error, base::File::FILE_OK);
    EXPECT_TRUE(base::DirectoryExists(root_.Append(P(path))));
  }
}

TEST_F(FilesystemImplTest, ListsEntries) {
  DirectoryRemote directory = Connect();
  ASSERT_TRUE(base::CreateDirectory(root_.AppendUTF8("empty")));
  ASSERT_TRUE(base::CreateDirectory(root_.AppendUTF8("full\\sub")));
  ASSERT_TRUE(WriteText(root_.AppendUTF8("full\\f.txt"), "f"));

  base::File::Error error = base::File::FILE_ERROR_IO;
  // The preset entry has to be gone afterwards: an answer replaces the vector and does not add to
  // it.
  std::vector<base::FilePath> entries = {P("preset")};
  ASSERT_TRUE(directory->GetEntries(P("empty"), EntriesMode::kFilesOnly, &error,
                                    &entries));
  EXPECT_EQ(error, base::File::FILE_OK);
  EXPECT_TRUE(entries.empty());

  // A missing directory is an error, unlike the empty one above, though both give no entries.
  ASSERT_TRUE(directory->GetEntries(P("missing"), EntriesMode::kFilesOnly,
                                    &error, &entries));
  EXPECT_EQ(error, base::File::FILE_ERROR_NOT_FOUND);
  EXPECT_TRUE(entries.empty());

  ASSERT_TRUE(directory->GetEntries(P("full"), EntriesMode::kFilesOnly, &error,
                                    &entries));
  EXPECT_EQ(error, base::File::FILE_OK);
  EXPECT_EQ(entries, std::vector<base::FilePath>{P("f.txt")});

  ASSERT_TRUE(directory->GetEntries(
      P("full"), EntriesMode::kFilesAndDirectories, &error, &entries));
  // Only the count is checked, since the order of "f.txt" and "sub" is not promised.
  EXPECT_EQ(entries.size(), 2u);
}

TEST_F(FilesystemImplTest, OpensFilesByMode) {
  DirectoryRemote directory = Connect();
  WriteFile("old", "old bytes");
  // The rows run in order on the same directory. Neither attempt on "missing" may create it, or
  // the kOpenExisting row would succeed. The last row opens "old" without changing it, which the
  // check after the loop confirms.
  const struct {
    const char* path;
    OpenMode mode;
    base::File::Error error;
  } kCases[] = {
      {"old", OpenMode::kCreateNew, base::File::FILE_ERROR_EXISTS},
      {"missing", OpenMode::kTruncateExisting,
       base::File::FILE_ERROR_NOT_FOUND},
      {"missing", OpenMode::kOpenExisting, base::File::FILE_ERROR_NOT_FOUND},
      {"new", OpenMode::kCreateNew, base::File::FILE_OK},
      {"old", OpenMode::kOpenAlways, base::File::FILE_OK},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    base::File::Error error = base::File::FILE_ERROR_IO;
    // Declared inside the loop, so each file is closed before the next row opens its own.
    base::File file;
    ASSERT_TRUE(directory->OpenFile(P(c.path), c.mode, ReadAccess::kRead,
                                    WriteAccess::kWrite, &error, &file));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(file.IsValid(), c.error == base::File::FILE_OK);
  }
  EXPECT_EQ(ReadText(root_.AppendUTF8("old")), "old bytes");

  // The file handed over is the one under the root.
  base::File::Error error = base::File::FILE_ERROR_IO;
  base::File file;
  // The three bytes replace nine. Had the file not been truncated, writing "new" at the start of
  // "old bytes" would leave "new bytes".
  ASSERT_TRUE(directory->OpenFile(P("old"), OpenMode::kTruncateExisting,
                                  ReadAccess::kNoRead, WriteAccess::kWrite,
                                  &error, &file));
  ASSERT_TRUE(file.IsValid());
  EXPECT_TRUE(file.WriteAtCurrentPosAndCheck(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("new"), 3)));
  file.Close();
  EXPECT_EQ(ReadText(root_.AppendUTF8("old")), "new");
}

// Covers the untrusted client as well: the flag added for its writable files must not get in the
// way of a plain extended file.
TEST_F(FilesystemImplTest, OpensOnlyPlainExtendedFilesWithoutAKeyManager) {
  DirectoryRemote directory = Connect(FilesystemImpl::ClientKind::kUntrusted);
  base::File::Error error = base::File::FILE_ERROR_IO;
  ferrow::ExtendedFile file;
  ASSERT_TRUE(directory->OpenExtendedFile(
      P("plain"), OpenMode::kCreateNew, ReadAccess::kRead, WriteAccess::kWrite,
      ExtendedFileKind::kPlain, &error, &file));
  EXPECT_EQ(error, base::File::FILE_OK);
  EXPECT_TRUE(file.IsValid());

  base::test::ScopedLogCapture log;
  // Each kind gets a file name of its own. The refused open leaves its file behind, so a second
  // kCreateNew on the same name would fail with FILE_ERROR_EXISTS before the key check.
  for (ExtendedFileKind kind :
       {ExtendedFileKind::kEncrypted, ExtendedFileKind::kEncryptedOrPlain}) {
    const base::FilePath path =
        P(kind == ExtendedFileKind::kEncrypted ? "sealed" : "either");
    ferrow::ExtendedFile sealed;
    ASSERT_TRUE(directory->OpenExtendedFile(
        path, OpenMode::kCreateNew, ReadAccess::kRead, WriteAccess::kWrite,
        kind, &error, &sealed));
    EXPECT_EQ(error, base::File::FILE_ERROR_FAILED);
    EXPECT_FALSE(sealed.IsValid());
    // The open itself succeeded: the file it made stays, empty.
    EXPECT_EQ(ReadText(root_.Append(path)), "");
  }
  // Other lines may be logged in the meantime, so one match among them is enough.
  bool logged = false;
  for (const auto& [severity, text] : log.lines) {
    logged |= severity == logging::LOGGING_ERROR &&
              text.find(
                  "Non plain encryption requested with nullptr key "
                  "encryption manager.") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(FilesystemImplTest, FileOperations) {
  DirectoryRemote directory = Connect();
  WriteFile("a", "12345");
  WriteFile("ro", "r");
  // The attribute is cleared again further down: Windows does not delete a read-only file, and the
  // temporary directory has to go at the end.
  ASSERT_TRUE(::SetFileAttributesW(root_.AppendUTF8("ro").value().c_str(),
                                   FILE_ATTRIBUTE_READONLY));

  std::optional<base::FileInfo> info;
  // Two results in one call: the returned bool says whether an answer came, the optional whether
  // the path had any information.
  ASSERT_TRUE(directory->GetFileInfo(P("a"), &info));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5);
  EXPECT_FALSE(info->is_directory);
  // info still holds the answer for "a", so this also shows that an answer without a value clears
  // it.
  ASSERT_TRUE(directory->GetFileInfo(P("missing"), &info));
  EXPECT_FALSE(info);

  std::optional<mojom::PathAccess> access;
  ASSERT_TRUE(directory->GetPathAccess(P("ro"), &access));
  // can_read comes first, then can_write: the read-only attribute takes away just the second.
  EXPECT_EQ(access, (mojom::PathAccess{true, false}));
  ASSERT_TRUE(directory->GetPathAccess(P("a"), &access));
  EXPECT_EQ(access, (mojom::PathAccess{true, true}));
  ASSERT_TRUE(directory->GetPathAccess(P("missing"), &access));
  EXPECT_FALSE(access);

  base::File::Error error = base::File::FILE_ERROR_IO;
  ASSERT_TRUE(directory->RenameFile(P("a"), P("b"), &error));
  EXPECT_EQ(error, base::File::FILE_OK);
  EXPECT_EQ(ReadText(root_.AppendUTF8("b")), "12345");
  ASSERT_TRUE(directory->RenameFile(P("missing"), P("c"), &error));
  // Only the failure is checked, not which error the system gave.
  EXPECT_NE(error, base::File::FILE_OK);

  bool result = false;
  ASSERT_TRUE(directory->PathExists(P("b"), &result));
  EXPECT_TRUE(result);
  ASSERT_TRUE(directory->DeleteFile(P("b"), &result));
  EXPECT_TRUE(result);
  ASSERT_TRUE(directory->PathExists(P("b"), &result));
  EXPECT_FALSE(result);
  ::SetFileAttributesW(root_.AppendUTF8("ro").value().c_str(),
                       FILE_ATTRIBUTE_NORMAL);

  // The callback form answers the same.
  std::optional<bool> exists;
  // The answer arrives as a task on this thread, so the loop has to run until the callback quits
  // it. The callback writes through pointers to locals, which live until Run returns. exists
  // starts without a value, so an answer of false would differ from none.
  base::RunLoop loop;
  directory->PathExists(
      P("ro"), base::BindOnce(
                   [](std::optional<bool>* out, base::RunLoop* loop, bool got) {
                     *out = got;
                     loop->Quit();
                   },
                   &exists, &loop));
  loop.Run();
  EXPECT_EQ(exists, true);
}

TEST_F(FilesystemImplTest, ClonesServeTheSameRoot) {
  DirectoryRemote directory = Connect();
  WriteFile("x", "x");
  auto [ours, theirs] = CreatePipe();
  directory->Clone(mojo::PendingReceiverEndpoint(theirs));
  DirectoryRemote clone(mojo::PendingRemoteEndpoint(ours, 0));
  // Closed before the clone is first used. The Clone message is already in the pipe and is still
  // delivered, and the new service object does not depend on the old one.
  directory.reset();
  bool exists = false;
  ASSERT_TRUE(clone->PathExists(P("x"), &exists));
  EXPECT_TRUE(exists);
}

TEST_F(FilesystemImplTest, LocksByPathAcrossConnections) {
  // Locking creates a missing file but not its directory.
  ASSERT_TRUE(base::CreateDirectory(root_.AppendUTF8("dir")));
  // Two service objects in one process: what one locks, the other has to find in the shared table.
  DirectoryRemote first = Connect();
  DirectoryRemote second = Connect();

  FileLockRemote lock;
  ASSERT_EQ(Lock(first, "dir/x", &lock), base::File::FILE_OK);
  ASSERT_TRUE(lock.is_bound());

  // The other separator names the same table entry.
  FileLockRemote other;
  EXPECT_EQ(Lock(second, "dir\\x", &other), base::File::FILE_ERROR_IN_USE);
  EXPECT_FALSE(other.is_bound());
  // Another case passes the table; the exclusive lock, which never waits,
  // then fails at once, and its table entry goes again.
  const base::File::Error upper = Lock(second, "DIR/x", &other);
  EXPECT_NE(upper, base::File::FILE_OK);
  EXPECT_NE(upper, base::File::FILE_ERROR_IN_USE);
  // Had the failed attempt left its entry in the table, this one would be turned away there with
  // FILE_ERROR_IN_USE.
  EXPECT_NE(Lock(second, "DIR/x", &other), base::File::FILE_ERROR_IN_USE);

  // Release twice: the unlock's result, then an invalid operation; the path
  // is free again after the first.
  base::File::Error error = base::File::FILE_ERROR_IO;
  ASSERT_TRUE(lock->Release(&error));
  EXPECT_EQ(error, base::File::FILE_OK);
  // The lock's connection outlives the first Release, so the second still gets an answer instead
  // of a failed call.
  ASSERT_TRUE(lock->Release(&error));
  EXPECT_EQ(error, base::File::FILE_ERROR_INVALID_OPERATION);
  // Taken over the second connection, which is closed next while this lock is kept.
  FileLockRemote again;
  EXPECT_EQ(Lock(second, "dir\\x", &again), base::File::FILE_OK);

  // A lock whose connection closes without Release frees the path; the
  // service's own connection going does not end its locks.
  second.reset();
  FileLockRemote blocked;
  // The path is still taken although the connection that asked for the lock is gone: the lock
  // hangs on its own pipe, held by again.
  EXPECT_EQ(Lock(first, "dir/x", &blocked), base::File::FILE_ERROR_IN_USE);
  again.reset();
  bool freed = false;
  // The service learns of the closed pipe on its own thread and deletes the lock object in a later
  // task, so the path is not free at once. The loop asks up to 1000 times, with a sleep of at
  // least a nominal millisecond after each refusal, and ends with the first success.
  for (int tries = 0; tries < 1000 && !freed; ++tries) {
    FileLockRemote retry;
    freed = Lock(first, "dir/x", &retry) == base::File::FILE_OK;
    if (!freed)
      ::Sleep(1);
  }
  EXPECT_TRUE(freed);
}

// Makes a new manager with one test key provider. The reference passed to Connect is what keeps it
// alive while the service object uses it.
base::SharedRef<ferrow::KeyEncryptionManager> TestKeys() {
  return base::MakeSharedRef<ferrow::KeyEncryptionManager>(
      "user", "",
      std::vector<base::SharedRef<ferrow::KeyProvider>>{
          base::MakeSharedRef<ferrow::test::TestKeyProvider>(8, 0x71)});
}

// The span only points into the text, which has to stay alive while it is used.
std::span<const uint8_t> Bytes(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST_F(FilesystemImplTest,
       WithAKeyManagerEncryptedFilesTravelWithTheirContext) {
  DirectoryRemote directory =
      Connect(FilesystemImpl::ClientKind::kTrusted, TestKeys());
  base::File::Error error = base::File::FILE_ERROR_IO;
  ferrow::ExtendedFile sealed;
  ASSERT_TRUE(directory->OpenExtendedFile(
      P("sealed"), OpenMode::kCreateNew, ReadAccess::kRead, WriteAccess::kWrite,
      ExtendedFileKind::kEncrypted, &error, &sealed));
  EXPECT_EQ(error, base::File::FILE_OK);
  ASSERT_TRUE(sealed.IsValid());
  EXPECT_EQ(sealed.GetKind(), ferrow::ExtendedFileKind::kEncrypted);
  ASSERT_EQ(sealed.WriteAtCurrentPos(Bytes("secret text")), 11u);
  // Closes the extended file before its raw bytes are read from disk.
  sealed = ferrow::ExtendedFile();
  const std::optional<std::string> disk = ReadText(root_.AppendUTF8("sealed"));
  ASSERT_TRUE(disk);
  // The file on disk is much larger than its content: 16384 + 4112 = 20496 bytes for 11 bytes of
  // text. The search for "secret" then shows that the text is not stored in the clear.
  EXPECT_EQ(disk->size(), 16384u + 4112u);
  EXPECT_EQ(disk->find("secret"), std::string::npos);

  // Opened again: encrypted when it is, plain when it is not.
  WriteFile("plain", "plain text");
  // Both files are asked for in the same way, with kEncryptedOrPlain, so the service has to tell
  // from the file which kind it is.
  for (const char* name : {"sealed", "plain"}) {
    SCOPED_TRACE(name);
    ferrow::ExtendedFile either;
    ASSERT_TRUE(directory->OpenExtendedFile(
        P(name), OpenMode::kOpenExisting, ReadAccess::kRead,
        WriteAccess::kNoWrite, ExtendedFileKind::kEncryptedOrPlain, &error,
        &either));
    EXPECT_EQ(error, base::File::FILE_OK);
    ASSERT_TRUE(either.IsValid());
    // GetLength counts the content, not the bytes on disk: 11 for "sealed", not 20496, and 10 for
    // "plain".
    std::string text(static_cast<size_t>(either.GetLength()), '\0');
    ASSERT_EQ(either.Read(0, std::span(reinterpret_cast<uint8_t*>(text.data()),
                                       text.size())),
              text.size());
    EXPECT_EQ(text,
              std::string(name) == "sealed" ? "secret text" : "plain text");
  }
  // Only encrypted: a plain file is refused.
  ferrow::ExtendedFile refused;
  // This service has keys, so the request passes the key check and the refusal comes from opening
  // the plain file as an encrypted one.
  ASSERT_TRUE(directory->OpenExtendedFile(
      P("plain"), OpenMode::kOpenExisting, ReadAccess::kRead,
      WriteAccess::kNoWrite, ExtendedFileKind::kEncrypted, &error, &refused));
  EXPECT_EQ(error, base::File::FILE_ERROR_FAILED);
  EXPECT_FALSE(refused.IsValid());

  // A clone has no key manager.
  auto [ours, theirs] = CreatePipe();
  directory->Clone(mojo::PendingReceiverEndpoint(theirs));
  DirectoryRemote clone(mojo::PendingRemoteEndpoint(ours, 0));
  ferrow::ExtendedFile from_clone;
  // The same file opened through the original connection above. Here the request stops at the key
  // check, since Clone binds the new service object without the manager.
  ASSERT_TRUE(clone->OpenExtendedFile(P("sealed"), OpenMode::kOpenExisting,
                                      ReadAccess::kRead, WriteAccess::kNoWrite,
                                      ExtendedFileKind::kEncrypted, &error,
                                      &from_clone));
  EXPECT_EQ(error, base::File::FILE_ERROR_FAILED);
  EXPECT_FALSE(from_clone.IsValid());
}

}  // namespace
}  // namespace storage
