/*
 * Runs the package cache against a real temporary directory and checks its answers, the files left
 * in that directory and the JSON metadata beside them. The fixture turns each asynchronous cache
 * call into a blocking one by spinning a run loop until the callback quits it. Stopping drops the
 * cache and flushes the thread pool, so a test can read or alter the disk before a new cache
 * starts over the same directory. Tests about a second process use a child that holds a file open
 * or one that is killed during a put.
 */
#include "components/update_client/crx_cache.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/files/test/child_process.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/test/run_test_in_child.h"
#include "base/test/scoped_thread_pool.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/values.h"
#include "components/update_client/utils.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// Each is 64 hex digits and already in lower case, so it serves unchanged as the file name in the
// cache. The order a, b, c is also the order in which sorted file lists are expected.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHashC(64, 'c');

bool WriteText(const base::FilePath& path, std::string_view text) {
  // The length comes from the view and not from a terminator, so text with zero bytes in it, as
  // the random damage below can produce, is written whole.
  return base::WriteFile(
      path,
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A callback that keeps the answer in `out` and quits the loop.
template <typename T>
base::OnceCallback<void(const T&)> Capture(T* out, base::OnceClosure quit) {
  // `out` is bound as a raw pointer and must live until the callback has run. The callers keep it
  // on the stack beside the run loop that they wait on.
  return base::BindOnce(
      [](T* out, base::OnceClosure quit, const T& answer) {
        *out = answer;
        // Quits after the answer is stored, so the caller can read it as soon as Run() returns.
        std::move(quit).Run();
      },
      out, std::move(quit));
}

class CrxCacheTest : public testing::Test {
 protected:
  CrxCacheTest() {
    EXPECT_TRUE(temp_.CreateUniqueTempDir());
    // Only the path is formed here. Tests that place files in the directory before the first
    // Start() must create it themselves.
    dir_ = temp_.GetPath().Append(L"crx_cache");
  }

  // Stopping in the destructor's body comes before any member is destroyed, so the flush still has
  // its pool and late metadata writes still have their directory.
  ~CrxCacheTest() override { Stop(); }

  // Starts the cache over `dir_`, as a new process would.
  void Start() { cache_ = base::MakeSharedRef<CrxCache>(dir_); }

  // Drops the cache and waits until its metadata is on disk.
  void Stop() {
    // Does nothing when the slot is empty, so a test may call Stop() itself although the
    // destructor calls it again.
    cache_.reset();
    base::ThreadPool::Get()->FlushForTesting();
  }

  void Restart() {
    Stop();
    Start();
  }

  // A downloaded package in a directory of its own, as the downloader
  // leaves it.
  base::FilePath MakeDownload(const std::string& name,
                              const std::string& content) {
    // The counter gives each download a new directory (dl_1, dl_2 and so on), so equal file names
    // never collide and a put that removes the emptied directory cannot disturb another download.
    const base::FilePath dir =
        temp_.GetPath().Append(L"dl_" + std::to_wstring(++downloads_));
    EXPECT_TRUE(base::CreateDirectory(dir));
    const base::FilePath file = dir.AppendUTF8(name);
    EXPECT_TRUE(WriteText(file, content));
    return file;
  }

  // Needs a started cache. The call blocks until the cache answers, so by the time it returns the
  // local result has been filled and nothing points to the stack any more.
  CrxCacheResult Put(const base::FilePath& file,
                     const std::string& app_id,
                     const std::string& hash) {
    CrxCacheResult result;
    base::RunLoop run_loop;
    cache_->Put(file, app_id, hash,
                Capture(&result, run_loop.MakeQuitCallback()));
    run_loop.Run();
    return result;
  }

  CrxCacheResult GetByHash(const std::string& hash) {
    CrxCacheResult result;
    base::RunLoop run_loop;
    cache_->GetByHash(hash, Capture(&result, run_loop.MakeQuitCallback()));
    run_loop.Run();
    return result;
  }

  std::multimap<std::string, std::string> List() {
    std::multimap<std::string, std::string> result;
    base::RunLoop run_loop;
    cache_->ListHashesByAppId(Capture(&result, run_loop.MakeQuitCallback()));
    run_loop.Run();
    return result;
  }

  void RemoveAll(const std::string& app_id) {
    base::RunLoop run_loop;
    // There is no answer to keep, so the quit closure itself is the callback.
    cache_->RemoveAll(app_id, run_loop.MakeQuitCallback());
    run_loop.Run();
  }

  void RemoveIfNot(const std::vector<std::string>& app_ids) {
    base::RunLoop run_loop;
    cache_->RemoveIfNot(app_ids, run_loop.MakeQuitCallback());
    run_loop.Run();
  }

  // Once the metadata writes under way have ended (the writer's temporary
  // file lies beside the metadata while one runs).
  std::vector<std::string> FilesInCache() const {
    base::ThreadPool::Get()->FlushForTesting();
    std::vector<std::string> names;
    // Looks only at the top level and at files, so a subdirectory in the cache would not show up
    // in the expected lists.
    base::FileEnumerator files(dir_, false, base::FileEnumerator::kFiles);
    for (base::FilePath f = files.Next(); !f.empty(); f = files.Next()) {
      names.push_back(f.BaseName().ToUTF8());
    }
    // Sorting makes the result independent of the enumeration order. The hashes made of a, b and c
    // come before "metadata.json", and the expected vectors are written in that order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Reads the file without going through the cache, so it shows what a new process would find. It
  // does not wait for pending writes: callers stop or flush first, or poll. An absent value covers
  // an unreadable file too, which is why callers test for a value before looking inside.
  std::optional<base::Value> MetadataOnDisk() const {
    std::string text;
    if (!base::ReadFileContents(dir_.Append(L"metadata.json"), &text)) {
      return std::nullopt;
    }
    return base::JsonReader::ReadWithDefaultDepth(text, 0);
  }

  // Members are destroyed from the last to the first, so the order of declaration matters: the
  // cache slot goes before the temporary directory, the thread pool and the executor.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  base::TempDirScope temp_;
  base::FilePath dir_;
  // A slot that is empty until Start() and again after Stop(), while calls still read as
  // `cache_->`. The arrow does not check for an empty slot, so using it without a started cache is
  // undefined.
  struct CacheSlot {
    std::optional<base::SharedRef<CrxCache>> ref;
    CrxCache* operator->() { return ref->get(); }
    void reset() { ref.reset(); }
    CacheSlot& operator=(base::SharedRef<CrxCache> r) {
      // Filling an occupied slot releases the previous cache without flushing its writes, which is
      // why Restart() goes through Stop().
      ref = std::move(r);
      return *this;
    }
  } cache_;
  int downloads_ = 0;
};

TEST_F(CrxCacheTest, NormalizeCrxHashAcceptsOnlySixtyFourHexDigits) {
  // The rows with dots, a backslash, "g" or a zero byte are all exactly 64 characters long (62+2,
  // 61+3, 63+1, 32+1+31), so the check of the characters has to refuse them, not the check of the
  // length. The row of capital F shows that accepted input comes back in lower case.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {kHashA, kHashA},
      {std::string(64, 'F'), std::string(64, 'f')},
      {std::string(63, '0'), std::nullopt},
      {std::string(65, '0'), std::nullopt},
      {"", std::nullopt},
      {std::string(62, '0') + "..", std::nullopt},
      {std::string(61, '0') + "\\..", std::nullopt},
      {std::string(63, '0') + "g", std::nullopt},
      {std::string(32, '0') + "." + std::string(31, '0'), std::nullopt},
      {std::string(63, '0') + std::string(1, '\0'), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeCrxHash(c.in), c.out) << c.in;
  }
}

TEST_F(CrxCacheTest, PutThenGetByHashAndList) {
  Start();
  const base::FilePath file = MakeDownload("app.crx", "package one");
  const CrxCacheResult put = Put(file, "appa", kHashA);
  ASSERT_TRUE(put.ok());
  // The file in the cache is named by the hash alone; the name and extension of the download are
  // dropped.
  EXPECT_EQ(put.path, dir_.AppendUTF8(kHashA));
  // The package is moved, not copied, so the caller must use the returned path from here on.
  EXPECT_FALSE(base::PathExists(file));
  // The downloader's directory, now empty, is gone.
  EXPECT_FALSE(base::PathExists(file.DirName()));
  std::string content;
  ASSERT_TRUE(base::ReadFileContents(put.path, &content));
  EXPECT_EQ(content, "package one");

  const CrxCacheResult got = GetByHash(kHashA);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.path, put.path);
  // A well-formed hash that has no entry gets its own error, distinct from the one for a malformed
  // hash.
  EXPECT_EQ(GetByHash(kHashB).error, UnpackerError::kCrxCacheFileNotFound);
  EXPECT_EQ(List(),
            (std::multimap<std::string, std::string>{{"appa", kHashA}}));

  // The metadata is read straight from disk, so the cache must be dropped and its writes flushed
  // first.
  Stop();
  const std::optional<base::Value> metadata = MetadataOnDisk();
  ASSERT_TRUE(metadata && metadata->is_dict());
  // The dotted path walks "hashes", then the hash, then "appid". This works because a hash of hex
  // digits has no dot that would split it into two steps.
  const base::Value* app_id =
      metadata->GetDict().FindByDottedPath("hashes." + kHashA + ".appid");
  ASSERT_TRUE(app_id && app_id->is_string());
  EXPECT_EQ(app_id->GetString(), "appa");
}

TEST_F(CrxCacheTest, UpperCaseHashIsStoredLowerCase) {
  Start();
  // The same 64 digits as kHashA in the other case: both spellings must lead to one file and one
  // entry.
  const std::string upper(64, 'A');
  const CrxCacheResult put = Put(MakeDownload("x.crx", "x"), "app", upper);
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(put.path, dir_.AppendUTF8(kHashA));
  EXPECT_TRUE(GetByHash(upper).ok());
  EXPECT_TRUE(GetByHash(kHashA).ok());
}

// Hashes come from the server: nothing that is not a hash names a file or
// a metadata key.
TEST_F(CrxCacheTest, MalformedHashesAreRefusedBeforeAnyFileWork) {
  Start();
  const base::FilePath outside = temp_.GetPath().Append(L"outside");
  // From the cache directory the second value would lead to "outside" beside it, which the check
  // after the loop looks for. "hashes.x" has the dot that separates steps in a metadata path, and
  // the row of "z" has the right length but the wrong characters.
  const std::string bad[] = {
      "",
      "..\\outside",
      "abc",
      "hashes.x",
      std::string(64, 'z'),
      std::string(62, 'a') + "..",
      std::string(200, 'a'),
  };
  for (const std::string& hash : bad) {
    const base::FilePath file = MakeDownload("p.crx", "p");
    EXPECT_EQ(Put(file, "app", hash).error, UnpackerError::kInvalidParams)
        << hash;
    // A refused put leaves the download where it was, so the caller still has its file.
    EXPECT_TRUE(base::PathExists(file)) << hash;
    EXPECT_EQ(GetByHash(hash).error, UnpackerError::kInvalidParams) << hash;
  }
  EXPECT_FALSE(base::PathExists(outside));
  EXPECT_TRUE(List().empty());
  // The metadata file is there although no put has succeeded, and none of the refused packages
  // lies beside it.
  EXPECT_EQ(FilesInCache(), std::vector<std::string>{"metadata.json"});
}

TEST_F(CrxCacheTest, OnePackagePerApplication) {
  Start();
  ASSERT_TRUE(Put(MakeDownload("1.crx", "one"), "appa", kHashA).ok());
  ASSERT_TRUE(Put(MakeDownload("2.crx", "other"), "appb", kHashC).ok());
  // The second package for "appa" takes the place of the first: the entry and the file of kHashA
  // both go, while "appb" is not touched.
  ASSERT_TRUE(Put(MakeDownload("3.crx", "two"), "appa", kHashB).ok());
  EXPECT_EQ(List(), (std::multimap<std::string, std::string>{
                        {"appa", kHashB}, {"appb", kHashC}}));
  EXPECT_EQ(FilesInCache(),
            (std::vector<std::string>{kHashB, kHashC, "metadata.json"}));
  EXPECT_EQ(GetByHash(kHashA).error, UnpackerError::kCrxCacheFileNotFound);
}

TEST_F(CrxCacheTest, PuttingTheCachedFileAgainChangesNothing) {
  Start();
  const CrxCacheResult put = Put(MakeDownload("1.crx", "one"), "appa", kHashA);
  ASSERT_TRUE(put.ok());
  // Source and target are the same file here, so the put must neither fail nor delete it. The
  // entry also keeps its first owner: "appa" stays on record although "other" asks.
  const CrxCacheResult again = Put(put.path, "other", kHashA);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.path, put.path);
  EXPECT_EQ(List(),
            (std::multimap<std::string, std::string>{{"appa", kHashA}}));
}

// A failed move must not cost the application the package it had.
TEST_F(CrxCacheTest, FailedMoveKeepsThePreviousPackage) {
  Start();
  ASSERT_TRUE(Put(MakeDownload("1.crx", "one"), "appa", kHashA).ok());
  // The directory "gone" is never created, so the move has no source. The hash is well formed, so
  // the error comes from the move and not from the check of the hash.
  const base::FilePath missing = temp_.GetPath().Append(L"gone\\2.crx");
  EXPECT_EQ(Put(missing, "appa", kHashB).error,
            UnpackerError::kFailedToAddToCache);
  EXPECT_TRUE(GetByHash(kHashA).ok());
  EXPECT_EQ(FilesInCache(),
            (std::vector<std::string>{kHashA, "metadata.json"}));
  EXPECT_EQ(List(),
            (std::multimap<std::string, std::string>{{"appa", kHashA}}));
}

TEST_F(CrxCacheTest, NotEmptyFormerDirectoryStays) {
  Start();
  const base::FilePath file = MakeDownload("1.crx", "one");
  // A second file keeps the download directory from being empty, and only an empty directory may
  // be removed after the move. Deleting it with its contents would lose a file that the cache does
  // not own.
  ASSERT_TRUE(WriteText(file.DirName().Append(L"other.txt"), "x"));
  ASSERT_TRUE(Put(file, "appa", kHashA).ok());
  EXPECT_TRUE(base::PathExists(file.DirName().Append(L"other.txt")));
}

// Application ids are kept in lower case elsewhere, so the cache matches
// them without regard to case.
TEST_F(CrxCacheTest, RemovalsMatchApplicationIdsInAnyCase) {
  Start();
  ASSERT_TRUE(Put(MakeDownload("1.crx", "1"), "AppA", kHashA).ok());
  ASSERT_TRUE(Put(MakeDownload("2.crx", "2"), "appa", kHashB).ok());
  // Same application in another case: the one package replaced the other.
  EXPECT_EQ(FilesInCache(),
            (std::vector<std::string>{kHashB, "metadata.json"}));
  ASSERT_TRUE(Put(MakeDownload("3.crx", "3"), "appc", kHashC).ok());
  RemoveAll("APPA");
  EXPECT_EQ(FilesInCache(),
            (std::vector<std::string>{kHashC, "metadata.json"}));
  // The list of applications to keep is matched without regard to case as well, so "APPC" protects
  // the package stored for "appc".
  RemoveIfNot({"APPC"});
  EXPECT_EQ(FilesInCache(),
            (std::vector<std::string>{kHashC, "metadata.json"}));
  // An empty list keeps nothing: each package goes and only the metadata file stays.
  RemoveIfNot({});
  EXPECT_EQ(FilesInCache(), std::vector<std::string>{"metadata.json"});
  EXPECT_TRUE(List().empty());
}

TEST_F(CrxCacheTest, RemoveIfNotKeepsListedApplications) {
  Start();
  ASSERT_TRUE(Put(MakeDownload("1.crx", "1"), "appa", kHashA).ok());
  ASSERT_TRUE(Put(MakeDownload("2.crx", "2"), "appb", kHashB).ok());
  // Both applications are listed, so this first call must delete nothing; the second call leaves
  // one out and only its package goes.
  RemoveIfNot({"appa", "appb"});
  EXPECT_EQ(FilesInCache(),
            (std::vector<std::string>{kHashA, kHashB, "metadata.json"}));
  RemoveIfNot({"appb"});
  EXPECT_EQ(FilesInCache(),
            (std::vector<std::string>{kHashB, "metadata.json"}));
}

TEST_F(CrxCacheTest, StartRemovesStraysAndEntriesWithoutFiles) {
  Start();
  ASSERT_TRUE(Put(MakeDownload("1.crx", "1"), "appa", kHashA).ok());
  ASSERT_TRUE(Put(MakeDownload("2.crx", "2"), "appb", kHashB).ok());
  // The running cache would not notice files changed behind it, so it is dropped before the
  // directory is altered.
  Stop();
  // Three mismatches are set up: a file with a foreign name, a file named by a hash but without an
  // entry, and an entry (kHashB) whose file is gone. Only kHashA has both an entry and a file, so
  // it alone survives the next start.
  ASSERT_TRUE(WriteText(dir_.Append(L"stray.bin"), "s"));
  ASSERT_TRUE(WriteText(dir_.AppendUTF8(kHashC), "no entry"));
  ASSERT_TRUE(base::DeleteFile(dir_.AppendUTF8(kHashB)));
  Start();
  EXPECT_EQ(List(),
            (std::multimap<std::string, std::string>{{"appa", kHashA}}));
  EXPECT_EQ(FilesInCache(),
            (std::vector<std::string>{kHashA, "metadata.json"}));
}

// A process that is killed never drops its cache: what it put must be on
// disk by then, or the next process deletes the package as a stray (the
// package a later differential update patches against).
TEST_F(CrxCacheTest, PutPackageSurvivesAProcessThatNeverDropsTheCache) {
  Start();
  ASSERT_TRUE(Put(MakeDownload("1.crx", "1"), "appa", kHashA).ok());
  // Waits for the pool but keeps the cache alive, so the check below cannot pass thanks to a write
  // made while the cache is dropped.
  base::ThreadPool::Get()->FlushForTesting();
  const std::optional<base::Value> metadata = MetadataOnDisk();
  ASSERT_TRUE(metadata && metadata->is_dict());
  EXPECT_TRUE(
      metadata->GetDict().FindByDottedPath(std::string("hashes.") + kHashA));

  // The next process, while this one's cache still lives.
  base::SharedRef<CrxCache> next = base::MakeSharedRef<CrxCache>(dir_);
  std::multimap<std::string, std::string> listed;
  base::RunLoop run_loop;
  next->ListHashesByAppId(Capture(&listed, run_loop.MakeQuitCallback()));
  run_loop.Run();
  EXPECT_EQ(listed,
            (std::multimap<std::string, std::string>{{"appa", kHashA}}));
  EXPECT_TRUE(base::PathExists(dir_.AppendUTF8(kHashA)));
}

// Kept here by the parent of the child test below.
constexpr char kChildCacheSwitch[] = "crx-cache-dir";
// The hook in the child ends the process with this exit code and the parent expects it back, which
// shows that the child got as far as recording its put.
constexpr int kKilledAfterRecord = 7;

// A process killed right after the new package is recorded, before the old
// one leaves (as a kill of the updater while the installer starts may land):
// the metadata on disk names the new package, so the next process keeps it.
TEST_F(CrxCacheTest, KillAfterThePutKeepsTheNewPackageOnRecord) {
  Start();
  ASSERT_TRUE(Put(MakeDownload("1.crx", "1"), "appa", kHashA).ok());
  // The first package must be on record on disk, and this process's cache gone, before the child
  // opens the same directory.
  Stop();
  EXPECT_EQ(base::test::RunTestInChild(
                L"CrxCacheChildTest.DISABLED_PutsAndIsKilled",
                L"--" + base::ConvertUTF8ToWide(kChildCacheSwitch) + L"=" +
                    base::QuoteArgument(dir_.value())),
            kKilledAfterRecord);
  // Read before the next Start(), so it shows what the killed process left and not what a new
  // cache made of it.
  const std::optional<base::Value> metadata = MetadataOnDisk();
  ASSERT_TRUE(metadata && metadata->is_dict());
  EXPECT_TRUE(
      metadata->GetDict().FindByDottedPath(std::string("hashes.") + kHashB));
  Start();
  const std::multimap<std::string, std::string> listed = List();
  // Looks for the one pair and does not compare the whole list: the kill comes before the old
  // package leaves, so "appa" may still be listed with kHashA too.
  EXPECT_NE(
      std::find(listed.begin(), listed.end(),
                std::pair<const std::string, std::string>("appa", kHashB)),
      listed.end());
  EXPECT_TRUE(base::PathExists(dir_.AppendUTF8(kHashB)));
}

// The DISABLED_ prefix keeps this out of a normal run; the parent test starts it by name. It is
// not on the fixture, because it works on the parent's cache directory, so it sets up its own
// executor and pool.
TEST(CrxCacheChildTest, DISABLED_PutsAndIsKilled) {
  base::SingleThreadTaskExecutor executor;
  base::test::ScopedThreadPool pool;
  const base::FilePath dir(base::CommandLine::FromString(::GetCommandLineW())
                               .GetSwitchValueWide(kChildCacheSwitch));
  // Without the parent's switch the path is empty, and the test ends here before it touches any
  // cache.
  ASSERT_FALSE(dir.empty());
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath download = temp.GetPath().Append(L"2.crx");
  ASSERT_TRUE(WriteText(download, "2"));
  // Must be set before the put starts. TerminateProcess runs no destructors and flushes nothing of
  // the cache, so the disk holds just what had been written when the hook ran.
  CrxCacheBackend::SetAfterPutRecordedHookForTesting(
      [] { ::TerminateProcess(::GetCurrentProcess(), kKilledAfterRecord); });
  auto cache = base::MakeSharedRef<CrxCache>(dir);
  CrxCacheResult result;
  base::RunLoop run_loop;
  cache->Put(download, "appa", kHashB,
             Capture(&result, run_loop.MakeQuitCallback()));
  // Ends by the hook; a put that answers without reaching it fails here.
  run_loop.Run();
  ADD_FAILURE() << "the put ended without recording the new package";
  base::test::ExitFromChildTest();
}

// The new package is recorded before the application's old one leaves:
// while the old file's deletion is retried (another process holds it open),
// the metadata on disk, which is what a process killed then leaves, names
// the new package, so the next process keeps it instead of deleting it as a
// stray.
TEST_F(CrxCacheTest, NewPackageIsRecordedBeforeTheOldOneLeaves) {
  Start();
  ASSERT_TRUE(Put(MakeDownload("1.crx", "1"), "appa", kHashA).ok());
  base::ThreadPool::Get()->FlushForTesting();
  base::test::FilesTestChild child;
  // The child opens the old package without sharing it, so this process cannot delete the file
  // until the child lets go. The open flags travel as one decimal number on the command line.
  ASSERT_TRUE(child.Start(
      {L"open", dir_.AppendUTF8(kHashA).value(),
       std::to_wstring(base::File::kOpenExisting | base::File::kRead |
                       base::File::kExclusiveRead |
                       base::File::kExclusiveWrite)}));
  ASSERT_TRUE(child.WaitUntilReady());

  // Started without the Put() helper, which would block until the answer, while the metadata has
  // to be watched during the put. The result and the loop must stay alive until Run() below.
  CrxCacheResult result;
  base::RunLoop run_loop;
  cache_->Put(MakeDownload("2.crx", "2"), "appa", kHashB,
              Capture(&result, run_loop.MakeQuitCallback()));
  // The deletion of the held file is retried for about four seconds.
  bool recorded = false;
  // Three seconds lie within the four or so of retries, so a record seen before the deadline was
  // written while the cache was still trying to delete the old file.
  const base::TimeTicks deadline = base::TimeTicks::Now() + base::Seconds(3);
  // This thread does not run its loop while polling, so the put has to get this far on other
  // threads. A read that fails because a write is under way only leads to another round.
  while (!recorded && base::TimeTicks::Now() < deadline) {
    const std::optional<base::Value> metadata = MetadataOnDisk();
    recorded =
        metadata && metadata->is_dict() &&
        metadata->GetDict().FindByDottedPath(std::string("hashes.") + kHashB) &&
        base::PathExists(dir_.AppendUTF8(kHashB));
    if (!recorded) {
      base::PlatformThread::Sleep(base::Milliseconds(20));
    }
  }
  EXPECT_TRUE(recorded);

  child.Release();
  EXPECT_EQ(child.WaitForExit(), 0);
  // Only now does the answer get delivered, since nothing ran this thread's loop earlier.
  run_loop.Run();
  EXPECT_TRUE(result.ok());
  // Checking after a restart makes the result rest on what is on disk and not on the first cache's
  // memory.
  Restart();
  EXPECT_EQ(List(),
            (std::multimap<std::string, std::string>{{"appa", kHashB}}));
  EXPECT_EQ(FilesInCache(),
            (std::vector<std::string>{kHashB, "metadata.json"}));
}

TEST_F(CrxCacheTest, FileDeletedByHandStillAnswersUntilRestart) {
  Start();
  ASSERT_TRUE(Put(MakeDownload("1.crx", "1"), "appa", kHashA).ok());
  ASSERT_TRUE(base::DeleteFile(dir_.AppendUTF8(kHashA)));
  // The answer comes from the cache's own records and not from a look at the disk, so an ok result
  // does not prove that the file still exists. A restart compares the two and drops the entry.
  EXPECT_TRUE(GetByHash(kHashA).ok());
  Restart();
  EXPECT_EQ(GetByHash(kHashA).error, UnpackerError::kCrxCacheFileNotFound);
}

TEST_F(CrxCacheTest, DamagedMetadataIsResetAndFilesAreStrays) {
  // Three kinds of damage: "hashes" of the wrong type, a root that is not a dictionary, and text
  // that is not JSON.
  const char* kContents[] = {
      R"({"hashes":[1,2]})",
      R"([1,2,3])",
      "{not json",
  };
  for (const char* contents : kContents) {
    ASSERT_TRUE(base::CreateDirectory(dir_));
    ASSERT_TRUE(WriteText(dir_.Append(L"metadata.json"), contents));
    ASSERT_TRUE(WriteText(dir_.AppendUTF8(kHashA), "cached"));
    Start();
    EXPECT_TRUE(List().empty()) << contents;
    // The file is on disk, but with its entry lost the cache must not hand it out.
    EXPECT_EQ(GetByHash(kHashA).error, UnpackerError::kCrxCacheFileNotFound)
        << contents;
    // The cache works again at once.
    ASSERT_TRUE(Put(MakeDownload("1.crx", "1"), "appb", kHashB).ok())
        << contents;
    Stop();
    EXPECT_FALSE(base::PathExists(dir_.AppendUTF8(kHashA))) << contents;
    // A second start shows that the metadata written after the reset can be read back.
    Start();
    EXPECT_TRUE(GetByHash(kHashB).ok()) << contents;
    // The cache has to be gone before the directory is deleted, or a late write could get in the
    // way of the next round.
    Stop();
    ASSERT_TRUE(base::DeletePathRecursively(dir_));
  }
}

TEST_F(CrxCacheTest, MetadataKeysThatAreNotHashesAreDropped) {
  ASSERT_TRUE(base::CreateDirectory(dir_));
  // In the raw string the two backslashes are a JSON escape for one, so the first key is a path
  // that leads out of the directory. The second is too short, and only the third is a hash.
  ASSERT_TRUE(
      WriteText(dir_.Append(L"metadata.json"),
                R"({"hashes":{"..\\x":{"appid":"a"},"abc":{"appid":"b"},")" +
                    kHashA + R"(":{"appid":"c"}}})"));
  ASSERT_TRUE(WriteText(dir_.AppendUTF8(kHashA), "cached"));
  // This file matches the key "abc", yet it goes as a stray, because a dropped key protects no
  // file.
  ASSERT_TRUE(WriteText(dir_.Append(L"abc"), "not a hash"));
  Start();
  EXPECT_EQ(List(), (std::multimap<std::string, std::string>{{"c", kHashA}}));
  EXPECT_EQ(FilesInCache(),
            (std::vector<std::string>{kHashA, "metadata.json"}));
}

// Another process holds "metadata.json" open without sharing while the
// cache starts: nothing may be deleted, and the cache recovers once the
// file can be read.
TEST_F(CrxCacheTest, LockedMetadataLeavesEverythingInPlace) {
  Start();
  ASSERT_TRUE(Put(MakeDownload("1.crx", "1"), "appa", kHashA).ok());
  Stop();
  const base::FilePath metadata = dir_.Append(L"metadata.json");
  ASSERT_TRUE(base::PathExists(metadata));

  base::test::FilesTestChild child;
  ASSERT_TRUE(child.Start(
      {L"open", metadata.value(),
       std::to_wstring(base::File::kOpenExisting | base::File::kRead |
                       base::File::kExclusiveRead |
                       base::File::kExclusiveWrite)}));
  ASSERT_TRUE(child.WaitUntilReady());
  Start();
  // The cache cannot tell whether the package is on record, so it reports unusable metadata and
  // not a missing file.
  EXPECT_EQ(GetByHash(kHashA).error, UnpackerError::kCrxCacheMetadataInvalid);
  const base::FilePath held = MakeDownload("2.crx", "2");
  EXPECT_EQ(Put(held, "appb", kHashB).error,
            UnpackerError::kFailedToAddToCache);
  EXPECT_TRUE(base::PathExists(held));
  // With readable metadata an empty list would delete each package. Here it must delete nothing.
  RemoveIfNot({});
  EXPECT_EQ(FilesInCache(),
            (std::vector<std::string>{kHashA, "metadata.json"}));

  child.Release();
  EXPECT_EQ(child.WaitForExit(), 0);
  // The next call reads the metadata and finds the package.
  EXPECT_TRUE(GetByHash(kHashA).ok());
  EXPECT_EQ(List(),
            (std::multimap<std::string, std::string>{{"appa", kHashA}}));
  // The failed put left the download in place, so the same file can be put again.
  ASSERT_TRUE(Put(held, "appb", kHashB).ok());
  Restart();
  EXPECT_EQ(List(), (std::multimap<std::string, std::string>{
                        {"appa", kHashA}, {"appb", kHashB}}));
}

TEST_F(CrxCacheTest, NoDirectoryCachesNothing) {
  // A cache without a directory still answers its calls, with an error code of its own, so callers
  // need no special case.
  cache_ = base::MakeSharedRef<CrxCache>(std::nullopt);
  const base::FilePath file = MakeDownload("1.crx", "1");
  EXPECT_EQ(Put(file, "appa", kHashA).error,
            UnpackerError::kCrxCacheNotProvided);
  EXPECT_TRUE(base::PathExists(file));
  EXPECT_EQ(GetByHash(kHashA).error, UnpackerError::kCrxCacheNotProvided);
  EXPECT_TRUE(List().empty());
  // Removals must run their closure even with nothing to remove, or this helper would wait
  // forever.
  RemoveAll("appa");
  RemoveIfNot({});
  EXPECT_TRUE(base::PathExists(file));
}

// Bounded damage to the metadata file: every start ends with a working
// cache and no crash.
TEST_F(CrxCacheTest, DamagedMetadataFilesNeverCrash) {
  // The entry of kHashA is good, but that of kHashB has a list where its application id belongs
  // and no file on disk, so at most kHashA can be listed, even before any damage.
  const std::string good = R"({"hashes":{")" + kHashA +
                           R"(":{"appid":"appa"},")" + kHashB +
                           R"(":{"appid":["x"]}}})";
  // The fixed seed gives the same 200 damaged texts on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after very few steps, so they are dropped before
    // callers take remainders by 3 or 4.
    return seed >> 8;
  };
  for (int i = 0; i < 200; ++i) {
    std::string text = good;
    // One to four edits. The text starts with more than 128 characters and loses at most four, so
    // the remainder by its size never divides by zero.
    const int edits = 1 + next() % 4;
    for (int e = 0; e < edits; ++e) {
      const size_t at = next() % text.size();
      switch (next() % 3) {
        case 0:
          text[at] = static_cast<char>(next() & 0xff);
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, static_cast<char>(next() & 0xff));
      }
    }
    ASSERT_TRUE(base::CreateDirectory(dir_));
    ASSERT_TRUE(WriteText(dir_.Append(L"metadata.json"), text));
    ASSERT_TRUE(WriteText(dir_.AppendUTF8(kHashA), "a"));
    Start();
    const auto listed = List();
    // Only kHashA has a file, so an entry whose key was turned into some other hash is dropped at
    // the start as well.
    EXPECT_LE(listed.size(), 1u) << text;
    const CrxCacheResult got = GetByHash(kHashA);
    // Whether the entry survives depends on the damage, but an entry that is listed must also be
    // found by its hash.
    if (listed.size() == 1) {
      EXPECT_TRUE(got.ok()) << text;
    }
    ASSERT_TRUE(Put(MakeDownload("n.crx", "n"), "appn", kHashC).ok()) << text;
    Stop();
    ASSERT_TRUE(base::DeletePathRecursively(dir_));
  }
}

}  // namespace
}  // namespace update_client
