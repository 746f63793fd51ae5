/*
 * Converts GUIDs to and from text, logs the process behind the COM call being served, and keeps an
 * object marshalled for local clients. The caller lookup goes from call context to process handle,
 * process id and command line. In the marshal class, a set stream_ means that a marshal is still
 * owed a release, which Reset performs.
 */
#include "brisel/updater/util/com_util.h"

#include <windows.h>

#include <objbase.h>
#include <unknwn.h>

#include <iterator>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/tag/secret_tag_values.h"
#include "brisel/updater/util/process_util.h"

namespace updater {
namespace {

// The call context's view of the calling process; the SDK headers of this
// toolchain do not declare it.
// {68C6A1B9-DE39-42C3-8D28-BF40A5126541}
constexpr IID kIidCallingProcessInfo = {
    0x68C6A1B9,
    0xDE39,
    0x42C3,
    {0x8D, 0x28, 0xBF, 0x40, 0xA5, 0x12, 0x65, 0x41}};

// The slot after IUnknown's three methods must stay this one, since calls go through the vtable by
// position.
struct ICallingProcessInfo : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  OpenCallerProcessHandle(DWORD desired_access, HANDLE* process) = 0;
};

std::string HResultText(HRESULT hr) {
  return logging::ToLogText("0x", std::hex, static_cast<unsigned long>(hr));
}

}  // namespace

bool GuidFromString(const std::wstring& text, GUID* guid) {
  CHECK(!text.empty());
  // Parsed into a local, so malformed text leaves the caller's `guid` unchanged.
  GUID parsed = {};
  if (FAILED(::IIDFromString(text.c_str(), &parsed))) {
    return false;
  }
  if (guid) {
    *guid = parsed;
  }
  return true;
}

std::wstring StringFromGuid(const GUID& guid) {
  // 32 digits, 4 hyphens and 2 braces make 38 characters, plus the terminator.
  wchar_t text[39] = {};
  CHECK(::StringFromGUID2(guid, text, std::size(text)) > 0);
  return text;
}

void OpenCallerProcess(const std::string& method) {
  ICallingProcessInfo* info = nullptr;
  HRESULT hr = ::CoGetCallContext(kIidCallingProcessInfo,
                                  reinterpret_cast<void**>(&info));
  if (FAILED(hr)) {
    VLOG(2) << method << ": Unable to get ICallingProcessInfo interface: "
            << HResultText(hr);
    return;
  }
  HANDLE raw_process = nullptr;
  hr = info->OpenCallerProcessHandle(PROCESS_QUERY_LIMITED_INFORMATION,
                                     &raw_process);
  // Released before the result is checked, so both outcomes free it.
  info->Release();
  if (FAILED(hr)) {
    VLOG(2) << method
            << ": ICallingProcessInfo::OpenCallerProcessHandle failed: "
            << HResultText(hr);
    return;
  }
  base::win::ScopedHandle process(raw_process);
  if (!process.IsValid()) {
    VLOG(2) << method
            << ": ICallingProcessInfo::OpenCallerProcessHandle returned an "
               "invalid handle";
    return;
  }
  const DWORD pid = ::GetProcessId(process.Get());
  std::wstring command_line;
  // Without an id or a readable command line the line is still logged, with that part empty.
  // `process` stays open meanwhile, so Windows cannot reuse the id.
  if (pid) {
    const HResultOr<std::wstring> read = GetProcessCommandLine(pid);
    if (read.has_value()) {
      command_line = read.value();
    }
  }
  VLOG(2) << CallerProcessLogText(method, pid, command_line);
}

std::string CallerProcessLogText(const std::string& method,
                                 DWORD pid,
                                 const std::wstring& command_line) {
  return logging::ToLogText(
      method, ": COM client for this COM server has PID: ", pid,
      ", and has command line: ",
      MaskSecretTagValues(base::ConvertWideToUTF8(command_line)));
}

ScopedTableStrongMarshal::ScopedTableStrongMarshal() = default;

ScopedTableStrongMarshal::ScopedTableStrongMarshal(
    ScopedTableStrongMarshal&& other)
    : stream_(std::move(other.stream_)) {}

ScopedTableStrongMarshal& ScopedTableStrongMarshal::operator=(
    ScopedTableStrongMarshal&& other) {
  // Resetting on self-assignment would release the very marshal being kept.
  if (this != &other) {
    Reset();
    stream_ = std::move(other.stream_);
  }
  return *this;
}

ScopedTableStrongMarshal::~ScopedTableStrongMarshal() {
  Reset();
}

// The old marshal goes first, so after a failure this holds nothing.
HRESULT ScopedTableStrongMarshal::Marshal(IUnknown* object, REFIID iid) {
  Reset();
  Microsoft::WRL::ComPtr<IStream> stream;
  HRESULT hr = ::CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (FAILED(hr)) {
    return hr;
  }
  // A table-strong marshal can be unmarshalled many times and holds the object until
  // CoReleaseMarshalData.
  hr = ::CoMarshalInterface(stream.Get(), iid, object, MSHCTX_LOCAL, nullptr,
                            MSHLFLAGS_TABLESTRONG);
  if (FAILED(hr)) {
    return hr;
  }
  stream_ = std::move(stream);
  return S_OK;
}

void ScopedTableStrongMarshal::Reset() {
  if (!stream_) {
    return;
  }
  const LARGE_INTEGER start = {};
  // Marshalling left the position after the data, and the release reads from the current position.
  HRESULT hr = stream_->Seek(start, STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr)) {
    hr = ::CoReleaseMarshalData(stream_.Get());
  }
  if (FAILED(hr)) {
    LOG(ERROR) << "Releasing a kept marshal failed: " << HResultText(hr);
  }
  // Dropped even when the release failed, so it is not tried twice.
  stream_.Reset();
}

}  // namespace updater
