/*
 * Runs the COM test server; its result becomes the exit code.
 */
#include "brisel/updater/app/server/win/test/com_test_server.h"

int wmain() {
  return updater::test::RunComTestServer();
}
