// One application's update answer run through the real pipeline steps: the
// package comes from the local test server, is verified, unpacked and
// handed to an installer that copies it into an install directory.
#include "components/update_client/operation_factory_impl.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/test/scoped_thread_pool.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/pipeline.h"
#include "components/update_client/test/copy_installer.h"
#include "components/update_client/test/in_process_unzipper.h"
#include "components/update_client/test/local_update_server.h"
#include "components/update_client/test/served_files.h"
#include "components/update_client/test/test_configurator.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_server.h"
#include "components/zucchini/test/patch_writer.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"
#include "third_party/puffin/test/puffin_patch_writer.h"

namespace update_client {
namespace {

base::FilePath Fixture(const std::string& name) {
  // The empty wide literal joins the macro's literal next to it and makes the whole path wide.
  return base::FilePath(L"" CRX_TEST_DATA_DIR).AppendUTF8(name);
}

std::string Read(const base::FilePath& path) {
  std::string text;
  // An ASSERT would not compile in a function that returns a value. An unreadable file fails the
  // test here, yet the test goes on with whatever was read.
  EXPECT_TRUE(base::ReadFileContents(path, &text)) << path;
  return text;
}

std::string Hash(const std::string& bytes) {
  return base::HexEncodeLower(crypto::Sha256HashString(bytes));
}

std::vector<uint8_t> KeyHash(const std::string& key) {
  // The raw digest bytes are kept, where `Hash` gives lower-case hex: the pipeline takes the key
  // hash as bytes and the package hashes as text.
  const auto hash = crypto::Sha256HashString(Read(Fixture(key + ".der")));
  return std::vector<uint8_t>(hash.begin(), hash.end());
}

// Runs pipelines against one cache and one install directory that last for the whole test, so a
// second `Run` finds the package the first one left. Events also pile up across runs, and a test
// that checks only its latest run clears `events_` first.
class OperationFactoryTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    // Fatal, because tests use `server_` without testing it again.
    ASSERT_TRUE(server_) << "the test server is not running";
    ASSERT_NO_FATAL_FAILURE(files_.Start());
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    // Only the path is formed here. The directory does not exist until an installer creates it,
    // which the failure test relies on.
    install_dir_ = temp_.GetPath().Append(L"install");
    token_ = winhttp::test::UniqueToken();

    config_ = base::MakeSharedRef<TestConfigurator>();
    config_->SetProdId("PipelineTest" + token_);
    test::UseRealOperations(*config_);
    cache_ = base::MakeSharedRef<CrxCache>(temp_.GetPath().Append(L"cache"));
  }

  // Serves `bytes` and answers its URL.
  std::string Serve(const std::string& name, const std::string& bytes) {
    return files_.Serve(name, bytes);
  }

  static ProtocolOperation Op(const std::string& type) {
    ProtocolOperation op;
    op.type = type;
    return op;
  }

  // Size and hash come from `bytes`, not from what the URLs serve. A test can therefore announce
  // one package and serve another, as the truncated case does.
  static ProtocolOperation Download(std::vector<std::string> urls,
                                    const std::string& bytes) {
    ProtocolOperation op = Op("download");
    for (const std::string& url : urls) {
      op.urls.emplace_back(url);
    }
    op.size = static_cast<int64_t>(bytes.size());
    op.sha256_out = Hash(bytes);
    return op;
  }

  static ProtocolOperation Crx3(const std::string& bytes) {
    ProtocolOperation op = Op("crx3");
    op.sha256_in = Hash(bytes);
    op.size = static_cast<int64_t>(bytes.size());
    return op;
  }

  // The full pipeline of `package`.
  ProtocolPipeline Full(const std::string& package) {
    ProtocolPipeline pipeline;
    pipeline.pipeline_id = "full";
    // The counter gives each served file its own name within a test: a first `Full` serves
    // full1.crx3, and a `Delta` after it serves its patch as patch2.zucc.
    const std::string name = "full" + std::to_string(++served_count_) + ".crx3";
    pipeline.operations = {Download({Serve(name, package)}, package),
                           Crx3(package)};
    return pipeline;
  }

  // A delta pipeline: `patch` (of `type`) turns the cached `from` into
  // `to`, which is then installed.
  ProtocolPipeline Delta(const std::string& type,
                         const std::string& patch,
                         const std::string& from,
                         const std::string& to) {
    ProtocolPipeline pipeline;
    pipeline.pipeline_id = "delta";
    ProtocolOperation op = Op(type);
    // The patch step finds its input in the cache by this hash, so a package with the bytes of
    // `from` must have been installed by an earlier run. The download step delivers only the
    // patch.
    op.sha256_previous = Hash(from);
    op.sha256_out = Hash(to);
    const std::string name =
        "patch" + std::to_string(++served_count_) + "." + type;
    pipeline.operations = {Download({Serve(name, patch)}, patch), op, Crx3(to)};
    return pipeline;
  }

  // Prepares and runs the pipelines as alternatives, in order, and returns the final error; a
  // default `CategorizedError` means success. The default space is 2 to the power 40, or
  // 1,099,511,627,776 bytes, so only a test that passes a small number can run out.
  CategorizedError Run(std::vector<ProtocolPipeline> pipelines,
                       int64_t available = int64_t{1} << 40) {
    ProtocolResult result;
    result.app_id = "appid";
    result.status = "ok";
    result.pipelines = std::move(pipelines);
    MakePipelineParams params;
    params.config = config_;
    params.get_available_space = base::BindRepeating(
        [](int64_t available, const base::FilePath&) { return available; },
        available);
    params.crx_cache = cache_;
    params.app_id = "appid";
    params.pk_hash = pk_hash_;
    params.installer = base::MakeSharedRef<test::CopyInstaller>(install_dir_);
    params.state_callback = base::BindRepeating([](ComponentState) {});
    // The callback keeps a plain pointer to the fixture's vector, which outlives the run.
    params.event_callback = base::BindRepeating(
        [](std::vector<base::Value::Dict>* events, base::Value::Dict event) {
          events->push_back(std::move(event));
        },
        &events_);
    params.download_progress_callback =
        base::BindRepeating([](int64_t, int64_t) {});
    params.install_progress_callback = base::BindRepeating([](int) {});
    params.installer_result_callback =
        base::BindRepeating([](const CrxInstaller::Result&) {});

    // Preparing answers through a callback, so the optional gives the answer a place to land while
    // the first loop runs. The inner block ends that loop before the second one, for the run
    // itself, is made.
    std::optional<PreparedPipeline> prepared;
    {
      base::RunLoop run_loop;
      MakePipeline(std::move(params), MakeOperationFactory(), result,
                   base::BindOnce(
                       [](std::optional<PreparedPipeline>* out,
                          base::RepeatingClosure quit, PreparedPipeline p) {
                         out->emplace(std::move(p));
                         quit.Run();
                       },
                       &prepared, run_loop.MakeQuitCallback()));
      run_loop.Run();
    }
    EXPECT_TRUE(std::holds_alternative<PipelineStart>(*prepared));
    CategorizedError error;
    base::RunLoop run_loop;
    // The cancel closure is kept until this method returns and is not run.
    base::OnceClosure cancel =
        std::get<PipelineStart>(std::move(*prepared))
            .Run(base::BindOnce(
                [](CategorizedError* out, base::RepeatingClosure quit,
                   const CategorizedError& e) {
                  *out = e;
                  quit.Run();
                },
                &error, run_loop.MakeQuitCallback()));
    // Bounds a pipeline that never finishes. This expectation is needed because `error` would then
    // still hold its default value, which the tests read as success.
    EXPECT_TRUE(winhttp::test::RunUntilQuit(&run_loop, base::Seconds(60)));
    // Lets work still queued in the pool finish before the caller looks at the disk or starts
    // another run.
    base::ThreadPool::Get()->FlushForTesting();
    return error;
  }

  std::string InstalledText() {
    std::string text;
    // The result is ignored on purpose: a missing file leaves the text empty, and the callers'
    // comparison with the full text then fails.
    base::ReadFileContents(install_dir_.Append(L"bin").Append(L"app.txt"),
                           &text);
    return text;
  }

  std::vector<int> EventTypes() const {
    std::vector<int> types;
    for (const base::Value::Dict& event : events_) {
      // An event without a type becomes -1, which shows up as a mismatch in the compared list.
      types.push_back(event.FindInt("eventtype").value_or(-1));
    }
    return types;
  }

  // The executor and the pool come first so that they are built before the members below and
  // destroyed after them, while those may still need a task runner.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  const winhttp::test::TestServer* server_ = nullptr;
  base::TempDirScope temp_;
  base::FilePath install_dir_;
  test::ServedFiles files_;
  int served_count_ = 0;
  std::string token_;
  base::SharedRef<TestConfigurator> config_;
  base::SharedRef<CrxCache> cache_;
  // The key that packages must be signed with. A package signed by another key fails in the
  // install step even if its own hash is right.
  std::vector<uint8_t> pk_hash_ = KeyHash("rsa");
  std::vector<base::Value::Dict> events_;
};

TEST_F(OperationFactoryTest, FullPackage) {
  const std::string package = Read(Fixture("rsa.crx3"));
  EXPECT_EQ(Run({Full(package)}), CategorizedError());
  EXPECT_EQ(InstalledText(), "application 1.0\n");
  // One event per step, in pipeline order: 14 from the download, 63 from the install.
  EXPECT_EQ(EventTypes(), (std::vector<int>{14, 63}));
  EXPECT_EQ(events_[0].FindInt("eventresult"), 1);
  EXPECT_EQ(events_[1].FindInt("eventresult"), 1);
  EXPECT_EQ(*events_[1].FindString("pipeline_id"), "full");
}

TEST_F(OperationFactoryTest, XzPackage) {
  const std::string package = Read(Fixture("rsa.crx3"));
  const std::string xz = Read(Fixture("rsa.crx3.xz"));
  ProtocolPipeline pipeline;
  // The xz step needs only its type. The install step's hash is that of the unpacked package, so
  // it also checks what the xz step produced. There is no second pipeline, so success can come
  // only through this one.
  pipeline.operations = {Download({Serve("p.xz", xz)}, xz), Op("xz"),
                         Crx3(package)};
  EXPECT_EQ(Run({pipeline}), CategorizedError());
  EXPECT_EQ(InstalledText(), "application 1.0\n");
  EXPECT_EQ(EventTypes(), (std::vector<int>{14, 60, 63}));
}

TEST_F(OperationFactoryTest, ZuccPatchAndBrokenPatchFallsBack) {
  const std::string v1 = Read(Fixture("rsa.crx3"));
  const std::string v2 = Read(Fixture("rsa_v2.crx3"));
  // The previous package is in the cache, as the last update left it.
  ASSERT_EQ(Run({Full(v1)}), CategorizedError());
  // The first run's download and install events would otherwise lead the lists compared below.
  events_.clear();

  const std::vector<uint8_t> patch = zucchini::test::WritePatch(
      zucchini::ByteView(reinterpret_cast<const uint8_t*>(v1.data()),
                         v1.size()),
      zucchini::ByteView(reinterpret_cast<const uint8_t*>(v2.data()),
                         v2.size()),
      zucchini::kExeNoOp);
  const std::string patch_bytes(patch.begin(), patch.end());
  // The full pipeline is offered as a fallback, so the right installed text alone would not prove
  // that the patch worked. The event list does: a fallback would add a second 14.
  EXPECT_EQ(Run({Delta("zucc", patch_bytes, v1, v2), Full(v2)}),
            CategorizedError());
  EXPECT_EQ(InstalledText(), "application 2.0\n");
  EXPECT_EQ(EventTypes(), (std::vector<int>{14, 61, 63}));

  // A broken patch: the zucc step fails and the full pipeline runs.
  events_.clear();
  std::string broken = patch_bytes;
  // XOR with 0x5A flips four bits, so the middle byte is sure to change while the size stays the
  // same. `Delta` hashes the broken bytes themselves, so the download succeeds and the failure
  // falls in the zucc step.
  broken[broken.size() / 2] ^= 0x5A;
  // The direction is reversed, from v2 back to v1, because v2 is what is installed now. Seeing 1.0
  // afterwards proves that the fallback really installed something.
  EXPECT_EQ(Run({Delta("zucc", broken, v2, v1), Full(v1)}), CategorizedError());
  EXPECT_EQ(InstalledText(), "application 1.0\n");
  // Patch download, failed zucc step, full package download, install. The delta pipeline's own
  // install step never runs, so 63 appears once.
  EXPECT_EQ(EventTypes(), (std::vector<int>{14, 61, 14, 63}));
  EXPECT_EQ(events_[1].FindInt("eventresult"), 0);
  EXPECT_EQ(*events_[3].FindString("pipeline_id"), "full");
}

// The deflate streams of a package's archive, at their places in the
// package.
std::vector<puffin::BitExtent> PackageDeflates(const std::string& crx) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(crx.data());
  // A CRX3 package starts with 12 fixed bytes, the last four being the header length in
  // little-endian order; the archive follows that header. Length bytes 4D 02 00 00 give 77 + 2 *
  // 256 = 589, so the archive starts at 601. The cast keeps the top byte's shift out of signed
  // overflow.
  const size_t archive = 12 + (bytes[8] | bytes[9] << 8 | bytes[10] << 16 |
                               static_cast<uint32_t>(bytes[11]) << 24);
  std::vector<puffin::BitExtent> deflates = puffin::test::ZipDeflates(
      std::vector<uint8_t>(crx.begin() + archive, crx.end()));
  for (puffin::BitExtent& deflate : deflates) {
    // Extents count bits, so the byte offset is multiplied by 8. With the archive at byte 601, a
    // stream at bit 240 of the archive lies at bit 4808 + 240 = 5048 of the package. Lengths do
    // not change.
    deflate.offset += archive * 8;
  }
  return deflates;
}

// A puffin patch made by the tests' writer, which puffs the deflate streams
// of both packages and diffs the puffed forms.
TEST_F(OperationFactoryTest, PuffPatch) {
  const std::string v1 = Read(Fixture("deflated.crx3"));
  const std::string v2 = Read(Fixture("deflated_v2.crx3"));
  ASSERT_EQ(Run({Full(v1)}), CategorizedError());
  events_.clear();

  const std::vector<puffin::BitExtent> v1_deflates = PackageDeflates(v1);
  // Without deflate streams in the old package, the patch would not exercise the puffing of its
  // input.
  ASSERT_FALSE(v1_deflates.empty());
  const std::optional<std::vector<uint8_t>> patch =
      puffin::test::WritePuffinPatch(
          std::vector<uint8_t>(v1.begin(), v1.end()), v1_deflates,
          std::vector<uint8_t>(v2.begin(), v2.end()), PackageDeflates(v2));
  ASSERT_TRUE(patch);
  EXPECT_EQ(
      Run({Delta("puff", std::string(patch->begin(), patch->end()), v1, v2),
           Full(v2)}),
      CategorizedError());
  EXPECT_EQ(InstalledText(), "application 2.0\n");
  // The single 14 shows that the patch was used and the full package was not downloaded.
  EXPECT_EQ(EventTypes(), (std::vector<int>{14, 62, 63}));
  EXPECT_EQ(events_[1].FindInt("eventresult"), 1);
}

TEST_F(OperationFactoryTest, ServerErrorFallsBackToNextUrl) {
  const std::string package = Read(Fixture("rsa.crx3"));
  ProtocolPipeline pipeline;
  // Both URLs belong to one download step, so the second is tried inside the same pipeline and no
  // fallback pipeline is needed.
  pipeline.operations = {
      Download({server_->HttpUrl("/respond?status=503"),
                Serve("good.crx3", package)},
               package),
      Crx3(package)};
  EXPECT_EQ(Run({pipeline}), CategorizedError());
  // Each download attempt reports its own event, which gives two 14s for one step. The first
  // carries the HTTP status as its error code.
  EXPECT_EQ(EventTypes(), (std::vector<int>{14, 14, 63}));
  EXPECT_EQ(events_[0].FindInt("errorcode"), 503);
}

TEST_F(OperationFactoryTest, FailuresLeaveTheInstallAlone) {
  const std::string package = Read(Fixture("rsa.crx3"));
  const std::string other = Read(Fixture("other_key.crx3"));
  struct Case {
    const char* name;
    ProtocolPipeline pipeline;
    int64_t available;
    CategorizedError error;
  };
  ProtocolPipeline wrong_hash = Full(package);
  // The served bytes and the announced size stay right, so only the hash comparison can reject the
  // download.
  wrong_hash.operations[0].sha256_out = Hash("something else");
  ProtocolPipeline truncated;
  // The size and hash describe the whole package while the server sends its first half.
  truncated.operations = {
      Download({Serve("short.crx3", package.substr(0, package.size() / 2))},
               package),
      Crx3(package)};
  // Each case has one pipeline, so its error is not hidden by a fallback. The package signed with
  // another key passes its download check, since `Full` announces its true hash, and is rejected
  // only when unpacked. The last case offers 100 bytes of space, fewer than the package needs.
  const Case cases[] = {
      {"wrong hash", wrong_hash, int64_t{1} << 40,
       {ErrorCategory::kDownload, 12, 0}},
      {"truncated", truncated, int64_t{1} << 40,
       {ErrorCategory::kDownload, 12, 0}},
      {"another key", Full(other), int64_t{1} << 40,
       {ErrorCategory::kUnpack, 2, 8}},
      {"no space", Full(package), 100, {ErrorCategory::kDownload, 13, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run({c.pipeline}, c.available), c.error) << c.name;
    // Nothing in the fixture creates this directory, so its existence would mean that a failed
    // pipeline got as far as installing. The cases share it, so a leftover from one would also
    // fail those after it.
    EXPECT_FALSE(base::PathExists(install_dir_)) << c.name;
  }
}

}  // namespace
}  // namespace update_client
