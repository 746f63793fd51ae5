/*
 * Forwards to the host Python helpers in base, adding the interpreter and the full path of the
 * script, so callers name scripts relative to the updater's test directory. StartPython3Script
 * takes no output path, whereas RunPython3Script passes one on.
 */
#include "brisel/updater/test/python3_script.h"

#include "base/test/host_python3.h"

namespace updater::test {

std::optional<std::string> HostPath(const base::FilePath& path) {
  return base::test::HostPath(path);
}

bool StartPython3Script(const std::string& script,
                        const std::vector<std::string>& args) {
  return base::test::StartHostPython3(
      ZEMBLA_HOST_PYTHON3, std::string(BRISEL_UPDATER_TEST_DIR) + "/" + script,
      args);
}

std::optional<std::string> RunPython3Script(
    const std::string& script,
    const std::vector<std::string>& args,
    const base::FilePath& output) {
  return base::test::RunHostPython3(
      ZEMBLA_HOST_PYTHON3, std::string(BRISEL_UPDATER_TEST_DIR) + "/" + script,
      args, output);
}

}  // namespace updater::test
