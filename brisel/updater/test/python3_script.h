// Runs a python3 script of the updater's test directory on the host, from a
// test under Wine, so that files the updater writes are read back by an
// independent reader.
#ifndef BRISEL_UPDATER_TEST_PYTHON3_SCRIPT_H_
#define BRISEL_UPDATER_TEST_PYTHON3_SCRIPT_H_

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace updater::test {

// The host path of a Windows path; nothing when Wine cannot tell it.
std::optional<std::string> HostPath(const base::FilePath& path);

// Runs brisel/updater/test/`script` with `args` (host paths or plain text)
// and the host path of `output` last, and returns what the script left in
// `output`; nothing when it could not be started or left nothing within two
// minutes. Wine cannot wait for a host process, so the script's answer is
// the file, which it must move into place whole (os.replace).
std::optional<std::string> RunPython3Script(
    const std::string& script,
    const std::vector<std::string>& args,
    const base::FilePath& output);

// Starts the script the same way and returns at once; false when it could
// not be started.
bool StartPython3Script(const std::string& script,
                        const std::vector<std::string>& args);

}  // namespace updater::test

#endif  // BRISEL_UPDATER_TEST_PYTHON3_SCRIPT_H_
