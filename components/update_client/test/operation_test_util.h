// Running one pipeline operation to its end in tests, with its events and
// states recorded.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_OPERATION_TEST_UTIL_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_OPERATION_TEST_UTIL_H_

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/values.h"
#include "components/update_client/crx_update_item.h"
#include "components/update_client/pipeline.h"

namespace update_client::test {

struct OperationRecord {
  OperationRecord();
  ~OperationRecord();

  EventCallback EventRecorder();
  StateCallback StateRecorder();

  std::vector<base::Value::Dict> events;
  std::vector<ComponentState> states;
};

// Runs `start` (an operation with its input bound) until its completion
// has run, and checks that it ran once.
OperationResult RunOperation(
    base::OnceCallback<base::OnceClosure(OperationCallback)> start,
    base::OnceClosure* cancel = nullptr);

// Makes `path` the process's current directory for its lifetime.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const base::FilePath& path);
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;
  ~ScopedCurrentDirectory();

  bool ok() const { return ok_; }

 private:
  base::FilePath previous_;
  bool ok_ = false;
};

// Writes `contents` to `path`.
void WriteText(const base::FilePath& path, const std::string& contents);

}  // namespace update_client::test

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_OPERATION_TEST_UTIL_H_
