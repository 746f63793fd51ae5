// patch.mojom.FilePatcher, written by hand as generated code would be: its
// proxy, stub and validation table.
//   interface FilePatcher {
//     PatchFilePuffPatch(ReadOnlyFile old_file, ReadOnlyFile patch_file,
//                        File output_file) => (int32 result);
//     PatchFileZucchini(ReadOnlyFile old_file, ReadOnlyFile patch_file,
//                       File output_file) => (ApplyStatus result);
//   };
#ifndef COMPONENTS_SERVICES_PATCH_SERVICE_PUBLIC_MOJOM_FILE_PATCHER_H_
#define COMPONENTS_SERVICES_PATCH_SERVICE_PUBLIC_MOJOM_FILE_PATCHER_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <span>

#include "base/files/file.h"
#include "base/functional/callback.h"
#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/message_receiver.h"
#include "mojo/public/cpp/bindings/method_trace.h"

namespace patch::mojom {

inline constexpr uint32_t kPatchFilePuffPatchOrdinal = 0x2CFF5C1B;
inline constexpr uint32_t kPatchFileZucchiniOrdinal = 0x4CAE3482;
// The largest zucchini ApplyStatus.
inline constexpr int32_t kMaxZucchiniStatus = 10;

class FilePatcherProxy;
class FilePatcherStub;

class FilePatcher {
 public:
  static constexpr char Name_[] = "patch.mojom.FilePatcher";
  static constexpr uint32_t Version_ = 0;
  static constexpr bool kHasSyncMethods = false;
  static constexpr std::span<const uint32_t> kSyncMethodOrdinals{};

  using Proxy_ = FilePatcherProxy;
  using Stub_ = FilePatcherStub;
  class RequestValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  class ResponseValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  // For a request, the function yielding its method's trace identifier
  // (null for an unknown ordinal); and the name it is traced by.
  static base::sequence_manager::IpcMethodInfoFunction MessageToMethodInfo_(
      mojo::Message& message);
  static const char* MessageToMethodName_(mojo::Message& message);
  // Each method's trace identifier, by ordinal.
  static std::span<const mojo::MethodTrace> Traces_();

  // Puffin's status (1 is success), or zucchini's ApplyStatus (0 is
  // success, at most 10).
  using PatchCallback = base::OnceCallback<void(int32_t)>;

  virtual ~FilePatcher() = default;
  virtual void PatchFilePuffPatch(base::File old_file,
                                  base::File patch_file,
                                  base::File output_file,
                                  PatchCallback callback) = 0;
  virtual void PatchFileZucchini(base::File old_file,
                                 base::File patch_file,
                                 base::File output_file,
                                 PatchCallback callback) = 0;
};

class FilePatcherProxy {
 public:
  explicit FilePatcherProxy(mojo::InterfaceEndpointClient* client)
      : client_(client) {}

  // The old and patch files travel as read-only files: a handle with
  // write, delete or security rights is a programming error.
  void PatchFilePuffPatch(base::File old_file,
                          base::File patch_file,
                          base::File output_file,
                          FilePatcher::PatchCallback callback);
  void PatchFileZucchini(base::File old_file,
                         base::File patch_file,
                         base::File output_file,
                         FilePatcher::PatchCallback callback);

 private:
  mojo::InterfaceEndpointClient* const client_;
};

class FilePatcherStub : public mojo::MessageReceiverWithResponderStatus {
 public:
  explicit FilePatcherStub(FilePatcher* impl) : impl_(impl) {}

  bool Accept(mojo::Message* message) override;
  bool AcceptWithReply(
      mojo::Message* message,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override;

 private:
  FilePatcher* const impl_;
};

// Requests and replies as the proxy and the stub write them, for tests that
// damage them.
mojo::Message BuildPatchRequest(uint32_t ordinal,
                                base::File old_file,
                                base::File patch_file,
                                base::File output_file);
mojo::Message BuildPatchReply(uint32_t ordinal,
                              uint64_t request_id,
                              int32_t result);

}  // namespace patch::mojom

#endif  // COMPONENTS_SERVICES_PATCH_SERVICE_PUBLIC_MOJOM_FILE_PATCHER_H_
