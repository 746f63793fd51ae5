// The text a client shows for an error of the update client or of an
// application installer: the localized message for the error, its extra
// code and the session id of the update that failed.
#ifndef BRISEL_UPDATER_APP_ERROR_TO_TEXT_H_
#define BRISEL_UPDATER_APP_ERROR_TO_TEXT_H_

#include <string>

namespace updater {

// `category` is the update client's (1 download, 2 unpack, 3 install,
// 4 service, 5 update check, 7 installer); empty text when `code` is 0.
// UTF-8 in and out.
std::string ErrorToText(int category,
                        int code,
                        int extra_code,
                        const std::string& language,
                        const std::string& session_id);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_ERROR_TO_TEXT_H_
