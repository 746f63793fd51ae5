// unzip.mojom.Unzipper, UnzipFilter and UnzipListener, written by hand as
// generated code would be: their proxies, stubs and validation tables.
//   interface Unzipper {
//     Unzip(ReadOnlyFile zip_file, pending_remote<storage.mojom.Directory>
//           output_dir, UnzipOptions options,
//           pending_remote<UnzipFilter>? filter,
//           pending_remote<UnzipListener>? listener) => (bool result);
//     DetectEncoding(ReadOnlyFile zip_file) => (int32 encoding);
//     GetExtractedInfo(ReadOnlyFile zip_file) => (ArchiveInfo info);
//     DecodeXz(ReadOnlyFile input, File output) => (bool result);
//   };
//   interface UnzipFilter { [Sync] ShouldUnzipFile(FilePath path)
//                               => (bool result); };
//   interface UnzipListener { OnUnzipProgress(uint64 bytes); };
// No method of Unzipper may be called blocking.
#ifndef COMPONENTS_SERVICES_UNZIP_PUBLIC_MOJOM_UNZIPPER_H_
#define COMPONENTS_SERVICES_UNZIP_PUBLIC_MOJOM_UNZIPPER_H_

#include <stdint.h>

#include <memory>
#include <span>
#include <string>

#include "base/files/file.h"
#include "base/functional/callback.h"
#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/message_receiver.h"
#include "mojo/public/cpp/bindings/method_trace.h"
#include "mojo/public/cpp/bindings/serialization.h"

namespace unzip::mojom {

// The ordinal is the first argument of every mojo::Message built for a method, and so names the
// method on the wire. Both ends must agree on it: change a value and a peer built with the old one
// no longer knows the call. The six differ across the three interfaces as well, so a call sent to
// the wrong interface is refused rather than taken for another method.
inline constexpr uint32_t kUnzipOrdinal = 0x47CB497B;
inline constexpr uint32_t kDetectEncodingOrdinal = 0x0098E2C4;
inline constexpr uint32_t kGetExtractedInfoOrdinal = 0x17F1C53D;
inline constexpr uint32_t kDecodeXzOrdinal = 0x40E3BCBF;
inline constexpr uint32_t kShouldUnzipFileOrdinal = 0x507B0769;
inline constexpr uint32_t kOnUnzipProgressOrdinal = 0x48E61139;

// The defaults ask for no detection: `encoding` starts empty, which means UTF-8, so a caller who
// wants the names guessed must set "auto". The proxy takes the struct by const reference, while
// the implementation gets one of its own by value.
struct UnzipOptions {
  // "auto" asks for detection; anything else names the code page, the
  // empty name meaning UTF-8.
  std::string encoding;
  std::string password;
  bool encrypt_output = false;
  bool scrambled = false;
};

// Test code fills this by position, as in {true, 4000, false, false}, so the order of the fields
// is part of its use. A default object says that the size is not known, which is not the same as a
// known size of 0.
struct ArchiveInfo {
  bool size_is_valid = false;
  uint64_t size = 0;
  bool is_encrypted = false;
  bool uses_aes_encryption = false;

  // Compares all four fields, and `size` counts even when `size_is_valid` is false: {false, 0} and
  // {false, 5} are unequal.
  friend bool operator==(const ArchiveInfo&, const ArchiveInfo&) = default;
};

// Declared ahead because Unzipper names both as Proxy_ and Stub_, while their own definitions need
// Unzipper first, the proxy for its callback types.
class UnzipperProxy;
class UnzipperStub;

// What the service implements. Its static members and nested types are what templates such as
// Remote and Receiver take from an interface. Files come in by value, so the implementation owns
// the handles, and each answer goes through a OnceCallback, which can run at most once.
class Unzipper {
 public:
  static constexpr char Name_[] = "unzip.mojom.Unzipper";
  static constexpr uint32_t Version_ = 0;
  // Must agree with the list below: false goes with an empty span. UnzipperProxy accordingly has
  // no overload that waits for its result.
  static constexpr bool kHasSyncMethods = false;
  static constexpr std::span<const uint32_t> kSyncMethodOrdinals{};

  using Proxy_ = UnzipperProxy;
  using Stub_ = UnzipperStub;
  // Checks a message on the receiving end before the stub acts on it. A request it refuses ends
  // the connection without an answer, so a caller sees a disconnect and no false result.
  class RequestValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  // The same check on the caller's end, for replies. A refused reply never reaches its callback;
  // the caller sees the disconnect.
  class ResponseValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  static base::sequence_manager::IpcMethodInfoFunction MessageToMethodInfo_(
      mojo::Message& message);
  static const char* MessageToMethodName_(mojo::Message& message);
  // Each method's trace hash, by ordinal.
  static std::span<const mojo::MethodTrace> Traces_();

  using UnzipCallback = base::OnceCallback<void(bool)>;
  using DetectEncodingCallback = base::OnceCallback<void(int32_t)>;
  using GetExtractedInfoCallback = base::OnceCallback<void(ArchiveInfo)>;
  using DecodeXzCallback = base::OnceCallback<void(bool)>;

  virtual ~Unzipper() = default;
  // `filter` and `listener` may hold no pipe.
  virtual void Unzip(base::File zip_file,
                     mojo::PendingRemoteEndpoint output_dir,
                     UnzipOptions options,
                     mojo::PendingRemoteEndpoint filter,
                     mojo::PendingRemoteEndpoint listener,
                     UnzipCallback callback) = 0;
  // The answer is a number, such as 42 for the tests' cp866.zip, whereas UnzipOptions::encoding
  // takes a name; one cannot be passed on as the other.
  virtual void DetectEncoding(base::File zip_file,
                              DetectEncodingCallback callback) = 0;
  // Look at `size_is_valid` in the answer before using `size`.
  virtual void GetExtractedInfo(base::File zip_file,
                                GetExtractedInfoCallback callback) = 0;
  // The caller gives its output handle away with the call, so to read the result it has to open
  // the file again by path. A request whose output is not a valid file is refused by the validator
  // and gets no false answer.
  virtual void DecodeXz(base::File input,
                        base::File output,
                        DecodeXzCallback callback) = 0;
};

// The caller's half: turns each call into a message for `client_`. It does not derive from
// Unzipper, which leaves its signatures free to differ, as with the options taken by const
// reference.
class UnzipperProxy {
 public:
  explicit UnzipperProxy(mojo::InterfaceEndpointClient* client)
      : client_(client) {}

  // The archive and the xz input travel as read-only files: a handle with
  // write, delete or security rights is a programming error.
  void Unzip(base::File zip_file,
             mojo::PendingRemoteEndpoint output_dir,
             const UnzipOptions& options,
             mojo::PendingRemoteEndpoint filter,
             mojo::PendingRemoteEndpoint listener,
             Unzipper::UnzipCallback callback);
  void DetectEncoding(base::File zip_file,
                      Unzipper::DetectEncodingCallback callback);
  void GetExtractedInfo(base::File zip_file,
                        Unzipper::GetExtractedInfoCallback callback);
  void DecodeXz(base::File input,
                base::File output,
                Unzipper::DecodeXzCallback callback);

 private:
  // A bare pointer set once, so the client must stay alive for as long as calls are made through
  // this proxy.
  mojo::InterfaceEndpointClient* const client_;
};

// The service's half: turns messages back into calls on `impl_`. Every method of Unzipper has a
// reply, so valid requests come in through AcceptWithReply; one whose flags expect no reply closes
// the connection.
class UnzipperStub : public mojo::MessageReceiverWithResponderStatus {
 public:
  explicit UnzipperStub(Unzipper* impl) : impl_(impl) {}

  bool Accept(mojo::Message* message) override;
  // The stub takes ownership of `responder`, so the reply can be sent after this returns, whenever
  // the implementation runs its callback.
  bool AcceptWithReply(
      mojo::Message* message,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override;

 private:
  // Not owned; the implementation must outlive the stub.
  Unzipper* const impl_;
};

class UnzipFilterProxy;
class UnzipFilterStub;

// Runs the other way from Unzipper: the client implements it and hands the service a remote in
// Unzip, and the service then calls back into the client.
class UnzipFilter {
 public:
  static constexpr char Name_[] = "unzip.mojom.UnzipFilter";
  static constexpr uint32_t Version_ = 0;
  static constexpr bool kHasSyncMethods = true;
  // A named array, since the span below holds only a pointer and a length and needs storage that
  // lasts.
  static constexpr uint32_t kSyncMethods[] = {kShouldUnzipFileOrdinal};
  static constexpr std::span<const uint32_t> kSyncMethodOrdinals{kSyncMethods};

  using Proxy_ = UnzipFilterProxy;
  using Stub_ = UnzipFilterStub;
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
  // Each method's trace hash, by ordinal.
  static std::span<const mojo::MethodTrace> Traces_();

  using ShouldUnzipFileCallback = base::OnceCallback<void(bool)>;

  virtual ~UnzipFilter() = default;
  virtual void ShouldUnzipFile(const base::FilePath& path,
                               ShouldUnzipFileCallback callback) = 0;
};

class UnzipFilterProxy {
 public:
  explicit UnzipFilterProxy(mojo::InterfaceEndpointClient* client)
      : client_(client) {}

  // The second argument chooses the form: a callback returns at once, a bool pointer blocks until
  // the reply or the end of the call.
  void ShouldUnzipFile(const base::FilePath& path,
                       UnzipFilter::ShouldUnzipFileCallback callback);
  // The blocking form: false when the call ended without a reply.
  bool ShouldUnzipFile(const base::FilePath& path, bool* result);

 private:
  mojo::InterfaceEndpointClient* const client_;
};

// As in UnzipperStub, the one method needs a reply, so a valid call comes through AcceptWithReply.
class UnzipFilterStub : public mojo::MessageReceiverWithResponderStatus {
 public:
  explicit UnzipFilterStub(UnzipFilter* impl) : impl_(impl) {}

  bool Accept(mojo::Message* message) override;
  bool AcceptWithReply(
      mojo::Message* message,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override;

 private:
  UnzipFilter* const impl_;
};

class UnzipListenerProxy;
class UnzipListenerStub;

// Also implemented by the client, but one way: its method has no callback, so the service gets no
// sign that a report was taken.
class UnzipListener {
 public:
  static constexpr char Name_[] = "unzip.mojom.UnzipListener";
  static constexpr uint32_t Version_ = 0;
  static constexpr bool kHasSyncMethods = false;
  static constexpr std::span<const uint32_t> kSyncMethodOrdinals{};

  using Proxy_ = UnzipListenerProxy;
  using Stub_ = UnzipListenerStub;
  class RequestValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  // No method here has a reply, so there is no valid response to accept; the type keeps the set of
  // members the same as in the other two interfaces.
  class ResponseValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  static base::sequence_manager::IpcMethodInfoFunction MessageToMethodInfo_(
      mojo::Message& message);
  static const char* MessageToMethodName_(mojo::Message& message);
  // Each method's trace hash, by ordinal.
  static std::span<const mojo::MethodTrace> Traces_();

  virtual ~UnzipListener() = default;
  virtual void OnUnzipProgress(uint64_t bytes) = 0;
};

class UnzipListenerProxy {
 public:
  explicit UnzipListenerProxy(mojo::InterfaceEndpointClient* client)
      : client_(client) {}

  void OnUnzipProgress(uint64_t bytes);

 private:
  mojo::InterfaceEndpointClient* const client_;
};

// The reverse of the other two stubs: valid calls come through Accept, and a progress message that
// expects a reply closes the connection.
class UnzipListenerStub : public mojo::MessageReceiverWithResponderStatus {
 public:
  explicit UnzipListenerStub(UnzipListener* impl) : impl_(impl) {}

  bool Accept(mojo::Message* message) override;
  bool AcceptWithReply(
      mojo::Message* message,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override;

 private:
  UnzipListener* const impl_;
};

// Requests and replies as the proxy and the stub write them, for tests that
// damage them.
mojo::Message BuildUnzipRequest(base::File zip_file,
                                mojo::PendingRemoteEndpoint output_dir,
                                const UnzipOptions& options,
                                mojo::PendingRemoteEndpoint filter,
                                mojo::PendingRemoteEndpoint listener);
// `request_id` must be the id read from the request, since that is how the caller's end finds the
// waiting callback.
mojo::Message BuildUnzipReply(uint64_t request_id, bool result);
// The request builders take no id; a sender that wants its reply matched calls set_request_id on
// the result.
mojo::Message BuildDetectEncodingRequest(base::File zip_file);
mojo::Message BuildGetExtractedInfoRequest(base::File zip_file);
// Takes an invalid `output` too, which is how the tests make a request that the receiving end must
// refuse.
mojo::Message BuildDecodeXzRequest(base::File input, base::File output);
mojo::Message BuildDetectEncodingReply(uint64_t request_id, int32_t encoding);
mojo::Message BuildGetExtractedInfoReply(uint64_t request_id,
                                         const ArchiveInfo& info);
mojo::Message BuildDecodeXzReply(uint64_t request_id, bool result);
mojo::Message BuildShouldUnzipFileRequest(const base::FilePath& path);
mojo::Message BuildOnUnzipProgressRequest(uint64_t bytes);

}  // namespace unzip::mojom

#endif  // COMPONENTS_SERVICES_UNZIP_PUBLIC_MOJOM_UNZIPPER_H_
