// The base ids of the messages of the string table; a message in a language
// has the id base id + the language's offset (see l10n_util.h).
#ifndef BRISEL_UPDATER_WIN_UI_MESSAGE_IDS_H_
#define BRISEL_UPDATER_WIN_UI_MESSAGE_IDS_H_

#include <cstdint>

namespace updater {

// "Install error: Your network administrator has applied a G..."
inline constexpr uint32_t kMsgInstallDisabledByPolicy = 1600;
// "Installation complete"
inline constexpr uint32_t kMsgInstallationComplete = 1678;
// "Canceling..."
inline constexpr uint32_t kMsgCanceling = 1756;
// "Cancel Installation"
inline constexpr uint32_t kMsgCancelInstallation = 1834;
// "Close"
inline constexpr uint32_t kMsgCloseTooltip = 1912;
// "Downloading..."
inline constexpr uint32_t kMsgDownloading = 1990;
// "Download complete"
inline constexpr uint32_t kMsgDownloadComplete = 2068;
// "The downloaded file failed verification."
inline constexpr uint32_t kMsgDownloadVerificationFailed = 2146;
// "Unable to connect to the Internet. HTTP 403 Forbidden. Pl..."
inline constexpr uint32_t kMsgHttp403 = 2224;
// "Unable to connect to the Internet. Proxy server requires ..."
inline constexpr uint32_t kMsgProxyAuthentication = 2302;
// "Unable to connect to the Internet. HTTP 401 Unauthorized...."
inline constexpr uint32_t kMsgHttp401 = 2380;
// "Extra code: $1."
inline constexpr uint32_t kMsgExtraCode = 2458;
// "Failed to run setup with elevated privileges. $1"
inline constexpr uint32_t kMsgElevationFailed = 2536;
// "Varnel"
inline constexpr uint32_t kMsgProductName = 2614;
// "Download error: $1."
inline constexpr uint32_t kMsgDownloadError = 2692;
// "Installer error: $1"
inline constexpr uint32_t kMsgInstallerError = 2770;
// "Install error: $1"
inline constexpr uint32_t kMsgInstallError = 2848;
// "Setup error: $1. $2"
inline constexpr uint32_t kMsgSetupError = 2926;
// "Service error: $1."
inline constexpr uint32_t kMsgServiceError = 3004;
// "Startup error: $1."
inline constexpr uint32_t kMsgStartupError = 3082;
// "Unpack error: $1."
inline constexpr uint32_t kMsgUnpackError = 3160;
// "Update check error: $1."
inline constexpr uint32_t kMsgUpdateCheckError = 3238;
// "Help"
inline constexpr uint32_t kMsgHelp = 3316;
// "Installation failed because your computer does not meet t..."
inline constexpr uint32_t kMsgHardwareRequirements = 3394;
// "Initializing..."
inline constexpr uint32_t kMsgInitializing = 3472;
// "Installation Stopped"
inline constexpr uint32_t kMsgInstallationStopped = 3550;
// "$1 Installer"
inline constexpr uint32_t kMsgInstallerTitle = 3628;
// "Install error: The installer process failed to start."
inline constexpr uint32_t kMsgInstallerDidNotStart = 3706;
// "Install error: The installer did not complete. The instal..."
inline constexpr uint32_t kMsgInstallerDidNotComplete = 3784;
// "Installing..."
inline constexpr uint32_t kMsgInstalling = 3862;
// "Reboot required: $1"
inline constexpr uint32_t kMsgRebootRequired = 3940;
// "Installation not complete. Are you sure you want to cancel?"
inline constexpr uint32_t kMsgConfirmCancel = 4018;
// "Installation failed. Please try again."
inline constexpr uint32_t kMsgInstallationFailed = 4096;
// "Installation failed because of an update server internal ..."
inline constexpr uint32_t kMsgServerInternalError = 4174;
// "Varnel Updater Internal Service"
inline constexpr uint32_t kMsgInternalServiceName = 4252;
// "Install error: The installer filename is invalid or unsup..."
inline constexpr uint32_t kMsgInvalidInstallerFilename = 4330;
// "Minimize"
inline constexpr uint32_t kMsgMinimizeTooltip = 4408;
// "Installation failed because the update server does not ha..."
inline constexpr uint32_t kMsgNoHashData = 4486;
// "Unable to connect to the Internet. If you use a firewall,..."
inline constexpr uint32_t kMsgFirewall = 4564;
// "No update is available"
inline constexpr uint32_t kMsgNoUpdate = 4642;
// "Installation failed because this version of the operating..."
inline constexpr uint32_t kMsgOsNotSupported = 4720;
// "Restart Later"
inline constexpr uint32_t kMsgRestartLater = 4798;
// "Restart Now"
inline constexpr uint32_t kMsgRestartNow = 4876;
// "Installation failed because access is restricted in this ..."
inline constexpr uint32_t kMsgCountryRestricted = 4954;
// "Resume Installation"
inline constexpr uint32_t kMsgResumeInstallation = 5032;
// "The installation has been cancelled."
inline constexpr uint32_t kMsgInstallationCancelled = 5110;
// "Thanks for installing. You must restart all your browsers..."
inline constexpr uint32_t kMsgRestartBrowsers = 5188;
// "Thanks for installing. You must restart your browser befo..."
inline constexpr uint32_t kMsgRestartBrowser = 5266;
// "Thanks for installing. You must restart your computer bef..."
inline constexpr uint32_t kMsgRestartComputer = 5344;
// "Startup error: another instance of setup is currently run..."
inline constexpr uint32_t kMsgSetupAlreadyRunning = 5422;
// "Unable to install, the application is unknown to the server."
inline constexpr uint32_t kMsgUnknownApplication = 5500;
// "Failed to cache the downloaded installer. Error: $1."
inline constexpr uint32_t kMsgFailedToCache = 5578;
// "Installation failed because of an unsupported protocol er..."
inline constexpr uint32_t kMsgUnsupportedProtocol = 5656;
// "Close"
inline constexpr uint32_t kMsgClose = 5734;
// "Not enough disk space."
inline constexpr uint32_t kMsgNotEnoughDiskSpace = 5812;
// "Installation failed because your version of Windows is no..."
inline constexpr uint32_t kMsgWindowsNotSupported = 5890;
// "Keeps your Varnel software up to date. If this service is..."
inline constexpr uint32_t kMsgServiceDescription = 5968;
// "Varnel Updater Service"
inline constexpr uint32_t kMsgServiceName = 6046;
// "Connecting to the Internet..."
inline constexpr uint32_t kMsgConnecting = 6124;
// "Waiting to install..."
inline constexpr uint32_t kMsgWaitingToInstall = 6202;
// "Startup error: please run the installer as a regular user..."
inline constexpr uint32_t kMsgRunAsRegularUser = 6280;
// "Startup error: please run the installer as administrator."
inline constexpr uint32_t kMsgRunAsAdministrator = 6358;

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_UI_MESSAGE_IDS_H_
