// Files the local test server (components/winhttp/test) serves as
// "/files/NAME": they live in its state directory's "files", under names
// unique to this object, and are removed when it goes.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_SERVED_FILES_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_SERVED_FILES_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"

namespace winhttp::test {
class TestServer;
}

namespace update_client::test {

class ServedFiles {
 public:
  ServedFiles();
  ServedFiles(const ServedFiles&) = delete;
  ServedFiles& operator=(const ServedFiles&) = delete;
  ~ServedFiles();

  // Call through ASSERT_NO_FATAL_FAILURE before serving: fails when the
  // server does not run.
  void Start();

  // Writes `bytes` as `name` (made unique) and answers its HTTP URL; empty,
  // with a test failure, when the file cannot be written.
  std::string Serve(const std::string& name, std::string_view bytes);

 private:
  const winhttp::test::TestServer* server_ = nullptr;
  base::FilePath dir_;
  std::string token_;
  std::vector<base::FilePath> served_;
};

}  // namespace update_client::test

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_SERVED_FILES_H_
