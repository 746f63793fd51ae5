#include "brisel/updater/app/test/mode_test_util.h"

#include <string>

#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/process/launch.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/launch_with_retry.h"
#include "brisel/updater/lock.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "gtest/gtest.h"

namespace updater::test {

ScopedSwitches::ScopedSwitches(
    std::initializer_list<std::pair<std::string, std::string>> switches)
    : switches_(switches) {
  base::CommandLine::Init(0, nullptr);
  for (const auto& [name, value] : switches_) {
    if (value.empty()) {
      base::CommandLine::Current()->AppendSwitch(name);
    } else {
      base::CommandLine::Current()->AppendSwitchUTF8(name, value);
    }
  }
}

ScopedSwitches::~ScopedSwitches() {
  for (const auto& [name, value] : switches_) {
    base::CommandLine::Current()->RemoveSwitch(name);
  }
}

void PlaceChild(const base::FilePath& path, int exit_code) {
  ASSERT_TRUE(base::CreateDirectory(path.DirName()));
  ASSERT_TRUE(base::CopyFilePath(
      TestProgramDirectory().Append(L"mode_test_child.exe"), path));
  // The child exits with 0 when this file is not beside it, so only another code needs writing.
  // Children placed in one directory share the file.
  if (exit_code != 0) {
    const std::string text = std::to_string(exit_code);
    ASSERT_TRUE(base::WriteFile(
        path.DirName().Append(L"exit_code"),
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
}

ChildRecord::ChildRecord()
    : path_(TestProgramDirectory().AppendUTF8(std::string("record-") +
                                              NewBracedGuid())) {
  ::SetEnvironmentVariableW(L"MODE_TEST_RECORD", path_.value().c_str());
}

ChildRecord::~ChildRecord() {
  ::SetEnvironmentVariableW(L"MODE_TEST_RECORD", nullptr);
  base::DeleteFile(path_);
}

std::vector<std::string> ChildRecord::Lines() const {
  std::vector<std::string> lines;
  std::string contents;
  // The first child to run creates the file, so until then there is nothing to read and the list
  // is empty.
  if (!base::ReadFileContents(path_, &contents)) {
    return lines;
  }
  const std::string* text = &contents;
  size_t start = 0;
  while (start < text->size()) {
    const size_t end = text->find('\n', start);
    lines.push_back(text->substr(start, end - start));
    // A last line without a newline must stop here, as npos + 1 wraps to 0 and the loop would
    // start over. For "7 a\n8 b\n" start goes 0, 4, 8 and ends at the size, adding no empty line.
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

SetupLockHolder::SetupLockHolder(UpdaterScope scope) {
  const std::wstring id = base::ConvertUTF8ToWide(NewBracedGuid());
  const std::wstring ready_name = L"ready" + id;
  const std::wstring release_name = L"release" + id;
  ready_ = ::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  release_ = ::CreateEventW(nullptr, TRUE, FALSE, release_name.c_str());
  base::CommandLine command_line(base::FilePath(LOCK_TEST_CHILD));
  command_line.AppendArg(std::string(kSetupMutex) + "." + kUpdaterVersion);
  command_line.AppendArg(scope == UpdaterScope::kSystem ? "2" : "1");
  command_line.AppendArg(base::ConvertWideToUTF8(ready_name));
  command_line.AppendArg(base::ConvertWideToUTF8(release_name));
  process_ =
      base::test::LaunchChild(L"mode_test_util", command_line.ToString(), {});
  // A failed launch skips the wait, and a child that gives no signal within 60 s also leaves held_
  // false, so a test checks held() first.
  held_ = process_.IsValid() &&
          ::WaitForSingleObject(ready_, 60000) == WAIT_OBJECT_0;
}

SetupLockHolder::~SetupLockHolder() {
  ::SetEvent(release_);
  int exit_code = -1;
  if (process_.IsValid()) {
    process_.WaitForExit(&exit_code);
  }
  ::CloseHandle(ready_);
  ::CloseHandle(release_);
}

ModeTest::ModeTest() {
  base::CommandLine::Init(0, nullptr);
}

ModeTest::~ModeTest() = default;

}  // namespace updater::test
