/*
 * Holds the work of two MSI custom actions: one copies the tag in the package's signature into the
 * TAGSTRING property, the other shows the error text an installer left in the registry. The entry
 * points at the end wrap the install handle in an MsiHandleSession and pass it on to the Impl
 * functions. Those read and set properties and show messages through the MsiSession interface, so
 * another implementation can take the place of Windows Installer. A step that finds nothing to
 * work with just returns.
 */
#include "brisel/updater/win/installer/msi_custom_action.h"

#include <vector>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "brisel/updater/tag/secret_tag_values.h"
#include "brisel/updater/tag/signed_binary.h"
#include "brisel/updater/util/app_registry.h"

namespace updater {

// msi.dll is linked by name: its ordinals are no contract (Wine puts
// MsiSetPropertyA where Windows has the wide one).
UINT MsiHandleSession::GetProperty(const std::wstring& name,
                                   wchar_t* buffer,
                                   DWORD* length) {
  return ::MsiGetPropertyW(install_, name.c_str(), buffer, length);
}

UINT MsiHandleSession::SetProperty(const std::wstring& name,
                                   const std::wstring& value) {
  return ::MsiSetPropertyW(install_, name.c_str(), value.c_str());
}

MSIHANDLE MsiHandleSession::CreateRecord(UINT fields) {
  return ::MsiCreateRecord(fields);
}

UINT MsiHandleSession::RecordSetString(MSIHANDLE record,
                                       UINT field,
                                       const std::wstring& value) {
  return ::MsiRecordSetStringW(record, field, value.c_str());
}

int MsiHandleSession::ProcessMessage(INSTALLMESSAGE type, MSIHANDLE record) {
  return ::MsiProcessMessage(install_, type, record);
}

// Starts with room for the terminator alone and grows as told. `length` goes in as the buffer size
// with the terminator and comes back as the value's length without it: for a 5-character value the
// first call gives ERROR_MORE_DATA and 5, and the second has 6 places.
std::optional<std::wstring> GetMsiProperty(MsiSession& session,
                                           const std::wstring& name) {
  std::vector<wchar_t> buffer(1);
  DWORD length = static_cast<DWORD>(buffer.size());
  UINT result = session.GetProperty(name, buffer.data(), &length);
  while (result == ERROR_MORE_DATA && length < 65536) {
    buffer.resize(length + 1);
    length = static_cast<DWORD>(buffer.size());
    result = session.GetProperty(name, buffer.data(), &length);
  }
  // A value of 65536 characters or more leaves the loop with ERROR_MORE_DATA and ends here. The
  // check on the length keeps the string below inside the buffer.
  if (result != ERROR_SUCCESS || length >= buffer.size())
    return std::nullopt;
  return std::wstring(buffer.data(), length);
}

// A missing tag and a malformed one both give nullopt; only the second is logged. On success the
// raw tag travels along in `tag_string`, the one part ExtractTagInfoImpl uses, so for it the
// parsing serves as a validity check.
std::optional<tagging::TagArgs> BinaryReadTag(const base::FilePath& path) {
  const std::string tag = tag::BinaryReadTagString(path);
  if (tag.empty())
    return std::nullopt;
  tagging::TagArgs args;
  const tagging::ErrorCode error = tagging::ParseTag(tag, std::nullopt, args);
  if (error != tagging::ErrorCode::kSuccess) {
    // The tag may carry a token and installer data: never in the clear.
    // Written without a stream, so the library links none.
    LOG_TEXT(ERROR, "BinaryReadTag",
             ": Invalid tag string: ", MaskSecretTagValuesInArgument(tag), ": ",
             tagging::TagParseErrorCodeName(error));
    return std::nullopt;
  }
  args.tag_string = tag;
  return args;
}

void ExtractTagInfoImpl(MsiSession& session) {
  const std::optional<std::wstring> database =
      GetMsiProperty(session, L"OriginalDatabase");
  if (!database)
    return;
  const std::optional<tagging::TagArgs> args =
      BinaryReadTag(base::FilePath(*database));
  if (!args)
    return;
  // A package may put "[TAGSTRING]" on a command line: a double quote in the
  // tag, or a backslash before the closing quote, would end the quoted text
  // there and hand what follows to the program as switches of its own.
  const std::string& tag = args->tag_string;
  // back() is undefined on an empty string, hence the test before it.
  if (tag.find('"') != std::string::npos ||
      (!tag.empty() && tag.back() == '\\')) {
    LOG_TEXT(ERROR, "ExtractTagInfoImpl",
             ": Tag string unfit for a command line: ",
             MaskSecretTagValuesInArgument(tag));
    return;
  }
  session.SetProperty(L"TAGSTRING", base::ConvertUTF8ToWide(tag));
}

void ShowInstallerResultImpl(MsiSession& session) {
  const std::optional<std::wstring> app_id =
      GetMsiProperty(session, L"CustomActionData");
  if (!app_id || app_id->empty())
    return;
  base::win::RegistryKey key;
  // Selects the 32-bit view of the registry, whatever the bitness of the process this runs in.
  const REGSAM access = KEY_READ | KEY_WOW64_32KEY;
  // The updater's own key is tried only when the app's key cannot be opened. An app key that opens
  // but lacks the values below ends the function without that second try.
  if (key.Open(HKEY_LOCAL_MACHINE, GetAppClientStateKey(*app_id).c_str(),
               access) != ERROR_SUCCESS &&
      key.Open(HKEY_LOCAL_MACHINE, kUpdaterKey, access) != ERROR_SUCCESS) {
    return;
  }
  DWORD result = 0;
  std::wstring text;
  if (key.ReadValueDW(L"LastInstallerResult", &result) != ERROR_SUCCESS ||
      result != 1 ||
      key.ReadValue(L"LastInstallerResultUIString", &text) != ERROR_SUCCESS ||
      text.empty()) {
    return;
  }
  // Field 0 exists even in a record made with 0 fields, and it is the one that takes the message
  // text.
  const MSIHANDLE record = session.CreateRecord(0);
  if (!record)
    return;
  // A failure to set the text skips the message but still reaches the close below, so the record
  // is not leaked.
  if (session.RecordSetString(record, 0, text) == ERROR_SUCCESS)
    session.ProcessMessage(INSTALLMESSAGE_ERROR, record);
  ::MsiCloseHandle(record);
}

}  // namespace updater

UINT __stdcall ExtractTagInfoFromInstaller(MSIHANDLE install) {
  updater::MsiHandleSession session(install);
  updater::ExtractTagInfoImpl(session);
  // Returned whatever happened above, as an error code could make Windows Installer abort the
  // installation merely because the package has no usable tag.
  return ERROR_SUCCESS;
}

UINT __stdcall ShowInstallerResultUIString(MSIHANDLE install) {
  updater::MsiHandleSession session(install);
  updater::ShowInstallerResultImpl(session);
  return ERROR_SUCCESS;
}
