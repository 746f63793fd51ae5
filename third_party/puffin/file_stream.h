#ifndef THIRD_PARTY_PUFFIN_FILE_STREAM_H_
#define THIRD_PARTY_PUFFIN_FILE_STREAM_H_

#include "base/files/file.h"
#include "third_party/puffin/byte_stream.h"

namespace puffin {

// A stream over one open file, which it takes over.
class FileStream : public ByteStream {
 public:
  explicit FileStream(base::File file) : file_(std::move(file)) {}
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream() override;

  bool GetSize(uint64_t* size) const override;
  bool GetOffset(uint64_t* offset) const override;
  bool Seek(uint64_t offset) override;
  bool Read(void* buffer, uint64_t length) override;
  bool Write(const void* buffer, uint64_t length) override;
  bool Close() override;

 private:
  // Mutable: asking a file for its size or position needs a non-const handle.
  mutable base::File file_;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_FILE_STREAM_H_
