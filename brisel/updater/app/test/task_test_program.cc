// A program for the periodic-task tests, in two roles.
//
// As an old updater version ("updater.exe" in a version directory) it reads
// "behaviour.txt" beside itself: "exit N" exits with N; "wait NAME" waits
// (at most two minutes) for the event "Local\NAME", then exits with 0.
//
// As an application command it takes "--record=PATH" first and writes its
// other arguments, one a line, to PATH, then exits with 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring OwnDirectory() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path);
  return directory.substr(0, directory.find_last_of(L"\\/"));
}

int RunAsOldVersion(FILE* behaviour) {
  char verb[16] = {};
  char argument[128] = {};
  const int read = std::fscanf(behaviour, "%15s %127s", verb, argument);
  std::fclose(behaviour);
  if (read != 2)
    return 90;
  if (std::string(verb) == "exit")
    return std::atoi(argument);
  if (std::string(verb) == "wait") {
    const std::string name = std::string("Local\\") + argument;
    HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    if (!event)
      return 91;
    ::WaitForSingleObject(event, 120000);
    ::CloseHandle(event);
    return 0;
  }
  return 92;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  FILE* behaviour =
      _wfopen((OwnDirectory() + L"\\behaviour.txt").c_str(), L"r");
  if (behaviour)
    return RunAsOldVersion(behaviour);
  const std::wstring record = L"--record=";
  if (argc < 2 || std::wstring(argv[1]).rfind(record, 0) != 0)
    return 93;
  FILE* out = _wfopen(argv[1] + record.size(), L"wb");
  if (!out)
    return 94;
  for (int i = 2; i < argc; ++i)
    std::fprintf(out, "%ls\n", argv[i]);
  std::fclose(out);
  return 0;
}
