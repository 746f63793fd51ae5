// This build's version of the updater.
#ifndef BRISEL_UPDATER_UPDATER_VERSION_H_
#define BRISEL_UPDATER_UPDATER_VERSION_H_

namespace updater {

inline constexpr char kUpdaterVersion[] = "152.4.0.30";

}  // namespace updater

#endif  // BRISEL_UPDATER_UPDATER_VERSION_H_
