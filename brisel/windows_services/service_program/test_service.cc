// A service for the service-program tests. Its own command line holds
// "--log-file=PATH" (where its log lines go) and, for a spurious start,
// "--spurious" (the dispatcher runs without a service program). Its start
// parameters steer the delegate: "--wait-for-stop" makes Run wait for the
// stop request, "--report-stopped" reports the stop itself, and
// "--result=N" is what Run returns. With "--com-clsid={...}" on its own
// command line it serves that class until the stop request, as the service
// COM starts for a class whose AppID names it.
#include <windows.h>

#include <objbase.h>

#include <cstdlib>
#include <string>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "brisel/windows_services/service_program/service_program.h"
#include "brisel/windows_services/service_program/service_program_delegate.h"

namespace {

// An object with nothing but IUnknown, enough for a client to activate.
class TestObject final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out)
      return E_POINTER;
    if (!::IsEqualIID(iid, IID_IUnknown)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return ::InterlockedIncrement(&references_);
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = ::InterlockedDecrement(&references_);
    if (left == 0)
      delete this;
    return left;
  }

 private:
  LONG references_ = 0;
};

// Lives as long as the process.
class TestFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out)
      return E_POINTER;
    if (!::IsEqualIID(iid, IID_IUnknown) &&
        !::IsEqualIID(iid, IID_IClassFactory)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer,
                                           REFIID iid,
                                           void** out) override {
    if (outer)
      return CLASS_E_NOAGGREGATION;
    LOG(ERROR) << "CreateInstance";
    TestObject* object = new TestObject();
    object->AddRef();
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

CLSID g_served_class = GUID_NULL;

class TestDelegate : public windows_services::ServiceProgramDelegate {
 public:
  TestDelegate() : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~TestDelegate() override { ::CloseHandle(stop_); }

  bool HandlesOwnRun() override { return true; }

  int32_t Run(const base::CommandLine& command_line,
              StatusCallback status_callback) override {
    LOG(ERROR) << "Run: " << command_line.ArgumentsToString();
    if (!::IsEqualCLSID(g_served_class, GUID_NULL))
      return ServeClass();
    if (command_line.HasSwitch("report-stopped"))
      status_callback.Run(SERVICE_STOPPED);
    if (command_line.HasSwitch("wait-for-stop"))
      ::WaitForSingleObject(stop_, INFINITE);
    const std::string result = command_line.GetSwitchValueASCII("result");
    return result.empty()
               ? 0
               : static_cast<int32_t>(std::strtoll(result.c_str(), nullptr, 0));
  }

  void OnServiceControlStop() override {
    LOG(ERROR) << "OnServiceControlStop";
    ::SetEvent(stop_);
  }

  void OnRunFinished() override { LOG(ERROR) << "OnRunFinished"; }

 private:
  int32_t ServeClass() {
    static TestFactory factory;
    DWORD cookie = 0;
    const HRESULT hr =
        ::CoRegisterClassObject(g_served_class, &factory, CLSCTX_LOCAL_SERVER,
                                REGCLS_MULTIPLEUSE, &cookie);
    LOG(ERROR) << "CoRegisterClassObject: " << std::hex << hr;
    if (FAILED(hr))
      return hr;
    ::WaitForSingleObject(stop_, INFINITE);
    ::CoRevokeClassObject(cookie);
    return 0;
  }

  const HANDLE stop_;
};

}  // namespace

int wmain() {
  const base::CommandLine command_line =
      base::CommandLine::FromString(::GetCommandLineW());
  logging::LogSettings settings;
  settings.logging_dest = logging::LOG_TO_FILE;
  settings.log_file_path = command_line.GetSwitchValueWide("log-file");
  settings.append_to_log = true;
  logging::InitLogging(settings);
  const std::wstring clsid = command_line.GetSwitchValueWide("com-clsid");
  if (!clsid.empty() &&
      FAILED(::CLSIDFromString(clsid.c_str(), &g_served_class))) {
    return 2;
  }

  if (command_line.HasSwitch("spurious")) {
    wchar_t empty_name[] = L"";
    const SERVICE_TABLE_ENTRYW table[] = {
        {empty_name, &windows_services::ServiceProgram::ServiceMain},
        {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
  }

  TestDelegate delegate;
  base::SharedRef<windows_services::ServiceProgram> program =
      base::MakeSharedRef<windows_services::ServiceProgram>(&delegate);
  const int32_t result = program->ServiceProgramRun();
  LOG(ERROR) << "ServiceProgramRun: " << result;
  return result;
}
