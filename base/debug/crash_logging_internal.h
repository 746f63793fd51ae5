// The process-wide crash-key store, shared by the keys' functions
// (crash_logging.cc) and the store's installation (crash_key_backend.cc).
#ifndef BASE_DEBUG_CRASH_LOGGING_INTERNAL_H_
#define BASE_DEBUG_CRASH_LOGGING_INTERNAL_H_

namespace base::debug {

class CrashKeyBackend;

namespace internal {

extern CrashKeyBackend* g_crash_key_backend;

}  // namespace internal
}  // namespace base::debug

#endif  // BASE_DEBUG_CRASH_LOGGING_INTERNAL_H_
