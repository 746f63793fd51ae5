// Process ids that no later process of a test program may get.
#ifndef BASE_TEST_STARTED_PROCESSES_H_
#define BASE_TEST_STARTED_PROCESSES_H_

namespace base::test {

// Keeps, for the program's life, a handle to each process that this program
// started and that still runs (under Wine, COM starts a local server from
// its client's process), so that no later process gets its id: Windows and
// Wine give no process the id of one that a handle still names. Wine names
// a server's apartment, its objects and its RPC endpoint by its process id,
// and what a client's RPC keeps of an endpoint can outlive the server it
// met there (a proxy manager that a failed unmarshal leaves behind keeps
// it for good): a new server of the same id then refuses the client's
// binds (RPC_S_NO_CONTEXT_AVAILABLE), so the remote AddRef of an
// activation's unmarshal fails with RPC_S_CALL_FAILED_DNE, and as no
// object of it is made, that server stays up for the next case to fail
// so too. Call it while the servers a case used still run.
void HoldIdsOfStartedProcesses();

}  // namespace base::test

#endif  // BASE_TEST_STARTED_PROCESSES_H_
