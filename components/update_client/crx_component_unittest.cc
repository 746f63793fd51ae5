/*
 * Checks the plain values that describe an application and the state of its update: their
 * defaults, the fixed numbers of the states and the result an installer reports. Two stub classes
 * supply an installer and an action handler that can be held by shared references. With them the
 * copy test follows who holds a reference after a copy, an assignment and a reset.
 */
#include "components/update_client/crx_component.h"

#include <memory>
#include <optional>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "components/update_client/crx_update_item.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// Counts installs so a test can tell that a shared installer still works.
class CountingInstaller : public CrxInstaller {
 public:
  void Install(const base::FilePath& unpack_path,
               const std::string& public_key,
               std::unique_ptr<InstallParams> install_params,
               ProgressCallback progress_callback,
               Callback done) override {
    ++installs;
    // Answers before Install() returns, with a default result, so the test needs no run loop to
    // see the call end.
    std::move(done).Run(Result());
  }
  std::optional<base::FilePath> GetInstalledFile(
      const std::string& file) override {
    return std::nullopt;
  }
  bool Uninstall() override { return false; }

  int installs = 0;

 private:
  // Private, so an instance goes away when its last shared reference does and cannot be deleted
  // directly or placed on the stack.
  ~CountingInstaller() override = default;
};

// A minimal handler that answers at once with fixed values. The copy test needs only its identity,
// to see that both components point to the same object.
class NullActionHandler : public ActionHandler {
 public:
  void Handle(const base::FilePath& action,
              const std::string& session_id,
              Callback callback) override {
    std::move(callback).Run(true, 0, 0);
  }

 private:
  ~NullActionHandler() override = default;
};

TEST(CrxComponentTest, DefaultsAllowEverythingAndDemandPublisherProof) {
  const CrxComponent component;
  EXPECT_TRUE(component.pk_hash.empty());
  EXPECT_FALSE(component.installer);
  EXPECT_FALSE(component.action_handler);
  EXPECT_TRUE(component.app_id.empty());
  // An unset version is invalid, which differs from a valid version such as 0.
  EXPECT_FALSE(component.version.IsValid());
  EXPECT_TRUE(component.ap.empty());
  EXPECT_TRUE(component.brand.empty());
  EXPECT_TRUE(component.lang.empty());
  EXPECT_TRUE(component.install_data_index.empty());
  EXPECT_TRUE(component.fingerprint.empty());
  EXPECT_TRUE(component.name.empty());
  EXPECT_TRUE(component.installer_attributes.empty());
  EXPECT_TRUE(component.requires_network_encryption);
  EXPECT_EQ(component.crx_format_requirement,
            VerifierFormat::kCrx3WithPublisherProof);
  // Pins the number as well as the name, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(component.crx_format_requirement), 2);
  EXPECT_TRUE(component.updates_enabled);
  EXPECT_TRUE(component.disabled_reasons.empty());
  EXPECT_TRUE(component.install_source.empty());
  EXPECT_TRUE(component.installed_by.empty());
  EXPECT_TRUE(component.channel.empty());
  EXPECT_TRUE(component.target_version_prefix.empty());
  EXPECT_FALSE(component.rollback_allowed);
  EXPECT_TRUE(component.zel_delay.empty());
  EXPECT_FALSE(component.same_version_update_allowed);
  EXPECT_TRUE(component.allow_cached_copies);
  EXPECT_TRUE(component.allow_updates_on_metered_connection);
}

TEST(CrxComponentTest, CopySharesInstallerAndHandlerAndLeavesThemUsable) {
  auto installer = base::MakeSharedRef<CountingInstaller>();
  auto handler = base::MakeSharedRef<NullActionHandler>();
  CrxComponent first;
  first.app_id = "app";
  first.version = base::Version("1.2");
  first.installer = installer;
  first.action_handler = handler;
  first.installer_attributes["ap"] = "stable";
  // Two references exist now, the local one and the one in `first`, which shows that the component
  // keeps a reference of its own.
  EXPECT_FALSE(installer->HasOneRef());
  {
    CrxComponent copy = first;
    // Comparing the raw pointers shows that the copy shares the object and did not make a second
    // installer.
    EXPECT_EQ(copy.installer.get(), installer.get());
    EXPECT_EQ(copy.action_handler.get(), handler.get());
    EXPECT_EQ(copy.version.GetString(), "1.2");
    EXPECT_EQ(copy.installer_attributes, first.installer_attributes);
  }
  // The copy released only its own references.
  first.installer->Install(base::FilePath(), "", nullptr,
                           CrxInstaller::ProgressCallback(),
                           base::BindOnce([](const CrxInstaller::Result&) {}));
  // The count is read through the local reference, so it also shows that the component called this
  // very object.
  EXPECT_EQ(installer->installs, 1);

  // Assignment drops the old references before taking the new ones.
  auto other = base::MakeSharedRef<CountingInstaller>();
  CrxComponent second;
  // `second` starts with a different installer, so the assignment below has something to release.
  second.installer = other;
  second = first;
  // Only the local reference to `other` is left, so the assignment released the one that `second`
  // held. A leaked reference would make this fail.
  EXPECT_TRUE(other->HasOneRef());
  EXPECT_EQ(second.installer.get(), installer.get());
  // Overwriting `first` with an empty component gives up its references. `second` has its own, so
  // the installer still has two holders: `second` and the local variable.
  first = CrxComponent();
  EXPECT_EQ(second.installer.get(), installer.get());
  EXPECT_FALSE(installer->HasOneRef());
}

TEST(CrxUpdateItemTest, StartsNewWithUnknownSizesAndNoError) {
  const CrxUpdateItem item;
  EXPECT_EQ(item.state, ComponentState::kNew);
  EXPECT_TRUE(item.id.empty());
  EXPECT_FALSE(item.component.has_value());
  EXPECT_TRUE(item.last_check.is_null());
  EXPECT_FALSE(item.next_version.IsValid());
  // The sizes and the progress start at -1, so "not known yet" can be told from a real 0.
  EXPECT_EQ(item.downloaded_bytes, -1);
  EXPECT_EQ(item.total_bytes, -1);
  EXPECT_EQ(item.install_progress, -1);
  EXPECT_EQ(item.error_category, ErrorCategory::kNone);
  EXPECT_EQ(item.error_code, 0);
  EXPECT_EQ(item.extra_code1, 0);
  EXPECT_TRUE(item.custom_updatecheck_data.empty());
  EXPECT_FALSE(item.installer_result.has_value());
}

TEST(ComponentStateTest, NumbersAreFixed) {
  // Each state is paired with its number as a literal, from 0 to 10. An enumerator inserted in the
  // middle would shift the ones after it and fail here; one added at the end would not.
  const struct {
    ComponentState state;
    int value;
  } kCases[] = {
      {ComponentState::kNew, 0},           {ComponentState::kChecking, 1},
      {ComponentState::kCanUpdate, 2},     {ComponentState::kDownloading, 3},
      {ComponentState::kDecompressing, 4}, {ComponentState::kPatching, 5},
      {ComponentState::kUpdating, 6},      {ComponentState::kUpdated, 7},
      {ComponentState::kUpToDate, 8},      {ComponentState::kUpdateError, 9},
      {ComponentState::kRun, 10},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(static_cast<int>(c.state), c.value);
  }
}

TEST(CrxInstallerResultTest, AnEmptyTextMeansTheCodeSpeaks) {
  const CrxInstaller::Result ok;
  // A default result carries a default error, the value that stands for no error.
  EXPECT_EQ(ok.result, CategorizedError());
  // Built from an error alone, without a text: category, code and extra arrive unchanged and the
  // text stays empty.
  const CrxInstaller::Result failed(
      {ErrorCategory::kInstall, static_cast<int>(InstallError::GENERIC_ERROR),
       5});
  EXPECT_EQ(failed.result.category, ErrorCategory::kInstall);
  // Compared with the literal 9 and not with the enumerator, so a renumbered GENERIC_ERROR fails
  // here.
  EXPECT_EQ(failed.result.code, 9);
  EXPECT_EQ(failed.result.extra, 5);
  EXPECT_TRUE(failed.installer_text.empty());
  EXPECT_NE(ok, failed);
}

}  // namespace
}  // namespace update_client
