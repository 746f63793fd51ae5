// The COM server of the COM server's tests (see com_test_server.cc for its
// switches): a program's main function runs it, after handing down the
// creators of the classes its layer adds.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_TEST_COM_TEST_SERVER_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_TEST_COM_TEST_SERVER_H_

namespace updater::test {

// Serves until the server's COM count falls to 0 or it is told to quit;
// the process's exit code.
int RunComTestServer();

}  // namespace updater::test

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_TEST_COM_TEST_SERVER_H_
