/*
 * Keeps the one server object that GetAppServerWinInstance hands out, and counts the work running
 * on it. Serve gives the wrapper around each service TaskStarted and TaskCompleted as its
 * callbacks, and PostRpcTaskToServer puts the same pair around a posted task, which thus holds a
 * ComServerModule reference while it runs. SetMainSequence has to come before posting or reading a
 * service, because both go through main_. Services are read on that sequence only, while lock_
 * guards the configurator.
 */
#include "brisel/updater/app/server/win/test/test_app_server.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "brisel/updater/app/server/win/com_server_module.h"
#include "brisel/updater/app/server/win/task_tracking_update_service.h"

namespace updater {
namespace test {

// static
TestAppServer& TestAppServer::Get() {
  // Lives for the process: RPC threads may ask for it at any time.
  static TestAppServer* const server = [] { return new TestAppServer(); }();
  return *server;
}

void TestAppServer::SetMainSequence(
    base::SharedRef<base::SequenceTaskRunner> main) {
  main_ = std::move(main);
}

base::SharedRef<base::SequenceTaskRunner> TestAppServer::main_sequence() {
  return main_;
}

void TestAppServer::Serve(
    base::SharedRef<UpdateService> update_service,
    base::SharedRef<UpdateServiceInternal> internal_service) {
  // Unretained is enough because the instance from Get() is never deleted, so the callbacks may
  // outlast a test.
  auto started =
      base::BindRepeating(&TestAppServer::TaskStarted, base::Unretained(this));
  auto completed = base::BindRepeating(&TestAppServer::TaskCompleted,
                                       base::Unretained(this));
  // A null service stays null instead of being wrapped, so Serve(nullptr, nullptr) drops both
  // services.
  update_service_ = update_service
                        ? base::MakeSharedRef<TaskTrackingUpdateService>(
                              std::move(update_service), started, completed)
                        : nullptr;
  internal_service_ =
      internal_service ? base::MakeSharedRef<TaskTrackingUpdateServiceInternal>(
                             std::move(internal_service), started, completed)
                       : nullptr;
}

base::SharedRef<UpdateService> TestAppServer::update_service() {
  CHECK(main_->RunsTasksInCurrentSequence());
  return update_service_;
}

base::SharedRef<UpdateServiceInternal>
TestAppServer::update_service_internal() {
  CHECK(main_->RunsTasksInCurrentSequence());
  return internal_service_;
}

void TestAppServer::SetConfigurator(base::SharedRef<Configurator> config) {
  base::AutoLock hold(lock_);
  config_ = std::move(config);
}

base::SharedRef<Configurator> TestAppServer::configurator() {
  // The reference is copied under the lock, so the caller's configurator stays alive even if
  // SetConfigurator replaces it right afterwards.
  base::AutoLock hold(lock_);
  return config_;
}

void TestAppServer::TaskStarted() {
  // The module reference is taken before the task is counted and, in TaskCompleted, released after
  // it is uncounted. A lone task therefore moves running_tasks_ from 0 to 1 and back to 0 while
  // its reference is held.
  const ULONG count = ComServerModule::Get().AddServerReference();
  VLOG(2) << "Starting task, Microsoft::WRL::Module count: " << count;
  ++running_tasks_;
  VLOG(2) << "TaskStarted. Count: " << running_tasks_;
}

void TestAppServer::TaskCompleted() {
  --running_tasks_;
  VLOG(2) << "TaskCompleted. Count: " << running_tasks_;
  const ULONG count = ComServerModule::Get().ReleaseServerReference();
  VLOG(2) << "Completed task, Microsoft::WRL::Module count: " << count;
}

int TestAppServer::running_tasks() const {
  return running_tasks_;
}

}  // namespace test

AppServerAccess* GetAppServerWinInstance() {
  return &test::TestAppServer::Get();
}

void PostRpcTaskToServer(base::OnceClosure task) {
  test::TestAppServer& server = test::TestAppServer::Get();
  server.main_sequence()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](test::TestAppServer* server, base::OnceClosure task) {
                       // Counted when the task begins on the main sequence, not when it is posted,
                       // so a queued task does not yet show in running_tasks().
                       server->TaskStarted();
                       std::move(task).Run();
                       server->TaskCompleted();
                     },
                     &server, std::move(task)));
}

}  // namespace updater
