// The COM test server with the maker's class served too:
//   ferrow_com_test_server.exe [--system] --group=ActiveUser ...
// takes the switches of the COM server's own test server.
#include "brisel/updater/app/server/win/test/com_test_server.h"
#include "ferrow/updater/app/server/win/ferrow_com_classes.h"

int wmain() {
  ferrow::InstallFerrowUpdaterCreator();
  return updater::test::RunComTestServer();
}
