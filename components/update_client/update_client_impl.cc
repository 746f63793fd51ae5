/*
 * Turns each public request into a Task bound to the shared update engine and decides when it
 * runs. Install and SendPing go straight to RunTask, while Update and CheckForUpdate pass through
 * Admit, which queues them as long as any task is running. RunTask puts the task in tasks_ and
 * posts its start. When the task finishes, OnTaskComplete posts the caller's callback, removes the
 * task and, once nothing else runs, starts the next one in the queue. Stop has to come before the
 * last reference is released, since the destructor checks that the queue is empty.
 */
#include "components/update_client/update_client_impl.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/file_path.h"
#include "base/files/temp_file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool.h"
#include "components/update_client/task_check_for_update.h"
#include "components/update_client/task_send_ping.h"
#include "components/update_client/task_update.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

// Download directories are named after the product id and this marker.
constexpr wchar_t kDownloadDirectoryMarker[] = L"_brisel_url_fetcher_*";

// Runs on a pool thread and so works only on the values it is given. Without a secure temp
// directory it returns quietly. The product id goes directly in front of the marker, which limits
// the deletion to directories named for this product.
void StaleDownloadsTask(const std::wstring& prod_id,
                        base::Time created_before) {
  base::FilePath temp;
  if (!base::GetSecureTempDirectory(&temp)) {
    return;
  }
  DeleteStaleDirectories(temp, prod_id + kDownloadDirectoryMarker,
                         created_before);
}

bool Covers(const base::SharedRef<Task>& task, const std::string& id) {
  const std::vector<std::string> ids = task->AppIds();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

UpdateClientImpl::UpdateClientImpl(
    base::SharedRef<Configurator> config,
    base::SharedRef<PingManager> ping_manager,
    UpdateChecker::Factory update_checker_factory,
    ComponentFactory component_factory)
    : config_(std::move(config)), ping_manager_(std::move(ping_manager)) {
  // Built in the body and not in the initializer list because weak_factory_ is the last member and
  // would not exist yet. The arguments use config_ and ping_manager_, since the parameters of
  // those names have been moved from. The observer callback holds a weak reference: the client
  // owns the engine, and a strong one would form a cycle that keeps both alive.
  update_engine_ = base::MakeSharedRef<UpdateEngine>(
      config_, std::move(update_checker_factory), ping_manager_,
      base::BindRepeating(&UpdateClientImpl::ForwardToObservers,
                          weak_factory_.GetWeakRef()),
      std::move(component_factory));
}

UpdateClientImpl::~UpdateClientImpl() {
  CHECK(task_queue_.empty());
  // Running tasks are only logged, unlike queued ones, which fail the check above.
  if (!tasks_.empty()) {
    VLOG(2) << "~UpdateClientImpl"
            << ": found tasks running";
    for (const base::SharedRef<Task>& task : tasks_) {
      const std::vector<std::string> ids = task->AppIds();
      VLOG(2) << "task: " << task->Kind()
              << ", id: " << base::JoinStrings(ids, ",");
    }
  }
  config_.reset();
  // Cuts off the engine's progress callback before the members are destroyed.
  weak_factory_.InvalidateWeakRefs();
}

void UpdateClientImpl::AddObserver(UpdateClientObserver* observer) {
  // A second registration ends the program here, before one observer could be told of each change
  // twice.
  CHECK_EQ(observer_list_.HasObserver(observer), false)
      << "Observers can only be added once!";
  observer_list_.AddObserver(observer);
}

void UpdateClientImpl::RemoveObserver(UpdateClientObserver* observer) {
  observer_list_.RemoveObserver(observer);
}

base::RepeatingClosure UpdateClientImpl::Install(
    const std::string& id,
    CrxComponentsProvider crx_components_provider,
    ItemChangedCallback item_changed_callback,
    UpdateClientCallback callback) {
  // An id that is already running or queued is refused. The error is posted, so the caller never
  // gets its callback from inside Install, and the returned closure does nothing because there is
  // no task to cancel.
  if (IsUpdating(id)) {
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback),
                                  UpdateClientError::kUpdateInProgress));
    return base::BindRepeating([] {});
  }
  auto task = base::MakeSharedRef<TaskUpdate>(
      update_engine_, /*is_foreground=*/true, /*is_install=*/true,
      std::vector<std::string>{id}, std::move(crx_components_provider),
      std::move(item_changed_callback), MakeTaskCallback(std::move(callback)));
  RunTask(task);
  // The closure keeps its own reference to the task, so it can still be called after tasks_ has
  // dropped the task.
  return base::BindRepeating(
      [](const base::SharedRef<Task>& task) { task->Cancel(); },
      base::SharedRef<Task>(task));
}

void UpdateClientImpl::CheckForUpdate(
    const std::string& id,
    CrxComponentsProvider crx_components_provider,
    ItemChangedCallback item_changed_callback,
    bool is_foreground,
    UpdateClientCallback callback) {
  Admit(base::MakeSharedRef<TaskCheckForUpdate>(
      update_engine_, id, std::move(crx_components_provider),
      std::move(item_changed_callback), is_foreground,
      MakeTaskCallback(std::move(callback))));
}

void UpdateClientImpl::Update(const std::vector<std::string>& ids,
                              CrxComponentsProvider crx_components_provider,
                              ItemChangedCallback item_changed_callback,
                              bool is_foreground,
                              UpdateClientCallback callback) {
  // One task covers all the ids, so the callback runs once for the whole group and not once per
  // id.
  Admit(base::MakeSharedRef<TaskUpdate>(
      update_engine_, is_foreground, /*is_install=*/false, ids,
      std::move(crx_components_provider), std::move(item_changed_callback),
      MakeTaskCallback(std::move(callback))));
}

void UpdateClientImpl::SendPing(const CrxComponent& crx_component,
                                PingEventParams ping_params,
                                UpdateClientCallback callback) {
  VLOG(2) << "SendPing";
  // Skips the queue but still counts as a running task: an update requested meanwhile waits for
  // the ping to finish.
  RunTask(base::MakeSharedRef<TaskSendPing>(
      update_engine_, crx_component, ping_params,
      MakeTaskCallback(std::move(callback))));
}

bool UpdateClientImpl::GetCrxUpdateState(const std::string& id,
                                         CrxUpdateItem* update_item) const {
  return update_engine_->GetUpdateState(id, update_item);
}

// Includes queued tasks, so an id counts as updating from the moment its request is accepted, even
// if its work has not begun.
bool UpdateClientImpl::IsUpdating(const std::string& id) const {
  return std::any_of(tasks_.begin(), tasks_.end(),
                     [&id](const auto& task) { return Covers(task, id); }) ||
         std::any_of(task_queue_.begin(), task_queue_.end(),
                     [&id](const auto& task) { return Covers(task, id); });
}

void UpdateClientImpl::Stop() {
  // Set first, so that a completion caused by the cancels below can't start another task from the
  // queue.
  is_stopped_ = true;
  while (!task_queue_.empty()) {
    base::SharedRef<Task> task = std::move(task_queue_.front());
    // Taken off the queue before the cancel, so the loop makes progress and never meets the same
    // task twice.
    task_queue_.pop_front();
    task->Cancel();
  }
  // A copy: a cancel may not change the set, but the walk should not care.
  const std::vector<base::SharedRef<Task>> running(tasks_.begin(),
                                                   tasks_.end());
  for (const base::SharedRef<Task>& task : running) {
    task->Cancel();
  }
}

void UpdateClientImpl::CleanupStaleDownloads(base::Time created_before,
                                             base::OnceClosure callback) {
  // Cleans up only when the client is idle. The callback is posted even when the cleanup is
  // skipped, and as it carries no result the caller can't tell the two cases apart.
  if (!tasks_.empty() || !task_queue_.empty()) {
    VLOG(2) << "CleanupStaleDownloads"
            << ": skipping cleanup, tasks_: " << tasks_.size()
            << ", task_queue_: " << task_queue_.size();
    base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                 std::move(callback));
    return;
  }
  // Deleting directories can block, so it is done on the pool. The product id is read from the
  // configuration here, on the client's own sequence, and the callback comes back to that
  // sequence.
  base::PostTaskAndReplyOnPool(
      FROM_HERE,
      base::TaskAttributes()
          .WithPriority(base::TaskPriority::kUserVisible)
          .MayBlock()
          .WithShutdownBehaviour(base::TaskShutdownBehaviour::kSkipOnShutdown),
      base::BindOnce(&StaleDownloadsTask,
                     base::ConvertUTF8ToWide(config_->GetProdId()),
                     created_before),
      std::move(callback));
}

void UpdateClientImpl::RunTask(base::SharedRef<Task> task) {
  VLOG(2) << "RunTask";
  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce([](const base::SharedRef<Task>& task) { task->Run(); },
                     task));
  // Inserted at once although the start is only posted, so IsUpdating and Admit already see the
  // task when this returns. The posted closure copied its reference first, which is why the move
  // comes last.
  tasks_.insert(std::move(task));
}

void UpdateClientImpl::OnTaskComplete(UpdateClientCallback callback,
                                      base::SharedRef<Task> task,
                                      UpdateClientError error) {
  // Posted ahead of any next task's start, so the caller hears of this result first. By the time
  // the callback runs the task has left tasks_, and the caller can request the same id again.
  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), error));
  tasks_.erase(task);
  VLOG(2) << "OnTaskComplete"
          << ": tasks_.empty(): " << tasks_.empty()
          << ", task_queue_.empty(): " << task_queue_.empty()
          << ", error: " << static_cast<int>(error);
  // The queue waits for the last running task. With an install and an update both running, the
  // first to finish starts nothing and the second starts the next entry.
  if (!is_stopped_ && tasks_.empty() && !task_queue_.empty()) {
    base::SharedRef<Task> next = std::move(task_queue_.front());
    task_queue_.pop_front();
    RunTask(std::move(next));
  }
}

void UpdateClientImpl::Admit(base::SharedRef<Task> task) {
  // Looking at tasks_ alone keeps the order: OnTaskComplete refills it from the queue in the same
  // call that empties it, so tasks don't wait in the queue while nothing runs, and a new one can't
  // overtake them.
  if (!tasks_.empty()) {
    task_queue_.push_back(std::move(task));
    return;
  }
  RunTask(std::move(task));
}

Task::Callback UpdateClientImpl::MakeTaskCallback(
    UpdateClientCallback callback) {
  // Holds a strong reference, so the client lives until the task's completion has reached
  // OnTaskComplete, even if its owner lets go earlier. The task supplies the remaining two
  // arguments, itself and the error.
  return base::BindOnce(&UpdateClientImpl::OnTaskComplete,
                        base::SharedRef<UpdateClientImpl>(this),
                        std::move(callback));
}

// Reached from the engine through the weak reference bound in the constructor, so records that
// arrive after the client is gone are dropped.
void UpdateClientImpl::ForwardToObservers(const CrxUpdateItem& item) {
  for (UpdateClientObserver& observer : observer_list_) {
    observer.OnItemChanged(item);
  }
}

}  // namespace update_client
