// The entry of every role of the updater program: hardens the process,
// completes its command line, opens the scope's log and event history,
// records the start, starts the thread pool, COM and the IPC support, runs
// the mode the switches select, records the end and ends the process with
// the mode's exit code.
#ifndef BRISEL_UPDATER_MAIN_UPDATER_MAIN_H_
#define BRISEL_UPDATER_MAIN_UPDATER_MAIN_H_

#include <stddef.h>

#include <string>

#include "base/time/time.h"

namespace updater {

inline constexpr char kDefaultVerboseLogging[] =
    "*/components/winhttp/*=1,*/components/update_client/*=2,"
    "*/brisel/enterprise_companion/*=2,*/brisel/updater/*=2";

inline constexpr int kErrorComInitializationFailed = 75008;

// Ends the process with TerminateProcess; returns only when that fails. The
// arguments are not used: the command line is the process's own.
int UpdaterMain(int argc, const char* const* argv);

// Any C runtime invalid-parameter report or pure virtual call crashes the
// process at once.
void InstallCrtFailureHandlers();

// The process-wide pool named `name`, started with N - 1 foreground
// workers on N >= 5 logical processors (else 3), each in the COM
// multithreaded apartment.
void InitializeThreadPool(const std::string& name);
size_t MaxForegroundWorkersFor(size_t processors);

// How long the end of a run waits for the pool's shutdown-blocking work.
inline constexpr base::TimeDelta kThreadPoolShutdownLimit = base::Seconds(10);

// Shuts the process-wide pool down and joins its threads, waiting at most
// `limit`: a COM call that a stalled server never answers holds its
// client's shutdown-blocking sequence for ever, and the process must still
// end with its mode's code. True when the pool is gone; false, logged, when
// its threads may still run (the pool is then left to the process's end).
bool ShutDownThreadPool(base::TimeDelta limit);

}  // namespace updater

#endif  // BRISEL_UPDATER_MAIN_UPDATER_MAIN_H_
