/*
 * Registers, finds, runs, reads and deletes Windows scheduled tasks through the Task Scheduler's
 * COM interfaces. GetTaskService connects to the service and opens either the root folder or a
 * subfolder that depends on the scope; the resulting object holds both. Lookups by name enumerate
 * that folder through RegisteredTaskIterator, and running, enabling and reading a task start from
 * such a lookup. RegisterTask builds a definition step by step and hands it to
 * RegisterTaskDefinition, while ReadTaskInfo turns a registered one back into plain data. COM must
 * already be initialised on the thread that calls GetTaskService.
 */
#include "brisel/updater/win/task_scheduler.h"

#include <windows.h>

#include <oleauto.h>
#define SECURITY_WIN32
#include <security.h>
#include <shlobj.h>

#include <cstdio>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_variant.h"
#include "brisel/updater/util/system_error_text.h"
#include "brisel/updater/util/win_util.h"
#include "brisel/updater/win/logon_trigger.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

constexpr wchar_t kTaskSchedulerModule[] = L"taskschd.dll";
constexpr wchar_t kSystemAccount[] = L"NT AUTHORITY\\SYSTEM";
constexpr HRESULT kTransactionNotActive = HRESULT_FROM_WIN32(6704);
constexpr HRESULT kTransactionNotRequested = HRESULT_FROM_WIN32(6701);
constexpr HRESULT kFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kPathNotFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);

// An HRESULT in hexadecimal without a prefix, then its text.
std::string Hr(HRESULT hr) {
  // A failure such as 0x80070002 prints as 80070002; eight digits and the terminator fit in the
  // buffer.
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%lx", static_cast<unsigned long>(hr));
  return std::string(hex) + ": " +
         base::ConvertWideToUTF8(GetTextForSystemError(static_cast<DWORD>(hr)));
}

// A missing folder or task can be reported with either code, so both count.
bool IsNotFound(HRESULT hr) {
  return hr == kFileNotFound || hr == kPathNotFound;
}

// The result owns the string, so it must be kept in a variable for as long as a COM call uses its
// Get() pointer.
base::win::OwnedBstr Bstr(const std::wstring& text) {
  return base::win::AllocBstrFromWide(text);
}

// True, with `message` and the HRESULT logged, when `hr` is a failure.
bool LogIfFailed(HRESULT hr, const char* message) {
  if (SUCCEEDED(hr))
    return false;
  LOG(ERROR) << message << Hr(hr);
  return true;
}

// Puts the text `value` through `put` (a setter taking a BSTR); a failure is
// logged as "Can't put 'NAME' to VALUE. " with the HRESULT.
template <typename Put>
bool PutText(const char* name, const std::wstring& value, Put put) {
  // COM leaves an input BSTR with the caller, so this local frees it after the setter has
  // returned.
  base::win::OwnedBstr bstr = Bstr(value);
  const HRESULT hr = put(bstr.Get());
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't put '" << name << "' to " << value << ". " << Hr(hr);
    return false;
  }
  return true;
}

// An empty function means that no hook is set, and DeleteTaskOnce then calls the real service. The
// one instance is shared by all schedulers in the process.
std::function<HRESULT(const std::wstring&)>& DeleteTaskHook() {
  // Never destroyed: tests set it on the main thread only.
  static auto* hook = new std::function<HRESULT(const std::wstring&)>();
  return *hook;
}

}  // namespace

// Walks the tasks of a folder, hidden ones included.
class TaskScheduler::RegisteredTaskIterator {
 public:
  // A failed enumeration leaves tasks_ null, which Next treats as an empty folder. A folder that
  // is not found is not logged, as DeleteTask may just have removed the one that task_folder_
  // still refers to.
  explicit RegisteredTaskIterator(ITaskFolder* folder) {
    HRESULT hr = folder->GetTasks(TASK_ENUM_HIDDEN, &tasks_);
    if (FAILED(hr)) {
      if (!IsNotFound(hr))
        LOG(ERROR) << "Failed to get tasks from folder." << Hr(hr);
      tasks_.Reset();
      return;
    }
    // The count is taken once, so the walk is bounded by the number of tasks at construction.
    hr = tasks_->get_Count(&count_);
    if (FAILED(hr)) {
      LOG(ERROR) << "Failed to get the tasks count." << Hr(hr);
      tasks_.Reset();
    }
  }

  // The next task and its name; false at the end.
  bool Next(ComPtr<IRegisteredTask>* task, std::wstring* name) {
    while (tasks_ && index_ < count_) {
      // The collection is numbered from 1, so the index moves before it is used. Moving it first
      // also lets the continue statements below skip an unreadable task instead of asking for it
      // forever.
      ++index_;
      VARIANT index;
      ::VariantInit(&index);
      // A VT_I4 variant holds no resource, so it needs no VariantClear.
      index.vt = VT_I4;
      index.lVal = index_;
      ComPtr<IRegisteredTask> item;
      HRESULT hr = tasks_->get_Item(index, &item);
      if (FAILED(hr)) {
        LOG(ERROR) << "Failed to get task at index: " << index_ << ". "
                   << Hr(hr);
        continue;
      }
      base::win::OwnedBstr item_name;
      BSTR raw_name = nullptr;
      hr = item->get_Name(&raw_name);
      // Ownership is taken before the result is checked, so no path leaks the string. raw_name
      // stays usable below because item_name lives until the end of this pass.
      item_name.Reset(raw_name);
      if (FAILED(hr)) {
        LOG(ERROR) << "Failed to get name at index: " << index_ << ". "
                   << Hr(hr);
        continue;
      }
      *task = std::move(item);
      *name = raw_name ? std::wstring(raw_name) : std::wstring();
      return true;
    }
    return false;
  }

 private:
  ComPtr<IRegisteredTaskCollection> tasks_;
  LONG count_ = 0;
  LONG index_ = 0;
};

TaskScheduler::TaskScheduler(UpdaterScope scope, bool use_subfolders)
    : scope_(scope), use_subfolders_(use_subfolders) {}

// The folder is released before the service it was obtained from, whatever the order in which the
// members are declared.
TaskScheduler::~TaskScheduler() {
  task_folder_.Reset();
  task_service_.Reset();
}

std::wstring GetCurrentUserName() {
  std::wstring name(256, L'\0');
  ULONG size = static_cast<ULONG>(name.size());
  if (!::GetUserNameExW(NameSamCompatible, name.data(), &size)) {
    if (::GetLastError() != ERROR_MORE_DATA) {
      PLOG(ERROR) << "GetUserNameEx failed.";
      return std::wstring();
    }
    // On ERROR_MORE_DATA the size is the room needed, terminator included; after success it is the
    // length without the terminator. This resize makes room for the second call, and the last one
    // trims the padding.
    name.resize(size);
    if (!::GetUserNameExW(NameSamCompatible, name.data(), &size)) {
      PLOG(ERROR) << "GetUserNameEx failed.";
      return std::wstring();
    }
  }
  name.resize(size);
  return name;
}

// Returns null when the service cannot be created or connected, or when the user's name cannot be
// read. A folder that cannot be opened still gives an object, with a null task_folder_; methods
// such as RegisterTask and DeleteTask test for that and return false.
base::SharedRef<TaskScheduler> GetTaskService(UpdaterScope scope,
                                              bool use_subfolders) {
  base::SharedRef<TaskScheduler> scheduler(
      new TaskScheduler(scope, use_subfolders));
  ComPtr<ITaskService> service;
  HRESULT hr = ::CoCreateInstance(CLSID_TaskScheduler, nullptr,
                                  CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&service));
  if (FAILED(hr)) {
    LOG(ERROR) << "CreateInstance failed for CLSID_TaskScheduler. " << Hr(hr);
  } else if (GetCurrentUserName().empty()) {
    service.Reset();
  } else {
    VARIANT empty;
    ::VariantInit(&empty);
    // Four empty variants mean the local computer and the current user's token.
    hr = service->Connect(empty, empty, empty, empty);
    if (FAILED(hr)) {
      LOG(ERROR) << "Failed to connect to task service. " << Hr(hr);
      service.Reset();
    }
  }
  if (service) {
    // The Task Scheduler's objects must outlive any unloading of COM DLLs.
    HMODULE module = nullptr;
    // Pinning keeps the module loaded until the process ends. A failure is logged and does not
    // stop the setup.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN,
                              kTaskSchedulerModule, &module)) {
      LOG(ERROR) << "Failed to pin '" << kTaskSchedulerModule << "'.";
    }
    scheduler->task_service_ = service;
    ComPtr<ITaskFolder> root;
    base::win::OwnedBstr root_path = Bstr(L"\\");
    hr = service->GetFolder(root_path.Get(), &root);
    if (FAILED(hr)) {
      LOG(ERROR) << "Can't get task service folder. " << Hr(hr);
    } else if (!use_subfolders) {
      scheduler->task_folder_ = root;
    } else {
      const std::wstring path = scheduler->GetTaskFolderPath();
      base::win::OwnedBstr folder_path = Bstr(path);
      ComPtr<ITaskFolder> folder;
      hr = root->GetFolder(folder_path.Get(), &folder);
      // Only a missing folder leads to creation; another error, such as denied access, leaves the
      // folder null.
      if (IsNotFound(hr)) {
        VARIANT no_sddl;
        ::VariantInit(&no_sddl);
        // The path has two levels below the root, and this one call creates both. The empty
        // variant leaves the default security descriptor in place.
        hr = root->CreateFolder(folder_path.Get(), no_sddl, &folder);
        if (FAILED(hr)) {
          LOG(ERROR) << "Failed to create the folder: " << path
                     << ", error: " << Hr(hr);
          folder.Reset();
        }
      } else if (FAILED(hr)) {
        LOG(ERROR) << "Failed to get the folder." << Hr(hr);
        folder.Reset();
      }
      scheduler->task_folder_ = folder;
    }
    if (!scheduler->task_folder_)
      VLOG(2) << "Can't get the task scheduler folder.";
    return scheduler;
  }
  VLOG(2) << "Can't get the task service.";
  return nullptr;
}

// Empty without subfolders, when tasks live in the root folder. Otherwise the folder lies inside
// the scope folder, which keeps system and user tasks apart.
std::wstring TaskScheduler::GetTaskFolderPath() {
  if (!use_subfolders_)
    return std::wstring();
  return ScopeFolderPath() + L"\\QuorviaUpdater";
}

std::wstring TaskScheduler::ScopeFolderPath() const {
  return std::wstring(L"\\Brackenfold") +
         (scope_ == UpdaterScope::kSystem ? L"System" : L"User");
}

// Walks the folder and compares names without regard to case. On a match the caller receives its
// own reference through Detach; task may be null when only existence matters. Without a match,
// *task is not written.
bool TaskScheduler::FindRegisteredTask(const std::wstring& name,
                                       IRegisteredTask** task) {
  if (!task_folder_)
    return false;
  RegisteredTaskIterator iterator(task_folder_.Get());
  ComPtr<IRegisteredTask> item;
  std::wstring item_name;
  while (iterator.Next(&item, &item_name)) {
    if (::_wcsicmp(item_name.c_str(), name.c_str()) == 0) {
      if (task)
        *task = item.Detach();
      return true;
    }
  }
  return false;
}

bool TaskScheduler::TaskExists(const std::wstring& name) {
  return FindRegisteredTask(name);
}

// Looks only 24 hours ahead: a task whose next run is later gives false, just as a missing task
// does. The run times are in local time, so the end of the window is converted to local time and
// the answer back to UTC.
bool TaskScheduler::GetNextRunTime(const std::wstring& name, base::Time* next) {
  ComPtr<IRegisteredTask> task;
  if (!FindRegisteredTask(name, &task))
    return false;
  SYSTEMTIME start;
  ::GetLocalTime(&start);
  const FILETIME end_utc = (base::Time::Now() + base::Days(1)).ToFileTime();
  FILETIME end_local;
  SYSTEMTIME end;
  if (!::FileTimeToLocalFileTime(&end_utc, &end_local) ||
      !::FileTimeToSystemTime(&end_local, &end)) {
    PLOG(ERROR) << "Failed to convert file time to UTC local system.";
    return false;
  }
  DWORD count = 1;
  // The service allocates this array and the caller must free it; CoTaskMemFree accepts null, so
  // the call below needs no check.
  SYSTEMTIME* run_times = nullptr;
  const HRESULT hr = task->GetRunTimes(&start, &end, &count, &run_times);
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to GetRunTimes, " << Hr(hr);
    return false;
  }
  // GetRunTimes returns S_FALSE when it finds fewer times than requested. That is a success code,
  // so the test is for S_OK and not for SUCCEEDED.
  const bool found = hr == S_OK && count == 1 && run_times;
  if (found) {
    FILETIME local;
    FILETIME utc;
    if (::SystemTimeToFileTime(&run_times[0], &local) &&
        ::LocalFileTimeToFileTime(&local, &utc)) {
      *next = base::Time::FromFileTime(utc);
    }
  }
  ::CoTaskMemFree(run_times);
  return found;
}

// Makes one attempt, through the test hook when it is set. The real call needs a non-null
// task_folder_, which DeleteTask checks first.
HRESULT TaskScheduler::DeleteTaskOnce(const std::wstring& name) {
  if (DeleteTaskHook())
    return DeleteTaskHook()(name);
  base::win::OwnedBstr path = Bstr(name);
  return task_folder_->DeleteTask(path.Get(), 0);
}

// Deleting a task that does not exist succeeds. After the attempts, folders left empty are removed
// and a last lookup decides the result, so a deletion that reported success while the task is
// still listed gives false.
bool TaskScheduler::DeleteTask(const std::wstring& name) {
  if (!task_folder_)
    return false;
  VLOG(1) << "Delete Task '" << name << "'.";
  HRESULT hr = DeleteTaskOnce(name);
  if (SUCCEEDED(hr)) {
    VLOG(1) << "Task deleted.";
  } else {
    // Only these two transaction errors are retried, at most twice, which makes three attempts in
    // all. The 100 ms pause after a retry comes before the conditions are checked again, and a
    // task that has vanished meanwhile ends the loop.
    for (int retries = 0;
         (hr == kTransactionNotActive || hr == kTransactionNotRequested) &&
         retries < 2 && TaskExists(name);
         ++retries) {
      LOG(WARNING) << "Retrying delete task because transaction not active, "
                   << Hr(hr) << ".";
      hr = DeleteTaskOnce(name);
      base::PlatformThread::Sleep(base::Milliseconds(100));
    }
    // An error is forgiven when the task is gone anyway.
    if (TaskExists(name) && hr != kFileNotFound && FAILED(hr)) {
      LOG(ERROR) << "Can't delete task. " << Hr(hr);
      return false;
    }
  }
  // The inner folder goes first, because DeleteFolderIfEmpty keeps a folder that still has
  // subfolders. The scope folder is tried only once the inner one is gone, and it stays if it
  // holds anything else.
  if (use_subfolders_ && DeleteFolderIfEmpty(GetTaskFolderPath()))
    DeleteFolderIfEmpty(ScopeFolderPath());
  return !task_folder_ || !TaskExists(name);
}

// True means that the folder is no longer there, including when it was already missing. False
// means that it still holds something or that a call failed.
bool TaskScheduler::DeleteFolderIfEmpty(const std::wstring& path) {
  ComPtr<ITaskFolder> root;
  base::win::OwnedBstr root_path = Bstr(L"\\");
  HRESULT hr = task_service_->GetFolder(root_path.Get(), &root);
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed get root folder. " << Hr(hr);
    return false;
  }
  base::win::OwnedBstr folder_path = Bstr(path);
  ComPtr<ITaskFolder> folder;
  hr = root->GetFolder(folder_path.Get(), &folder);
  if (IsNotFound(hr))
    return true;
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to get sub-folder. " << Hr(hr);
    return false;
  }
  ComPtr<ITaskFolderCollection> subfolders;
  LONG subfolder_count = 0;
  hr = folder->GetFolders(0, &subfolders);
  if (SUCCEEDED(hr))
    hr = subfolders->get_Count(&subfolder_count);
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to enumerate sub-folders. " << Hr(hr);
    return false;
  }
  if (subfolder_count != 0)
    return false;
  ComPtr<IRegisteredTaskCollection> tasks;
  LONG task_count = 0;
  // Hidden tasks must be counted too, or a folder holding only those would look empty.
  hr = folder->GetTasks(TASK_ENUM_HIDDEN, &tasks);
  if (SUCCEEDED(hr))
    hr = tasks->get_Count(&task_count);
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to enumerate tasks. " << Hr(hr);
    return false;
  }
  if (task_count != 0)
    return false;
  hr = root->DeleteFolder(folder_path.Get(), 0);
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to delete the sub folder: " << path
               << ", error: " << Hr(hr);
    return false;
  }
  return true;
}

bool TaskScheduler::SetTaskEnabled(const std::wstring& name, bool enabled) {
  ComPtr<IRegisteredTask> task;
  if (!FindRegisteredTask(name, &task)) {
    LOG(ERROR) << "Failed to find the task " << name << " to enable/disable";
    return false;
  }
  // VARIANT_TRUE is -1 and not 1, so the bool is mapped explicitly.
  const HRESULT hr = task->put_Enabled(enabled ? VARIANT_TRUE : VARIANT_FALSE);
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to set enabled status of task named " << name << ". "
               << Hr(hr);
    return false;
  }
  return true;
}

// A missing task and a failed query both read as disabled.
bool TaskScheduler::IsTaskEnabled(const std::wstring& name) {
  ComPtr<IRegisteredTask> task;
  if (!FindRegisteredTask(name, &task))
    return false;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  const HRESULT hr = task->get_Enabled(&enabled);
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to get enabled status for task named " << name << ". "
               << Hr(hr);
    return false;
  }
  return enabled == VARIANT_TRUE;
}

// Counts the task's running instances. False also covers a missing task and a failed query, so it
// does not prove that nothing runs.
bool TaskScheduler::IsTaskRunning(const std::wstring& name) {
  ComPtr<IRegisteredTask> task;
  if (!FindRegisteredTask(name, &task))
    return false;
  ComPtr<IRunningTaskCollection> instances;
  HRESULT hr = task->GetInstances(0, &instances);
  if (FAILED(hr)) {
    LOG(ERROR) << "IRegisteredTask.GetInstances failed. " << Hr(hr);
    return false;
  }
  LONG count = 0;
  hr = instances->get_Count(&count);
  if (FAILED(hr)) {
    LOG(ERROR) << "IRunningTaskCollection.get_Count failed. " << Hr(hr);
    return false;
  }
  return count > 0;
}

// Appends to names without clearing it. The result is false only without a folder; a folder that
// cannot be enumerated adds no names and still gives true.
bool TaskScheduler::ListTaskNames(std::vector<std::wstring>* names) {
  if (!task_folder_)
    return false;
  RegisteredTaskIterator iterator(task_folder_.Get());
  ComPtr<IRegisteredTask> task;
  std::wstring name;
  while (iterator.Next(&task, &name))
    names->push_back(name);
  return true;
}

// Returns the first match in enumeration order, or an empty string. Unlike the lookup in
// FindRegisteredTask, the comparison is case-sensitive. An empty prefix would match every name,
// hence the CHECK.
std::wstring TaskScheduler::FindTaskByPrefix(const std::wstring& prefix) {
  CHECK(!prefix.empty());
  std::vector<std::wstring> names;
  if (!ListTaskNames(&names))
    return std::wstring();
  for (const std::wstring& name : names) {
    if (name.starts_with(prefix))
      return name;
  }
  return std::wstring();
}

// Collects the names before the first call, so the visitor may delete or register tasks without
// disturbing the walk. An empty prefix visits every task.
void TaskScheduler::VisitTasksWithPrefix(
    const std::wstring& prefix,
    const std::function<void(const std::wstring&)>& visitor) {
  std::vector<std::wstring> names;
  if (!ListTaskNames(&names))
    return;
  for (const std::wstring& name : names) {
    if (name.starts_with(prefix))
      visitor(name);
  }
}

// Asks the service itself by path, so the answer does not depend on task_folder_. A missing folder
// is logged as an error as well.
bool TaskScheduler::FolderExists(const std::wstring& folder) {
  if (!task_service_)
    return false;
  base::win::OwnedBstr path = Bstr(folder);
  ComPtr<ITaskFolder> found;
  const HRESULT hr = task_service_->GetFolder(path.Get(), &found);
  if (FAILED(hr)) {
    LOG(ERROR) << "task_service_->GetFolder failed: " << folder << ": "
               << Hr(hr);
    return false;
  }
  return true;
}

bool TaskScheduler::RunTaskNow(const std::wstring& name) {
  ComPtr<IRegisteredTask> task;
  if (!FindRegisteredTask(name, &task)) {
    LOG(ERROR) << "GetTask failed.";
    return false;
  }
  // An instance already running counts as success, and no second one is started. If the query
  // fails, IsTaskRunning gives false and the start goes ahead.
  if (IsTaskRunning(name))
    return true;
  VARIANT no_parameters;
  ::VariantInit(&no_parameters);
  ComPtr<IRunningTask> running;
  // Run only starts the task and does not wait for its action to finish.
  const HRESULT hr = task->Run(no_parameters, &running);
  if (FAILED(hr)) {
    LOG(ERROR) << "IRegisteredTask.Run failed. " << Hr(hr);
    return false;
  }
  return true;
}

namespace {

// Adds an allow entry for the current user (all task rights) to the
// security descriptor of a folder or registered task.
template <typename Object>
void GrantCurrentUserAccess(Object* object) {
  // Failures below are logged and not returned, so a registration stands even when the access
  // could not be granted.
  constexpr SECURITY_INFORMATION kAllInformation =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
      DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
  BSTR raw_sddl = nullptr;
  HRESULT hr = object->GetSecurityDescriptor(kAllInformation, &raw_sddl);
  base::win::OwnedBstr sddl(raw_sddl);
  if (FAILED(hr)) {
    LOG(ERROR) << "GetSecurityDescriptor failed: " << Hr(hr);
    return;
  }
  const std::optional<std::wstring> new_sddl = AddUserAceToSddl(
      raw_sddl ? std::wstring(raw_sddl) : std::wstring(), 0x1F01FF, 0);
  if (!new_sddl)
    return;
  base::win::OwnedBstr new_sddl_bstr = Bstr(*new_sddl);
  hr = object->SetSecurityDescriptor(new_sddl_bstr.Get(), 0);
  if (FAILED(hr)) {
    LOG(ERROR) << "SetSecurityDescriptor failed: " << *new_sddl << ": "
               << Hr(hr);
  }
}

}  // namespace

// Submits a finished definition, replacing a task of the same name. The caller must have checked
// task_folder_ and given the definition's principal the same account. command_line is used only
// for the log.
bool TaskScheduler::RegisterTaskDefinition(
    ITaskDefinition* definition,
    const std::wstring& name,
    const base::CommandLine& command_line,
    const std::wstring& account,
    bool is_system) {
  base::win::OwnedBstr task_name = Bstr(name);
  base::win::OwnedVariant user =
      base::win::OwnedVariant::FromString(account.c_str());
  VARIANT empty;
  ::VariantInit(&empty);
  ComPtr<IRegisteredTask> registered;
  // The logon type must suit the account: SYSTEM runs as a service account without a password,
  // while a user's task runs only within that user's interactive logon.
  const HRESULT hr = task_folder_->RegisterTaskDefinition(
      task_name.Get(), definition, TASK_CREATE_OR_UPDATE, user.Get(), empty,
      is_system ? TASK_LOGON_SERVICE_ACCOUNT : TASK_LOGON_INTERACTIVE_TOKEN,
      empty, &registered);
  if (FAILED(hr)) {
    BSTR raw_xml = nullptr;
    definition->get_XmlText(&raw_xml);
    base::win::OwnedBstr xml(raw_xml);
    LOG(ERROR) << "RegisterTaskDefinition failed: " << Hr(hr)
               << ", Task XML: " << (raw_xml ? raw_xml : L"");
    return false;
  }
  // Objects created by an elevated process may be closed to the same user's ordinary processes, so
  // the user is added to the descriptors of both the folder and the task.
  if (!is_system && ::IsUserAnAdmin()) {
    GrantCurrentUserAccess(task_folder_.Get());
    if (registered)
      GrantCurrentUserAccess(registered.Get());
  }
  VLOG(1) << "RegisterTaskDefinition"
          << ":" << name << ": " << command_line.ToString();
  return true;
}

// Fills in a new definition in the order principal, registration information, settings, triggers
// and action, and only then submits it. Nothing is registered before RegisterTaskDefinition, so a
// failure in an earlier step leaves an existing task of that name unchanged.
bool TaskScheduler::RegisterTask(const std::wstring& name,
                                 const std::wstring& description,
                                 const base::CommandLine& command_line,
                                 uint32_t trigger_types,
                                 bool hidden) {
  if (!task_folder_)
    return false;
  const bool is_system = scope_ == UpdaterScope::kSystem;
  // Each failing step logs its message with the HRESULT and ends the
  // registration.
  HRESULT hr = S_OK;
  // Reads hr by reference, so each COM call must store its result there before this is called.
  auto failed = [&hr](const char* message) {
    if (SUCCEEDED(hr))
      return false;
    LOG(ERROR) << message << Hr(hr);
    return true;
  };

  ComPtr<ITaskDefinition> definition;
  hr = task_service_->NewTask(0, &definition);
  if (failed("Can't create new task. "))
    return false;

  const std::wstring account =
      is_system ? std::wstring(kSystemAccount) : GetCurrentUserName();
  if (account.empty())
    return false;
  base::win::OwnedBstr account_bstr = Bstr(account);

  ComPtr<IPrincipal> principal;
  hr = definition->get_Principal(&principal);
  if (failed("Can't get principal. "))
    return false;
  hr = principal->put_UserId(account_bstr.Get());
  if (failed("Can't put user id. "))
    return false;
  // The system task gets the highest privileges, whereas a user task runs with the user's
  // ordinary, unelevated rights.
  hr = principal->put_RunLevel(is_system ? TASK_RUNLEVEL_HIGHEST
                                         : TASK_RUNLEVEL_LUA);
  if (failed("Can't put run level. "))
    return false;
  if (!is_system) {
    hr = principal->put_LogonType(TASK_LOGON_INTERACTIVE_TOKEN);
    if (failed("Can't put logon type. "))
      return false;
  }

  ComPtr<IRegistrationInfo> registration_info;
  hr = definition->get_RegistrationInfo(&registration_info);
  if (failed("Can't get registration info. "))
    return false;
  hr = registration_info->put_Author(account_bstr.Get());
  if (failed("Can't set registration info author. "))
    return false;
  base::win::OwnedBstr description_bstr = Bstr(description);
  hr = registration_info->put_Description(description_bstr.Get());
  if (failed("Can't set description. "))
    return false;

  ComPtr<ITaskSettings> settings;
  hr = definition->get_Settings(&settings);
  if (failed("Can't get task settings. "))
    return false;
  if (!PutTaskSettings(settings.Get(), trigger_types, hidden))
    return false;

  ComPtr<ITriggerCollection> triggers;
  hr = definition->get_Triggers(&triggers);
  if (failed("Can't get trigger collection. "))
    return false;
  // Each set bit adds its own trigger, so one task can start at logon and also run hourly. Bits
  // outside these four are ignored.
  for (const uint32_t bit :
       {kTriggerAtLogon, kTriggerAtRegistration, kTriggerDailyEveryHour,
        kTriggerDailyEveryFiveHours}) {
    if (!(trigger_types & bit))
      continue;
    const TASK_TRIGGER_TYPE2 type = bit == kTriggerAtLogon ? TASK_TRIGGER_LOGON
                                    : bit == kTriggerAtRegistration
                                        ? TASK_TRIGGER_REGISTRATION
                                        : TASK_TRIGGER_DAILY;
    ComPtr<ITrigger> trigger;
    hr = triggers->Create(type, &trigger);
    if (FAILED(hr)) {
      LOG(ERROR) << "Can't create trigger of type " << type << ". " << Hr(hr);
      return false;
    }
    if (type == TASK_TRIGGER_LOGON) {
      // A logon trigger without a user id fires for any user. The system task keeps that, while a
      // user task is tied to its own account.
      if (!is_system) {
        ComPtr<ILogonTrigger> logon;
        hr = trigger.As(&logon);
        if (failed("Can't query trigger for 'ILogonTrigger'. "))
          return false;
        hr = logon->put_UserId(account_bstr.Get());
        if (failed("Can't put 'UserId'. "))
          return false;
      }
      continue;
    }
    if (type == TASK_TRIGGER_REGISTRATION)
      continue;
    ComPtr<IDailyTrigger> daily;
    hr = trigger.As(&daily);
    if (failed("Can't query trigger for 'IDailyTrigger'. "))
      return false;
    // The trigger starts once a day and then repeats at the interval for P1D, a full day, so the
    // runs go on around the clock. With PT1H and a registration at 10:00, the starts are 10:05,
    // 11:05, 12:05 and so on.
    hr = daily->put_DaysInterval(1);
    if (failed("Can't put 'DaysInterval' to 1, "))
      return false;
    ComPtr<IRepetitionPattern> repetition;
    hr = trigger->get_Repetition(&repetition);
    if (failed("Can't get 'Repetition'. "))
      return false;
    // These are ISO 8601 durations. TriggerTypeForInterval maps the same two texts back, so a new
    // interval has to be added in both places.
    const wchar_t* interval = bit == kTriggerDailyEveryHour ? L"PT1H" : L"PT5H";
    if (!PutText("Interval", interval,
                 [&](BSTR text) { return repetition->put_Interval(text); }))
      return false;
    base::win::OwnedBstr duration = Bstr(L"P1D");
    hr = repetition->put_Duration(duration.Get());
    if (failed("Can't put 'Duration' to P1D. "))
      return false;
    // Five minutes ahead, so the first start still lies in the future when the registration
    // completes.
    const std::wstring boundary =
        FormatStartBoundary(base::Time::Now() + base::Minutes(5));
    if (!PutText("StartBoundary", boundary,
                 [&](BSTR text) { return trigger->put_StartBoundary(text); }))
      return false;
  }

  ComPtr<IActionCollection> actions;
  hr = definition->get_Actions(&actions);
  if (failed("Can't get actions collection. "))
    return false;
  ComPtr<IAction> action;
  hr = actions->Create(TASK_ACTION_EXEC, &action);
  if (failed("Can't create exec action. "))
    return false;
  ComPtr<IExecAction> exec_action;
  hr = action.As(&exec_action);
  if (failed("Can't query for exec action. "))
    return false;
  // The path is quoted because it may contain spaces; the arguments go into a field of their own,
  // without the program.
  base::win::OwnedBstr path =
      Bstr(base::QuoteArgument(command_line.GetProgram().value()));
  hr = exec_action->put_Path(path.Get());
  if (failed("Can't set path of exec action. "))
    return false;
  base::win::OwnedBstr arguments = Bstr(command_line.ArgumentsToString());
  hr = exec_action->put_Arguments(arguments.Get());
  if (failed("Can't set arguments of exec action. "))
    return false;

  return RegisterTaskDefinition(definition.Get(), name, command_line, account,
                                is_system);
}

// A start that was missed is made up when possible, and battery power neither prevents nor ends a
// run. The hidden flag is written only when asked for; otherwise the definition's default stays.
bool TaskScheduler::PutTaskSettings(ITaskSettings* settings,
                                    uint32_t trigger_types,
                                    bool hidden) {
  if (LogIfFailed(settings->put_StartWhenAvailable(VARIANT_TRUE),
                  "Can't put 'StartWhenAvailable' to true. ") ||
      LogIfFailed(settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE),
                  "Can't put 'DisallowStartIfOnBatteries' to false. ") ||
      LogIfFailed(settings->put_StopIfGoingOnBatteries(VARIANT_FALSE),
                  "Can't put 'StopIfGoingOnBatteries' to false. ")) {
    return false;
  }
  if (hidden && LogIfFailed(settings->put_Hidden(VARIANT_TRUE),
                            "Can't put 'Hidden' to true. ")) {
    return false;
  }
  // A hung instance must end before the next one is due; five minutes
  // leave the next start its slot.
  const wchar_t* const limit = trigger_types & kTriggerDailyEveryHour ? L"PT55M"
                               : trigger_types & kTriggerDailyEveryFiveHours
                                   ? L"PT4H55M"
                                   : nullptr;
  // When both periodic bits are set, the shorter hourly limit wins. 60 minutes less 5 give PT55M,
  // and 5 hours less 5 minutes give PT4H55M. Without a periodic bit, the definition's default
  // limit stays.
  if (limit && !PutText("ExecutionTimeLimit", limit, [&](BSTR text) {
        return settings->put_ExecutionTimeLimit(text);
      })) {
    return false;
  }
  ComPtr<IIdleSettings> idle_settings;
  // The && keeps idle_settings from being used when it could not be obtained. StopOnIdleEnd is
  // cleared so that a run does not end when the computer stops being idle.
  return !LogIfFailed(settings->get_IdleSettings(&idle_settings),
                      "Can't get 'IdleSettings'. ") &&
         !LogIfFailed(idle_settings->put_StopOnIdleEnd(VARIANT_FALSE),
                      "Can't put 'StopOnIdleEnd' to false. ");
}

// Collects everything in a local result and moves it to *info at the very end, so the caller's
// object is unchanged on failure. Each block logs the step that failed and then returns false on a
// failed hr.
bool TaskScheduler::ReadTaskInfo(const std::wstring& name, TaskInfo* info) {
  ComPtr<IRegisteredTask> task;
  if (!FindRegisteredTask(name, &task))
    return false;
  HRESULT hr = S_OK;
  // Logs the step that failed with the task's name and the error.
  auto failed = [&hr, &name](const char* step) {
    if (SUCCEEDED(hr))
      return false;
    LOG(ERROR) << step << name << ": " << Hr(hr);
    return true;
  };
  ComPtr<ITaskDefinition> definition;

  TaskInfo result;
  result.name = name;
  {
    hr = task->get_Definition(&definition);
    ComPtr<IRegistrationInfo> registration_info;
    BSTR raw = nullptr;
    // Each nested step runs only if the one before it succeeded, so a null interface is not used,
    // and hr still holds the first failure after the block.
    if (!failed("Failed to get definition for task, ")) {
      hr = definition->get_RegistrationInfo(&registration_info);
      if (!failed("Failed to get registration info, ")) {
        hr = registration_info->get_Description(&raw);
        failed("Failed to get description, ");
      }
    }
    base::win::OwnedBstr description(raw);
    if (FAILED(hr)) {
      LOG(ERROR) << "Failed to get description for task '" << name << "'. "
                 << Hr(hr);
      return false;
    }
    result.description = raw ? raw : L"";
  }

  {
    ComPtr<IActionCollection> actions;
    LONG count = 0;
    // Taking the address of the ComPtr releases the definition held from the previous block.
    hr = task->get_Definition(&definition);
    if (!failed("Failed to get definition of task, ")) {
      hr = definition->get_Actions(&actions);
      if (!failed("Failed to get action collection, ")) {
        hr = actions->get_Count(&count);
        failed("Failed to get number of actions, ");
      }
    }
    // Items are numbered from 1, so count itself is included. A break leaves the failure in hr,
    // which becomes a false return after the loop.
    for (LONG index = 1; SUCCEEDED(hr) && index <= count; ++index) {
      ComPtr<IAction> action;
      hr = actions->get_Item(index, &action);
      if (failed("Failed to get action at index "))
        break;
      TASK_ACTION_TYPE type = TASK_ACTION_EXEC;
      hr = action->get_Type(&type);
      if (failed("Failed to get the type of action at index "))
        break;
      // Other kinds of action have no program path. They are left out of the result and are not an
      // error.
      if (type != TASK_ACTION_EXEC)
        continue;
      ComPtr<IExecAction> exec_action;
      hr = action.As(&exec_action);
      if (failed("Failed to query from action, "))
        break;
      BSTR path = nullptr;
      BSTR working_dir = nullptr;
      BSTR arguments = nullptr;
      hr = exec_action->get_Path(&path);
      // Each string gets its holder before the result is checked, so a break does not leak it.
      base::win::OwnedBstr path_holder(path);
      if (failed("Failed to get path from action, "))
        break;
      hr = exec_action->get_WorkingDirectory(&working_dir);
      base::win::OwnedBstr working_dir_holder(working_dir);
      if (failed("Failed to get working directory for action, "))
        break;
      hr = exec_action->get_Arguments(&arguments);
      base::win::OwnedBstr arguments_holder(arguments);
      if (failed("Failed to get arguments from action of task, "))
        break;
      result.exec_actions.push_back({path ? path : L"",
                                     working_dir ? working_dir : L"",
                                     arguments ? arguments : L""});
    }
    if (FAILED(hr)) {
      LOG(ERROR) << "Failed to get actions for task '" << name << "'";
      return false;
    }
  }

  {
    ComPtr<IPrincipal> principal;
    TASK_LOGON_TYPE logon_type = TASK_LOGON_NONE;
    hr = task->get_Definition(&definition);
    if (!failed("Failed to get definition, ")) {
      hr = definition->get_Principal(&principal);
      if (!failed("Failed to get principal info, ")) {
        hr = principal->get_LogonType(&logon_type);
        failed("Failed to get logon type info, ");
      }
    }
    if (FAILED(hr)) {
      LOG(ERROR) << "Failed to get logon type for task '" << name << "'. "
                 << Hr(hr);
      return false;
    }
    result.logon_type = LogonTypeFromTaskLogonType(logon_type);
  }

  {
    ComPtr<IPrincipal> principal;
    BSTR raw = nullptr;
    hr = task->get_Definition(&definition);
    if (!failed("Failed to get definition: ")) {
      hr = definition->get_Principal(&principal);
      if (!failed("Failed to get principal: ")) {
        hr = principal->get_UserId(&raw);
        failed("Failed to get UserId: ");
      }
    }
    base::win::OwnedBstr user_id(raw);
    if (FAILED(hr)) {
      LOG(ERROR) << "Failed to get UserId for task '" << name << "'. "
                 << Hr(hr);
      return false;
    }
    result.user_id = raw ? raw : L"";
  }

  {
    ComPtr<ITriggerCollection> triggers;
    LONG count = 0;
    hr = task->get_Definition(&definition);
    if (!failed("Failed to get definition: ")) {
      hr = definition->get_Triggers(&triggers);
      if (!failed("Failed to get trigger collection: ")) {
        hr = triggers->get_Count(&count);
        failed("Failed to get trigger collection count: ");
      }
    }
    for (LONG index = 1; SUCCEEDED(hr) && index <= count; ++index) {
      ComPtr<ITrigger> trigger;
      hr = triggers->get_Item(index, &trigger);
      if (failed("Failed to get trigger: "))
        break;
      TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_EVENT;
      hr = trigger->get_Type(&type);
      if (failed("Failed to get trigger type: "))
        break;
      // Rebuilds the bits that RegisterTask takes; two triggers of the same kind set a single bit.
      if (type == TASK_TRIGGER_LOGON) {
        result.trigger_types |= kTriggerAtLogon;
      } else if (type == TASK_TRIGGER_REGISTRATION) {
        result.trigger_types |= kTriggerAtRegistration;
      } else if (type == TASK_TRIGGER_DAILY) {
        ComPtr<IRepetitionPattern> repetition;
        hr = trigger->get_Repetition(&repetition);
        if (failed("Failed to get 'Repetition'. "))
          break;
        BSTR raw = nullptr;
        hr = repetition->get_Interval(&raw);
        base::win::OwnedBstr interval(raw);
        if (failed("Failed to get 'Interval': "))
          break;
        const std::wstring text = raw ? raw : L"";
        // A daily trigger without a repetition has an empty interval, which matches neither known
        // one and so fails the whole read.
        const std::optional<uint32_t> bit = TriggerTypeForInterval(text);
        if (!bit) {
          LOG(ERROR) << "Unknown TriggerType for interval: " << text;
          // The failure is set by hand because the calls before it succeeded; otherwise the check
          // after the loop would accept an incomplete set of bits.
          hr = E_UNEXPECTED;
          break;
        }
        result.trigger_types |= *bit;
      } else {
        LOG(ERROR) << "Unknown task trigger type: " << type;
        hr = E_UNEXPECTED;
        break;
      }
    }
    if (FAILED(hr)) {
      LOG(ERROR) << "Failed to get trigger types for task '" << name << "'. "
                 << Hr(hr);
      return false;
    }
  }

  *info = std::move(result);
  return true;
}

// Writes the time in UTC with a final Z, so the scheduler reads it as an absolute moment and not
// as local time. Fields are zero-padded, 9 becoming 09; a four-digit year gives 20 characters,
// which fit in the buffer with the terminator.
std::wstring TaskScheduler::FormatStartBoundary(base::Time time) {
  base::Time::Exploded exploded;
  time.UTCExplode(&exploded);
  wchar_t text[32];
  std::swprintf(text, std::size(text), L"%04d-%02d-%02dT%02d:%02d:%02dZ",
                exploded.year, exploded.month, exploded.day_of_month,
                exploded.hour, exploded.minute, exploded.second);
  return text;
}

// The flags form a set and not an exclusive choice: S4U is reported as a service logon with an
// extra bit, and the token-or-password type as both interactive and service. TASK_LOGON_NONE falls
// under the default, like other unlisted values.
uint32_t TaskScheduler::LogonTypeFromTaskLogonType(int task_logon_type) {
  switch (task_logon_type) {
    case TASK_LOGON_INTERACTIVE_TOKEN:
      return kLogonInteractive;
    case TASK_LOGON_PASSWORD:
    case TASK_LOGON_GROUP:
    case TASK_LOGON_SERVICE_ACCOUNT:
      return kLogonService;
    case TASK_LOGON_S4U:
      return kLogonService | kLogonS4U;
    case TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD:
      return kLogonInteractive | kLogonService;
    default:
      return kLogonUnknown;
  }
}

// Recognises only the two intervals that RegisterTask writes, in any letter case, so pt5h is
// accepted. An equal duration spelled differently, such as PT60M, gives no value.
std::optional<uint32_t> TaskScheduler::TriggerTypeForInterval(
    const std::wstring& interval) {
  // Reads four characters without checking the length, so it may be called only after the size
  // test below.
  const auto equals = [&interval](const wchar_t* upper) {
    for (size_t i = 0; i < 4; ++i) {
      wchar_t c = interval[i];
      if (c >= L'a' && c <= L'z')
        c = c - L'a' + L'A';
      if (c != upper[i])
        return false;
    }
    return true;
  };
  if (interval.size() == 4) {
    if (equals(L"PT5H"))
      return kTriggerDailyEveryFiveHours;
    if (equals(L"PT1H"))
      return kTriggerDailyEveryHour;
  }
  return std::nullopt;
}

// Replaces the deletion call for every scheduler in the process until it is set again; an empty
// function restores the real call. The rest of DeleteTask, with its retries and lookups, still
// works on the real service.
void TaskScheduler::SetDeleteTaskHookForTesting(
    std::function<HRESULT(const std::wstring& name)> hook) {
  DeleteTaskHook() = std::move(hook);
}

}  // namespace updater
