// COM helpers of the COM server and the update service: GUID text, a log
// line naming the process behind the COM call being served, and a kept
// marshal.
#ifndef BRISEL_UPDATER_UTIL_COM_UTIL_H_
#define BRISEL_UPDATER_UTIL_COM_UTIL_H_

#include <windows.h>

#include <objidl.h>
#include <wrl/client.h>

#include <string>

namespace updater {

// Whether `text` (not empty) is a braced GUID; it is stored in `guid` when
// that is not null.
bool GuidFromString(const std::wstring& text, GUID* guid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::wstring StringFromGuid(const GUID& guid);

// Logs at verbose level 2 the id and command line of the COM client calling
// `method` (or why they could not be found).
void OpenCallerProcess(const std::string& method);

// The line OpenCallerProcess logs for a caller: its command line with the
// tag's secret values masked, since the log is readable by every user and
// a metainstaller's tag carries an enrollment token.
std::string CallerProcessLogText(const std::string& method,
                                 DWORD pid,
                                 const std::wstring& command_line);

// One table-strong marshal of an interface of an object, for clients on this
// machine, released when this is reset or destroyed (in the apartment that
// made it). It keeps the object's stub of that interface in the process
// meanwhile: under Wine, the RPC of a process can wait for good when its
// last stub of an interface goes right after a call on it ended (it waits
// for that ended call), as when a client releases the class factory it was
// given just after its CreateInstance answered. A stand-in object kept
// marshalled keeps one stub of the interface for good.
class ScopedTableStrongMarshal {
 public:
  ScopedTableStrongMarshal();
  ScopedTableStrongMarshal(ScopedTableStrongMarshal&& other);
  ScopedTableStrongMarshal& operator=(ScopedTableStrongMarshal&& other);
  ~ScopedTableStrongMarshal();

  // Marshals `iid` of `object`, releasing what this held before.
  HRESULT Marshal(IUnknown* object, REFIID iid);
  void Reset();
  bool is_marshalled() const { return stream_ != nullptr; }

 private:
  Microsoft::WRL::ComPtr<IStream> stream_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_COM_UTIL_H_
