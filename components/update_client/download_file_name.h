// The local name of a downloaded file. The name comes from a URL the server
// chose, so only a plain, safe, single file name survives.
#ifndef COMPONENTS_UPDATE_CLIENT_DOWNLOAD_FILE_NAME_H_
#define COMPONENTS_UPDATE_CLIENT_DOWNLOAD_FILE_NAME_H_

#include <string>

#include "url/url.h"

namespace update_client {

// What stays used when the URL names nothing usable.
inline constexpr wchar_t kFallbackDownloadFileName[] = L"download";

// The URL's last path segment without separators, characters Windows does
// not allow in names, trailing dots or spaces and parent references; a
// device name ("CON", "com1.txt") gets a leading "_"; at most 128
// characters. kFallbackDownloadFileName when nothing is left, including a
// URL whose path ends in "/".
std::wstring SafeDownloadFileName(const url::Url& url);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_DOWNLOAD_FILE_NAME_H_
