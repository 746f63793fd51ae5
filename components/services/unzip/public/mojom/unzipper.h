// unzip.mojom.Unzipper, written by hand as generated code would be: its
// proxy, stub and validation table. The methods that read an archive or an
// xz file handed over open:
//   interface Unzipper {
//     DetectEncoding(ReadOnlyFile zip_file) => (int32 encoding);
//     GetExtractedInfo(ReadOnlyFile zip_file) => (ArchiveInfo info);
//     DecodeXz(ReadOnlyFile input, File output) => (bool result);
//   };
// None may be called blocking. Extraction (`Unzip`, ordinal 0x47CB497B)
// needs the directory service's connection and is not served yet: its
// requests are refused as an unknown method.
#ifndef COMPONENTS_SERVICES_UNZIP_PUBLIC_MOJOM_UNZIPPER_H_
#define COMPONENTS_SERVICES_UNZIP_PUBLIC_MOJOM_UNZIPPER_H_

#include <stdint.h>

#include <memory>
#include <span>

#include "base/files/file.h"
#include "base/functional/callback.h"
#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/message_receiver.h"

namespace unzip::mojom {

inline constexpr uint32_t kUnzipOrdinal = 0x47CB497B;
inline constexpr uint32_t kDetectEncodingOrdinal = 0x0098E2C4;
inline constexpr uint32_t kGetExtractedInfoOrdinal = 0x17F1C53D;
inline constexpr uint32_t kDecodeXzOrdinal = 0x40E3BCBF;

struct ArchiveInfo {
  bool size_is_valid = false;
  uint64_t size = 0;
  bool is_encrypted = false;
  bool uses_aes_encryption = false;

  friend bool operator==(const ArchiveInfo&, const ArchiveInfo&) = default;
};

class UnzipperProxy;
class UnzipperStub;

class Unzipper {
 public:
  static constexpr char Name_[] = "unzip.mojom.Unzipper";
  static constexpr uint32_t Version_ = 0;
  static constexpr bool kHasSyncMethods = false;
  static constexpr std::span<const uint32_t> kSyncMethodOrdinals{};

  using Proxy_ = UnzipperProxy;
  using Stub_ = UnzipperStub;
  class RequestValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  class ResponseValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  static base::sequence_manager::IpcMethodInfoFunction MessageToMethodInfo_(
      mojo::Message& message);
  static const char* MessageToMethodName_(mojo::Message& message);

  using DetectEncodingCallback = base::OnceCallback<void(int32_t)>;
  using GetExtractedInfoCallback = base::OnceCallback<void(ArchiveInfo)>;
  using DecodeXzCallback = base::OnceCallback<void(bool)>;

  virtual ~Unzipper() = default;
  virtual void DetectEncoding(base::File zip_file,
                              DetectEncodingCallback callback) = 0;
  virtual void GetExtractedInfo(base::File zip_file,
                                GetExtractedInfoCallback callback) = 0;
  virtual void DecodeXz(base::File input,
                        base::File output,
                        DecodeXzCallback callback) = 0;
};

class UnzipperProxy {
 public:
  explicit UnzipperProxy(mojo::InterfaceEndpointClient* client)
      : client_(client) {}

  // The archive and the xz input travel as read-only files: a handle with
  // write, delete or security rights is a programming error.
  void DetectEncoding(base::File zip_file,
                      Unzipper::DetectEncodingCallback callback);
  void GetExtractedInfo(base::File zip_file,
                        Unzipper::GetExtractedInfoCallback callback);
  void DecodeXz(base::File input,
                base::File output,
                Unzipper::DecodeXzCallback callback);

 private:
  mojo::InterfaceEndpointClient* const client_;
};

class UnzipperStub : public mojo::MessageReceiverWithResponderStatus {
 public:
  explicit UnzipperStub(Unzipper* impl) : impl_(impl) {}

  bool Accept(mojo::Message* message) override;
  bool AcceptWithReply(
      mojo::Message* message,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override;

 private:
  Unzipper* const impl_;
};

// Requests and replies as the proxy and the stub write them, for tests that
// damage them.
mojo::Message BuildDetectEncodingRequest(base::File zip_file);
mojo::Message BuildGetExtractedInfoRequest(base::File zip_file);
mojo::Message BuildDecodeXzRequest(base::File input, base::File output);
mojo::Message BuildDetectEncodingReply(uint64_t request_id, int32_t encoding);
mojo::Message BuildGetExtractedInfoReply(uint64_t request_id,
                                         const ArchiveInfo& info);
mojo::Message BuildDecodeXzReply(uint64_t request_id, bool result);

}  // namespace unzip::mojom

#endif  // COMPONENTS_SERVICES_UNZIP_PUBLIC_MOJOM_UNZIPPER_H_
