/*
 * Gives tests a way to drain the current thread's tasks and simple component descriptions to feed
 * the update client. A description from MakeCrxComponent can go straight into ProvideComponent.
 */
#include "components/update_client/test/update_client_test_util.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"

namespace update_client {

void RunUntilIdle() {
  base::RunLoop run_loop;
  // The request to quit is itself a task, so tasks queued earlier run first, and those they post
  // run before the loop counts as idle.
  base::CurrentSingleThreadTaskRunner()->PostTask(
      FROM_HERE, run_loop.MakeQuitWhenIdleCallback());
  run_loop.Run();
}

CrxComponent MakeCrxComponent(const std::string& app_id, const char* version) {
  CrxComponent crx;
  crx.app_id = app_id;
  crx.version = base::Version(version);
  return crx;
}

CrxComponentsProvider ProvideComponent(const CrxComponent& crx) {
  return base::BindOnce(
      [](CrxComponent crx, const std::vector<std::string>& ids,
         base::OnceCallback<void(
             const std::vector<std::optional<CrxComponent>>&)> reply) {
        std::vector<std::optional<CrxComponent>> components;
        for (const std::string& id : ids) {
          // The reply has one entry per id, in the order asked: for ids "a" and "b" with a
          // component "a", it is that component and then std::nullopt.
          components.push_back(id == crx.app_id
                                   ? std::optional<CrxComponent>(crx)
                                   : std::nullopt);
        }
        std::move(reply).Run(components);
      },
      crx);
}

}  // namespace update_client
