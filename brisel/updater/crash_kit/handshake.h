// What a crash-kit client shares with its handler process: one shared
// record and three events, whose inherited handle values travel on the
// handler's command line.
#ifndef BRISEL_UPDATER_CRASH_KIT_HANDSHAKE_H_
#define BRISEL_UPDATER_CRASH_KIT_HANDSHAKE_H_

#include <stdint.h>

namespace crash_kit {

// The handler's own switches.
inline constexpr char kDatabaseSwitch[] = "database";
inline constexpr char kUrlSwitch[] = "url";
inline constexpr char kAnnotationSwitch[] = "annotation";
inline constexpr char kAttachmentSwitch[] = "attachment";
// Where the handler keeps its histograms in ".pma" files; none when absent.
inline constexpr char kMetricsDirSwitch[] = "metrics-dir";
// "mapping,request,done,ready,client": decimal handle values.
inline constexpr char kHandshakeSwitch[] = "handshake";

// The exception code of a dump asked for without a crash.
inline constexpr uint32_t kSimulatedExceptionCode = 0x517a7ed;

inline constexpr uint32_t kCrashKeysCapacity = 64 * 1024;

// Written by the client before it signals a request; read by the handler.
struct DumpRequest {
  uint32_t thread_id;
  uint32_t crash_keys_size;
  // The client's EXCEPTION_POINTERS, in the client's address space.
  uint64_t exception_pointers;
  // "name=value" lines of the crash keys set at the time.
  char crash_keys[kCrashKeysCapacity];
};

}  // namespace crash_kit

#endif  // BRISEL_UPDATER_CRASH_KIT_HANDSHAKE_H_
