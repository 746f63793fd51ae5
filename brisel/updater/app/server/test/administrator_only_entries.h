// Every entry point of the system scope's two transports that reaches an
// operation of the update service that only an administrator (or
// LocalSystem) may ask for. The COM server's tests call each COM entry and
// the mojo stub's tests each mojo entry as a caller with a limited token,
// and expect each refused with nothing done; a row added here fails both
// until each transport's test knows how to call it.
#ifndef BRISEL_UPDATER_APP_SERVER_TEST_ADMINISTRATOR_ONLY_ENTRIES_H_
#define BRISEL_UPDATER_APP_SERVER_TEST_ADMINISTRATOR_ONLY_ENTRIES_H_

namespace updater::test {

struct AdministratorOnlyEntry {
  // The update service's operation the entry leads to.
  const char* operation;
  // The COM member, as "Interface::Member".
  const char* com_entry;
  // The mojo method, or null where the COM entry has no mojo twin (the
  // legacy objects' cancels, which the mojo interface's CancelInstalls
  // stands for).
  const char* mojo_entry;
};

inline constexpr AdministratorOnlyEntry kAdministratorOnlyEntries[] = {
    {"CancelInstalls", "IUpdater::CancelInstalls", "CancelInstalls"},
    {"CancelInstalls", "IAppBundleWeb::cancel", nullptr},
    {"CancelInstalls", "IAppWeb::cancel", nullptr},
    {"RegisterApp", "IUpdater::RegisterApp2", "RegisterApp"},
    {"Install", "IUpdater::Install2", "Install"},
    {"RunInstaller", "IUpdater::RunInstaller2", "RunInstaller"},
    {"FerrowSetPrefs", "IFerrowUpdater::SetPrefs", "SetPrefs"},
    {"FerrowSendLogMessages", "IFerrowUpdater::SendLogMessages",
     "SendLogMessages"},
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_APP_SERVER_TEST_ADMINISTRATOR_ONLY_ENTRIES_H_
