/*
 * Publishes a test's bytes through the local test server by writing them into the directory it
 * serves from. Start finds that directory and picks a token; Serve then writes a file under that
 * token and returns its URL, and the destructor deletes the files.
 */
#include "components/update_client/test/served_files.h"

#include <windows.h>

#include <span>

#include "base/files/file_util.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"

namespace update_client::test {

ServedFiles::ServedFiles() = default;

ServedFiles::~ServedFiles() {
  for (const base::FilePath& file : served_) {
    base::DeleteFile(file);
  }
}

void ServedFiles::Start() {
  server_ = winhttp::test::TestServer::Get();
  ASSERT_TRUE(server_) << "the test server is not running";
  // The server's info file sits in its state directory.
  wchar_t info[MAX_PATH];
  const DWORD length =
      ::GetEnvironmentVariableW(L"WINHTTP_TEST_SERVER_INFO", info, MAX_PATH);
  // Zero means the variable is unset or empty; MAX_PATH or more means the buffer was too small and
  // holds no usable path.
  ASSERT_TRUE(length > 0 && length < MAX_PATH);
  // For example, C:\state\info.json gives C:\state\files.
  dir_ = base::FilePath(std::wstring(info, length)).DirName().Append(L"files");
  ASSERT_TRUE(base::CreateDirectory(dir_)) << dir_;
  token_ = winhttp::test::UniqueToken();
}

std::string ServedFiles::Serve(const std::string& name,
                               std::string_view bytes) {
  if (!server_) {
    ADD_FAILURE() << "ServedFiles::Start was not called";
    return std::string();
  }
  const std::string unique = token_ + name;
  const base::FilePath file = dir_.AppendUTF8(unique);
  // Noted before the write, so a file left half written is deleted as well.
  served_.push_back(file);
  if (!base::WriteFile(file,
                       std::span(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 bytes.size()))) {
    ADD_FAILURE() << "cannot write " << file;
    return std::string();
  }
  return server_->HttpUrl("/files/" + unique);
}

}  // namespace update_client::test
