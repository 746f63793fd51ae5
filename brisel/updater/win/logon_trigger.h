// ILogonTrigger, the Task Scheduler 2.0 trigger that starts a task when a
// user logs on, which mingw-w64's taskschd.h does not declare: the
// documented interface, its members after those of ITrigger.
#ifndef BRISEL_UPDATER_WIN_LOGON_TRIGGER_H_
#define BRISEL_UPDATER_WIN_LOGON_TRIGGER_H_

#include <windows.h>

#include <taskschd.h>

MIDL_INTERFACE("72dade38-fae4-4b3e-baf4-5d009af02b1c")
ILogonTrigger : public ITrigger {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_Delay(BSTR * delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UserId(BSTR * user) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) = 0;
};
__CRT_UUID_DECL(ILogonTrigger,
                0x72dade38,
                0xfae4,
                0x4b3e,
                0xba,
                0xf4,
                0x5d,
                0x00,
                0x9a,
                0xf0,
                0x2b,
                0x1c)

#endif  // BRISEL_UPDATER_WIN_LOGON_TRIGGER_H_
