#include "ferrow/updater/updater_helper_impl.h"

#include <memory>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/values.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/pref_service_factory.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/test/fake_component.h"
#include "components/update_client/test/test_configurator.h"
#include "components/update_client/update_engine.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

using update_client::UpdateContext;

// Update contexts made the engine's way, with the hook object in the slot
// or not, over a real preference file.
class UpdaterHelperImplTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
    registry->RegisterStringPref(kLastSessionIdPref, "");
    prefs::PrefServiceFactory factory;
    factory.set_user_prefs(base::MakeSharedRef<prefs::JsonPrefStore>(
        PrefsFile(),
        base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())));
    pref_service_ = factory.Create(registry);
    ASSERT_TRUE(pref_service_);
    config_ = base::MakeSharedRef<update_client::TestConfigurator>();
    config_->SetPrefService(pref_service_.get());
  }

  void TearDown() override {
    updater::SetUpdaterHelper(nullptr);
    base::RunLoop run_loop;
    pref_service_->CommitPendingWrite(base::OnceClosure(),
                                      run_loop.MakeQuitCallback());
    run_loop.Run();
  }

  base::FilePath PrefsFile() const {
    return temp_.GetPath().Append(L"prefs.json");
  }

  base::SharedRef<UpdateContext> MakeContext() {
    return base::MakeSharedRef<UpdateContext>(
        config_, false, false, std::vector<std::string>{"app"},
        update_client::ItemChangedCallback(),
        update_client::UpdateClientCallback(), nullptr, false,
        update_client::AvailableSpaceCallback(), log_.MakeFactory());
  }

  // The value in the file once the store has written it; empty when the
  // file or the value is not there.
  std::string SessionIdOnDisk() {
    base::RunLoop run_loop;
    pref_service_->CommitPendingWrite(base::OnceClosure(),
                                      run_loop.MakeQuitCallback());
    run_loop.Run();
    std::string text;
    if (!base::ReadFileContents(PrefsFile(), &text)) {
      return std::string();
    }
    std::optional<base::Value::Dict> dict =
        base::JsonReader::ReadDict(text, 0, 200);
    const std::string* id =
        dict ? dict->FindString(kLastSessionIdPref) : nullptr;
    return id ? *id : std::string();
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_;
  std::unique_ptr<prefs::PrefService> pref_service_;
  base::SharedRef<update_client::TestConfigurator> config_;
  update_client::FakeComponentLog log_;
};

TEST_F(UpdaterHelperImplTest, EachNewContextRecordsItsSessionId) {
  UpdaterHelperImpl helper;
  updater::SetUpdaterHelper(&helper);
  base::test::ScopedLogCapture log;
  const base::SharedRef<UpdateContext> first = MakeContext();
  EXPECT_EQ(SessionIdOnDisk(), first->session_id);
  const base::SharedRef<UpdateContext> second = MakeContext();
  EXPECT_NE(second->session_id, first->session_id);
  EXPECT_EQ(SessionIdOnDisk(), second->session_id);
  int logged = 0;
  for (const auto& [severity, text] : log.lines) {
    logged += text.find("An update context was created") != std::string::npos;
  }
  EXPECT_EQ(logged, 2);
}

TEST_F(UpdaterHelperImplTest, WithoutAHookObjectNothingIsRecorded) {
  ASSERT_EQ(updater::GetUpdaterHelper(), nullptr);
  MakeContext();
  EXPECT_EQ(SessionIdOnDisk(), "");
}

TEST_F(UpdaterHelperImplTest, AConfiguratorWithoutPreferencesIsLeftAlone) {
  UpdaterHelperImpl helper;
  updater::SetUpdaterHelper(&helper);
  config_->SetPrefService(nullptr);
  const base::SharedRef<UpdateContext> context = MakeContext();
  EXPECT_FALSE(context->session_id.empty());
  EXPECT_EQ(SessionIdOnDisk(), "");
}

// Until the telemetry buffer exists, a shutdown has nothing to flush and
// runs its closure at once, and no log record can be emitted.
TEST(UpdaterHelperImplServiceTest, ShutdownRunsItsClosureAndNothingIsEmitted) {
  UpdaterHelperImpl helper;
  bool ran = false;
  helper.OnAppShutdown(base::BindOnce([](bool* out) { *out = true; }, &ran));
  EXPECT_TRUE(ran);
  base::Value::List messages;
  messages.Append(base::Value(base::Value::Dict()));
  EXPECT_FALSE(helper.EmitOtelLogRecords(messages));
}

}  // namespace
}  // namespace ferrow
