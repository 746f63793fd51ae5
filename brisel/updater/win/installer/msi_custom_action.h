// The custom actions of the product's MSI packages: hand the package's tag
// to the installation, and show the error text an application installer
// left in the registry. Neither ever fails the installation.
#ifndef BRISEL_UPDATER_WIN_INSTALLER_MSI_CUSTOM_ACTION_H_
#define BRISEL_UPDATER_WIN_INSTALLER_MSI_CUSTOM_ACTION_H_

#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "brisel/updater/tag/tag_args.h"

namespace updater {

// The installer calls the actions are made of, behind a seam for tests.
class MsiSession {
 public:
  virtual ~MsiSession() = default;
  virtual UINT GetProperty(const std::wstring& name,
                           wchar_t* buffer,
                           DWORD* length) = 0;
  virtual UINT SetProperty(const std::wstring& name,
                           const std::wstring& value) = 0;
  virtual MSIHANDLE CreateRecord(UINT fields) = 0;
  virtual UINT RecordSetString(MSIHANDLE record,
                               UINT field,
                               const std::wstring& value) = 0;
  virtual int ProcessMessage(INSTALLMESSAGE type, MSIHANDLE record) = 0;
};

// The session of the handle the installer gave an action.
class MsiHandleSession : public MsiSession {
 public:
  explicit MsiHandleSession(MSIHANDLE install) : install_(install) {}
  UINT GetProperty(const std::wstring& name,
                   wchar_t* buffer,
                   DWORD* length) override;
  UINT SetProperty(const std::wstring& name,
                   const std::wstring& value) override;
  MSIHANDLE CreateRecord(UINT fields) override;
  UINT RecordSetString(MSIHANDLE record,
                       UINT field,
                       const std::wstring& value) override;
  int ProcessMessage(INSTALLMESSAGE type, MSIHANDLE record) override;

 private:
  MSIHANDLE install_;
};

// The property's value; nothing when it cannot be read or is 65536
// characters or longer.
std::optional<std::wstring> GetMsiProperty(MsiSession& session,
                                           const std::wstring& name);

// The tag arguments of the file, or nothing when it has no valid tag.
std::optional<tagging::TagArgs> BinaryReadTag(const base::FilePath& path);

// Sets "TAGSTRING" to the tag of the running package.
void ExtractTagInfoImpl(MsiSession& session);

// Shows "LastInstallerResultUIString" of the application named by
// "CustomActionData" when its installer reported a custom error.
void ShowInstallerResultImpl(MsiSession& session);

}  // namespace updater

extern "C" {
UINT __stdcall ExtractTagInfoFromInstaller(MSIHANDLE install);
UINT __stdcall ShowInstallerResultUIString(MSIHANDLE install);
}

#endif  // BRISEL_UPDATER_WIN_INSTALLER_MSI_CUSTOM_ACTION_H_
