/*
 * Runs the work item against the real Service Control Manager and registry, so it needs the rights
 * to create services and to write under HKEY_LOCAL_MACHINE. The tests execute items, read the
 * service and the COM keys back through Config and ExpectComEntries, and in several cases roll
 * back and check again. Histogram counts show which Service Control Manager calls were made and
 * how they ended. CurrentName also notes the name for TearDown, so a test has to call it, or add
 * the name itself, after a step that may create a service under a new name.
 */
#include "brisel/installer/util/install_service_work_item.h"

#include <windows.h>

#include <objbase.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/files/temp_dir_scope.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_histogram_capture.h"
#include "base/test/wine.h"
#include "base/uuid.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/guid_string.h"
#include "base/win/registry.h"
#include "brisel/installer/util/install_service_work_item_impl.h"
#include "brisel/installer/util/test/registry_test_util.h"
#include "gtest/gtest.h"

namespace installer {
namespace {

using test::KeyExists;
using test::ReadString;
using test::RegValue;

// The path contains spaces, so the command line has to quote the program; ImagePath expects those
// quotes.
constexpr wchar_t kProgram[] =
    L"C:\\Program Files\\Brackenfold\\QuorviaUpdater\\1.2.3.4\\updater.exe";

// Built separately from the code under test, so a changed path there shows up as a failure here.
std::wstring ComKey(const wchar_t* kind, const GUID& guid) {
  return std::wstring(L"Software\\Classes\\") + kind + L"\\" +
         base::win::GuidToString(guid);
}

GUID NewGuid() {
  GUID guid;
  EXPECT_EQ(::CoCreateGuid(&guid), S_OK);
  return guid;
}

// Services of the real Service Control Manager under names of their own, and
// COM keys of fresh GUIDs; all of them are removed at the end.
class InstallServiceWorkItemTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::wstring unique =
        base::ConvertUTF8ToWide(base::GenerateRandomUuidString());
    // The first 8 characters of the UUID keep runs apart while the service name stays short.
    service_name_ = L"BriselInstallServiceTest" + unique.substr(0, 8);
    registry_path_ = L"Software\\BriselInstallServiceTest" + unique;
    // Two classes and one interface, so the loop over classes is run more than once.
    clsids_ = {NewGuid(), NewGuid()};
    iids_ = {NewGuid()};
    scm_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm_);
  }

  void TearDown() override {
    // A name may be listed twice or belong to a service that is already gone. The open or the
    // delete then fails and is ignored.
    for (const std::wstring& name : names_to_delete_) {
      SC_HANDLE service = ::OpenServiceW(scm_, name.c_str(), DELETE);
      if (service) {
        ::DeleteService(service);
        ::CloseServiceHandle(service);
      }
    }
    for (const GUID& clsid : clsids_) {
      base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE,
                               ComKey(L"CLSID", clsid).c_str(), 0);
      base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE,
                               ComKey(L"AppID", clsid).c_str(), 0);
    }
    for (const GUID& iid : iids_) {
      for (const REGSAM view : test::kBothViews) {
        base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE,
                                 ComKey(L"Interface", iid).c_str(), view);
      }
      base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE,
                               ComKey(L"TypeLib", iid).c_str(), 0);
    }
    base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE, registry_path_.c_str(),
                             KEY_WOW64_32KEY);
    ::CloseServiceHandle(scm_);
  }

  // Items from repeated calls in one test share the service name, registry path and GUIDs, so a
  // later item meets the service of an earlier one. An empty `com_switch` gives an empty COM
  // command line, which makes the item delete ServiceParameters.
  std::unique_ptr<InstallServiceWorkItem> MakeItem(
      const std::wstring& program = kProgram,
      const std::wstring& com_switch = L"com-service") {
    base::CommandLine service_command_line{base::FilePath(program)};
    service_command_line.AppendSwitch("system");
    service_command_line.AppendSwitch("windows-service");
    base::CommandLine com_command_line;
    if (!com_switch.empty())
      com_command_line.AppendSwitch(base::ConvertWideToUTF8(com_switch));
    return std::make_unique<InstallServiceWorkItem>(
        service_name_, L"Quorvia Updater Service", L"Keeps things current",
        SERVICE_AUTO_START, service_command_line, com_command_line,
        registry_path_, clsids_, iids_);
  }

  // Reads the name in use and remembers it for TearDown. After a rename the service no longer has
  // service_name_, so only this list leads to it.
  std::wstring CurrentName() {
    const std::wstring name =
        GetCurrentServiceName(service_name_, registry_path_);
    names_to_delete_.push_back(name);
    return name;
  }

  // The service's configuration, or none when it cannot be opened.
  std::optional<ServiceConfig> Config(const std::wstring& name) {
    SC_HANDLE service =
        ::OpenServiceW(scm_, name.c_str(), SERVICE_QUERY_CONFIG);
    if (!service)
      return std::nullopt;
    // The texts in the result point into the buffer, so they are copied into the ServiceConfig
    // before it is freed. The dependencies are not copied and stay empty in what the tests see.
    std::vector<BYTE> buffer(8192);
    auto* query = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    DWORD needed = 0;
    const bool ok = ::QueryServiceConfigW(service, query, 8192, &needed);
    ::CloseServiceHandle(service);
    if (!ok)
      return std::nullopt;
    ServiceConfig config;
    config.type = query->dwServiceType;
    config.start_type = query->dwStartType;
    config.error_control = query->dwErrorControl;
    config.image_path = query->lpBinaryPathName;
    config.display_name = query->lpDisplayName;
    return config;
  }

  // The switches stand in the order in which MakeItem appends them. For kProgram the result is the
  // quoted path followed by --system and --windows-service.
  std::wstring ImagePath(const std::wstring& program) {
    return L"\"" + program + L"\" --system --windows-service";
  }

  void ExpectComEntries(const std::wstring& service,
                        const std::wstring& parameters,
                        const std::wstring& program = kProgram) {
    for (const GUID& clsid : clsids_) {
      EXPECT_EQ(
          ReadString(HKEY_LOCAL_MACHINE, ComKey(L"CLSID", clsid), 0, L"AppID"),
          base::win::GuidToString(clsid));
      EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, ComKey(L"AppID", clsid), 0,
                           L"LocalService"),
                service);
      EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, ComKey(L"AppID", clsid), 0,
                           L"ServiceParameters"),
                parameters);
    }
    for (const GUID& iid : iids_) {
      const std::wstring iid_string = base::win::GuidToString(iid);
      // The interface entries are checked in both registry views, since clients of either bitness
      // have to find them.
      for (const REGSAM view : test::kBothViews) {
        const std::wstring key = ComKey(L"Interface", iid);
        EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, key, view, L""),
                  L"Interface " + iid_string);
        EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, key + L"\\ProxyStubClsid32",
                             view, L""),
                  L"{00020424-0000-0000-C000-000000000046}");
        // The type library ID is the interface's own GUID, which is why the same string is
        // expected here.
        EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, key + L"\\TypeLib", view, L""),
                  iid_string);
        EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, key + L"\\TypeLib", view,
                             L"Version"),
                  L"1.0");
      }
      const std::wstring typelib = ComKey(L"TypeLib", iid) + L"\\1.0";
      EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, typelib, 0, L""),
                L"TypeLib for Interface " + iid_string);
      // Both platform keys name the service program itself, so an upgrade to a new path has to
      // change them as well.
      EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, typelib + L"\\0\\win32", 0, L""),
                program);
      EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, typelib + L"\\0\\win64", 0, L""),
                program);
    }
  }

  // Checks the top key of each class, AppID, interface and type library; with that key gone, the
  // values under it are gone too.
  void ExpectNoComEntries() {
    for (const GUID& clsid : clsids_) {
      EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ComKey(L"CLSID", clsid), 0));
      EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ComKey(L"AppID", clsid), 0));
    }
    for (const GUID& iid : iids_) {
      for (const REGSAM view : test::kBothViews) {
        EXPECT_FALSE(
            KeyExists(HKEY_LOCAL_MACHINE, ComKey(L"Interface", iid), view));
      }
      EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ComKey(L"TypeLib", iid), 0));
    }
  }

  std::wstring service_name_;
  std::wstring registry_path_;
  std::vector<GUID> clsids_;
  std::vector<GUID> iids_;
  SC_HANDLE scm_ = nullptr;
  // Filled by CurrentName or directly by a test, and used up in TearDown.
  std::vector<std::wstring> names_to_delete_;
};

TEST_F(InstallServiceWorkItemTest, NewServiceAndItsComEntriesAndTheirUndo) {
  base::test::ScopedHistogramCapture histograms;
  auto item = MakeItem();
  ASSERT_TRUE(ExecuteWorkItem(item.get()));
  // No rename happened, so the lookup falls back to the base name.
  ASSERT_EQ(CurrentName(), service_name_);
  const std::optional<ServiceConfig> config = Config(service_name_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config->error_control, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(config->image_path, ImagePath(kProgram));
  // The name in use follows the display name in brackets.
  EXPECT_EQ(config->display_name,
            L"Quorvia Updater Service (" + service_name_ + L")");
  ExpectComEntries(service_name_, L"--com-service");

  EXPECT_EQ(
      histograms.GetBucketCount("Setup.Install.SCM.OpenSCManager.Result", 0),
      1);
  // The item first tries to open the service; that this fails because the service does not exist
  // is what leads to the creation.
  EXPECT_EQ(histograms.GetBucketCount("Setup.Install.SCM.OpenService.Result",
                                      ERROR_SERVICE_DOES_NOT_EXIST),
            1);
  EXPECT_EQ(
      histograms.GetBucketCount("Setup.Install.SCM.CreateService.Result", 0),
      1);
  // The description is set by a separate call after the creation, so it has a count of its own.
  EXPECT_EQ(histograms.GetBucketCount(
                "Setup.Install.SCM.ChangeServiceConfig2.Result", 0),
            1);

  RollbackWorkItem(item.get());
  // The undo deletes the service and closes its handle. With the handle still open, the service
  // would only be marked for delete and could still be opened.
  EXPECT_FALSE(Config(service_name_));
  ExpectNoComEntries();
  EXPECT_EQ(
      histograms.GetBucketCount("Setup.Install.SCM.DeleteService.Result", 0),
      1);
}

TEST_F(InstallServiceWorkItemTest, MatchingServiceIsLeftAsItIs) {
  // The item is destroyed at the end of this statement, but the service stays, since only a
  // rollback undoes it.
  ASSERT_TRUE(ExecuteWorkItem(MakeItem().get()));
  CurrentName();
  base::test::ScopedHistogramCapture histograms;
  auto again = MakeItem();
  ASSERT_TRUE(ExecuteWorkItem(again.get()));
  // The one call is the probe that passes the unchanged display name to find out whether the
  // service can still be changed.
  EXPECT_EQ(histograms.GetBucketCount(
                "Setup.Install.SCM.ChangeServiceConfig.Result", 0),
            1);
  EXPECT_EQ(histograms.GetTotalCount("Setup.Install.SCM.CreateService.Result"),
            0);
  // This item neither changed nor created a service, so its rollback leaves the service alone.
  RollbackWorkItem(again.get());
  const std::optional<ServiceConfig> config = Config(service_name_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->image_path, ImagePath(kProgram));
  // The first item's entries stay; the second only rewrote them.
  ExpectComEntries(service_name_, L"--com-service");
}

TEST_F(InstallServiceWorkItemTest, UpgradeChangesTheImagePathAndUndoRestores) {
  ASSERT_TRUE(ExecuteWorkItem(MakeItem().get()));
  CurrentName();
  const std::wstring newer =
      L"C:\\Program Files\\Brackenfold\\"
      L"QuorviaUpdater\\1.2.3.5\\updater.exe";
  auto upgrade = MakeItem(newer);
  ASSERT_TRUE(ExecuteWorkItem(upgrade.get()));
  // The new program path differs from the installed one, so the service is changed in place and
  // keeps its name.
  EXPECT_EQ(Config(service_name_)->image_path, ImagePath(newer));
  EXPECT_EQ(CurrentName(), service_name_);
  RollbackWorkItem(upgrade.get());
  // The undo writes back the configuration that was queried before the change.
  EXPECT_EQ(Config(service_name_)->image_path, ImagePath(kProgram));
}

TEST_F(InstallServiceWorkItemTest, ServiceMarkedForDeleteIsReplaced) {
  ASSERT_TRUE(ExecuteWorkItem(MakeItem().get()));
  CurrentName();
  // Deleted while a handle stays open: marked for delete, its name taken.
  SC_HANDLE held = ::OpenServiceW(scm_, service_name_.c_str(),
                                  DELETE | SERVICE_QUERY_CONFIG);
  // This handle has to stay open until the rollback; closing it now would let the service
  // disappear and free its name.
  ASSERT_TRUE(held);
  ASSERT_TRUE(::DeleteService(held));

  const std::wstring newer =
      L"C:\\Program Files\\Brackenfold\\"
      L"QuorviaUpdater\\1.2.3.5\\updater.exe";
  base::test::ScopedHistogramCapture histograms;
  auto item = MakeItem(newer);
  // The open still succeeds for a service marked for delete, but the configuration change is
  // refused. The item then stores a unique name and creates a second service under it.
  ASSERT_TRUE(ExecuteWorkItem(item.get()));
  const std::wstring unique = CurrentName();
  ASSERT_NE(unique, service_name_);
  ASSERT_TRUE(unique.starts_with(service_name_));
  // The suffix is the time in lowercase hex, so no other character may follow the base name.
  EXPECT_EQ(unique.find_first_not_of(L"0123456789abcdef", service_name_.size()),
            std::wstring::npos)
      << unique;
  const std::optional<ServiceConfig> config = Config(unique);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->image_path, ImagePath(newer));
  // The display name was built after the new name was stored, so it shows the unique name.
  EXPECT_EQ(config->display_name, L"Quorvia Updater Service (" + unique + L")");
  ExpectComEntries(unique, L"--com-service", newer);
  // The item deletes the old service too, finds it already marked, and treats that as success. Its
  // undo therefore recreates the service instead of pointing back to the old name.
  EXPECT_EQ(histograms.GetBucketCount("Setup.Install.SCM.DeleteService.Result",
                                      ERROR_SERVICE_MARKED_FOR_DELETE),
            1);

  // The old service is gone once its last handle closes, so the undo
  // recreates its configuration under a fresh name.
  ::CloseServiceHandle(held);
  RollbackWorkItem(item.get());
  const std::wstring restored = CurrentName();
  // The undo takes a new time stamp, so the recreated service has neither the replacement's name
  // nor the base name.
  EXPECT_NE(restored, unique);
  EXPECT_NE(restored, service_name_);
  const std::optional<ServiceConfig> restored_config = Config(restored);
  ASSERT_TRUE(restored_config);
  // The old program path shows that the saved configuration was used, not the one of the item
  // being undone.
  EXPECT_EQ(restored_config->image_path, ImagePath(kProgram));
}

TEST_F(InstallServiceWorkItemTest, EmptyComServiceLineDeletesTheParameters) {
  // Puts a value in place beforehand, as an earlier install might have left it. The bytes are a
  // UTF-16 "x" and its NUL.
  for (const GUID& clsid : clsids_) {
    test::WriteRegValue(HKEY_LOCAL_MACHINE, ComKey(L"AppID", clsid), 0,
                        L"ServiceParameters", RegValue{REG_SZ, {'x', 0, 0, 0}});
  }
  auto item = MakeItem(kProgram, L"");
  ASSERT_TRUE(ExecuteWorkItem(item.get()));
  CurrentName();
  // The item was given no COM switches, so the old value must be gone and not merely empty.
  ExpectComEntries(service_name_, L"<none>");
  RollbackWorkItem(item.get());
  for (const GUID& clsid : clsids_) {
    // Deleting a value has to be undone as well: the rollback brings back the text that was there
    // before.
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, ComKey(L"AppID", clsid), 0,
                         L"ServiceParameters"),
              L"x");
  }
}

TEST_F(InstallServiceWorkItemTest, DeleteInstalledService) {
  ASSERT_TRUE(ExecuteWorkItem(MakeItem().get()));
  CurrentName();
  // Creates the value that holds the name, so that the delete has it to remove along with the
  // service. The size of 2 is in bytes and covers just the NUL.
  ASSERT_TRUE(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, registry_path_.c_str(),
                                service_name_.c_str(), REG_SZ, L"",
                                2) == ERROR_SUCCESS);
  EXPECT_TRUE(
      DeleteInstalledService(service_name_, registry_path_, clsids_, iids_));
  EXPECT_FALSE(Config(service_name_));
  ExpectNoComEntries();

  // Without a service the COM keys still go, and the result says so.
  ASSERT_TRUE(ExecuteWorkItem(MakeItem().get()));
  // The only handle to the service is opened and closed here, so the service is really gone before
  // the next call and not just marked for delete.
  SC_HANDLE service = ::OpenServiceW(scm_, service_name_.c_str(), DELETE);
  ASSERT_TRUE(service);
  ASSERT_TRUE(::DeleteService(service));
  ::CloseServiceHandle(service);
  // The COM keys are deleted before the service is opened, so they go although the call returns
  // false.
  EXPECT_FALSE(
      DeleteInstalledService(service_name_, registry_path_, clsids_, iids_));
  ExpectNoComEntries();
}

// COM starts the service named by the class's AppID, with the AppID's
// ServiceParameters, when a client activates the class: the service host's
// test service serves it.
TEST_F(InstallServiceWorkItemTest, ClientActivationStartsTheService) {
  base::FilePath test_service;
  ASSERT_TRUE(
      base::PathRegistry::Get(base::ExecutableDirectory, &test_service));
  // Beside the tests of the service host.
  test_service = test_service.DirName()
                     .DirName()
                     .Append(L"windows_services")
                     .Append(L"service_program")
                     .Append(L"service_program_test_service.exe");
  // Stops here if the program has not been built, as the activation below could not succeed
  // without it.
  ASSERT_TRUE(base::PathExists(test_service)) << test_service.value();
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath log = temp.GetPath().Append(L"service.log");

  base::CommandLine service_command_line{test_service};
  service_command_line.AppendSwitchWide("log-file", log.value());
  // The class GUID is made anew for each run, so the program has to be told which class to serve.
  service_command_line.AppendSwitchWide("com-clsid",
                                        base::win::GuidToString(clsids_[0]));
  base::CommandLine com_command_line;
  com_command_line.AppendSwitch("com-service");
  auto item = std::make_unique<InstallServiceWorkItem>(
      service_name_, L"Quorvia Updater Test Service", L"Serves a test class",
      SERVICE_DEMAND_START, service_command_line, com_command_line,
      registry_path_, clsids_, iids_);
  ASSERT_TRUE(ExecuteWorkItem(item.get()));
  names_to_delete_.push_back(service_name_);

  {
    // The block releases the object and leaves the COM apartment before the service is stopped.
    base::win::ComApartmentScope com(
        base::win::ComApartmentScope::Apartment::kMultiThreaded);
    IUnknown* object = nullptr;
    EXPECT_EQ(
        ::CoCreateInstance(clsids_[0], nullptr, CLSCTX_LOCAL_SERVER,
                           IID_IUnknown, reinterpret_cast<void**>(&object)),
        S_OK);
    if (object)
      object->Release();
  }

  // The service runs and was started as COM starts it.
  SC_HANDLE service = ::OpenServiceW(scm_, service_name_.c_str(),
                                     SERVICE_STOP | SERVICE_QUERY_STATUS);
  ASSERT_TRUE(service);
  SERVICE_STATUS status = {};
  ASSERT_TRUE(::QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ::ControlService(service, SERVICE_CONTROL_STOP, &status);
  // Stopping is asynchronous, so the state is polled up to 300 times with 100 ms between, about 30
  // seconds in all. The loop also ends if the query fails, and the check after it then reports the
  // last state seen.
  for (int i = 0; i < 300 && ::QueryServiceStatus(service, &status) &&
                  status.dwCurrentState != SERVICE_STOPPED;
       ++i) {
    ::Sleep(100);
  }
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  ::CloseServiceHandle(service);
  std::string lines;
  EXPECT_TRUE(base::ReadFileContents(log, &lines));
  // The line shows that the service's own class factory handled the activation.
  EXPECT_NE(lines.find("CreateInstance"), std::string::npos) << lines;
  // Wine starts the service without the AppID's ServiceParameters.
  if (!base::test::IsRunningUnderWine()) {
    EXPECT_NE(lines.find("Run: --com-service"), std::string::npos) << lines;
  }

  // Comes after the stop, because a running service would only be marked for delete and the check
  // that it is gone would fail.
  RollbackWorkItem(item.get());
  EXPECT_FALSE(Config(service_name_));
}

}  // namespace
}  // namespace installer
