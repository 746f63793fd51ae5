// ZipReader walks a zip archive entry by entry over minizip and extracts
// entries through EntryWriter objects. Entry names are decoded from a named
// code page (or the entry's UTF-8 Unicode Path field) and made safe to join
// under a destination directory before anyone sees them.
#ifndef THIRD_PARTY_ZLIB_ZEMBLA_ZIP_READER_H_
#define THIRD_PARTY_ZLIB_ZEMBLA_ZIP_READER_H_

#include <windows.h>

#include <stdint.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/time/time.h"
#include "ferrow/components/extended_files/extended_file.h"

namespace base {
class TickClock;
}

namespace zip {

class ZipEntryDecryptor;

// The current entry; owned by the reader and valid until the next
// ZipReader::NextEntry or ZipReader::Close.
struct ZipEntryInfo {
  // The UTF-8 name of the Unicode Path field when there is one, else the
  // stored name bytes up to their first zero byte.
  std::string raw_name;
  // Relative, with "/" separators; never holds a component that Windows
  // resolves to the current or the parent directory.
  base::FilePath path;
  int64_t original_size = 0;
  // The DOS date and time read as UTC; the Unix epoch when they are invalid.
  base::Time last_modified;
  bool is_directory = false;
  // The entry must not be extracted.
  bool is_unsafe = true;
  bool is_encrypted = false;
  bool uses_aes_encryption = false;
};

// A caller's random-access, read-only byte source.
class ZipByteSource {
 public:
  virtual ~ZipByteSource() = default;
  // Reads at the current position: the byte count, negative on error.
  virtual int64_t ReadBytes(char* data, int64_t size) = 0;
  // Seeks to an absolute position.
  virtual bool Seek(int64_t position) = 0;
  virtual int64_t GetPosition() = 0;
  virtual int64_t GetLength() = 0;
};

// Writes one entry. A writer lives for one entry.
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  // Makes the output ready; false abandons the entry.
  virtual bool Prepare() = 0;
  // True only when every byte was written.
  virtual bool Append(std::span<const uint8_t> data) = 0;
  // Last access = now, last modification = `time`.
  virtual void SetLastModified(base::Time time) = 0;
  virtual void SetPermissions(int mode) {}
  // Undoes a partial output.
  virtual void Discard() = 0;
};

// Fills a file the caller opened for writing, plain or encrypted.
class FileEntryWriter : public EntryWriter {
 public:
  // A plain file.
  explicit FileEntryWriter(base::File file);
  explicit FileEntryWriter(ferrow::ExtendedFile file);
  ~FileEntryWriter() override;

  bool Prepare() override;
  bool Append(std::span<const uint8_t> data) override;
  void SetLastModified(base::Time time) override;
  // Truncates to length 0.
  void Discard() override;

 protected:
  // A plain extended file over `file`.
  static ferrow::ExtendedFile PlainFile(base::File file);

  ferrow::ExtendedFile file_;
};

// Creates a new file at a path; an existing file is never overwritten.
class PathEntryWriter : public FileEntryWriter {
 public:
  explicit PathEntryWriter(base::FilePath path);
  ~PathEntryWriter() override;

  bool Prepare() override;
  // Truncates, closes and deletes the file.
  void Discard() override;

 private:
  base::FilePath path_;
};

class ZipReader {
 public:
  // Bytes read since the last report.
  using ProgressCallback = base::RepeatingCallback<void(uint64_t)>;

  // `clock` (not owned) paces progress reports; the default tick clock when
  // null.
  explicit ZipReader(const base::TickClock* clock = nullptr);
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  // The code page of stored names; empty means "UTF-8".
  void SetEncoding(std::string encoding) { encoding_ = std::move(encoding); }
  // Used only to open encrypted entries.
  void SetPassword(std::string password) { password_ = std::move(password); }

  // The caller keeps the handle, which must stay open while the reader
  // lives.
  bool OpenFromHandle(HANDLE handle);
  // The source must outlive the reader's use of it.
  bool OpenFromSource(ZipByteSource* source);

  // The next entry in archive order, or null at the end or on failure.
  const ZipEntryInfo* NextEntry();

  // Extracts the entry NextEntry returned last.
  bool ExtractEntry(EntryWriter* writer,
                    const ProgressCallback& progress = ProgressCallback());

  void Close();

  bool ok() const { return ok_; }
  uint32_t entry_count() const { return entry_count_; }

  // Makes `name` safe to join under a directory: "." and ".." and whatever
  // Windows shortens to them become "DOT" and "UP", a leading "/" becomes
  // "ROOT", characters Windows refuses in names become U+FFFD.
  static void SanitizePath(std::u16string_view name,
                           base::FilePath* path,
                           bool* is_directory,
                           bool* is_unsafe);

 private:
  class SourceFiles;

  bool OpenFiles();
  bool OpenWithFunctions(void* file_functions);
  bool ReadGlobalInfo();
  bool ReadEntryInfo();
  // Where the current entry's stored bytes start in the source; 0 when they
  // do not fit in it.
  uint64_t EntryDataStart();
  // Reads the encryption header of the current entry and checks the
  // password: UNZ_OK, or the status to report.
  int StartDecryption(std::unique_ptr<ZipEntryDecryptor>* decryptor);
  // Reads the current entry's data straight from the source, decrypts it
  // when `decryptor` is given, and decodes it; false on any damage. The
  // entry is open in minizip (raw).
  bool DecodeEntryData(EntryWriter* writer,
                       const ProgressCallback& progress,
                       ZipEntryDecryptor* decryptor,
                       uint32_t* crc,
                       uint64_t* written);
  // Feeds the `unread` rest of the stored data and the trailer to
  // `decryptor`: whether they authenticate the entry.
  bool FinishDecryption(ZipEntryDecryptor* decryptor, uint64_t unread);
  void ReportProgress(const ProgressCallback& progress, uint64_t bytes);
  void Reset();

  std::string encoding_;
  std::string password_;
  // minizip's archive handle; null when closed.
  void* zip_file_ = nullptr;
  // What minizip reads through while the archive is open.
  std::unique_ptr<SourceFiles> files_;
  uint32_t entry_count_ = 0;
  uint32_t next_index_ = 0;
  bool reached_end_ = true;
  bool ok_ = false;
  ZipEntryInfo entry_;
  // What the central directory records of the current entry, against which
  // its extracted bytes are checked.
  uint16_t entry_method_ = 0;
  uint32_t entry_crc_ = 0;
  uint64_t entry_size_ = 0;
  uint64_t entry_compressed_size_ = 0;
  // False for AES entries that leave the CRC-32 out.
  bool entry_check_crc_ = true;
  // 1 to 3 for an AES entry, else 0.
  uint8_t entry_aes_strength_ = 0;
  // What the last byte of a traditional encryption header must be.
  uint8_t entry_password_check_ = 0;
  // Taken once and kept for the reader's life: walking thousands of entries
  // then asks nothing of the heap per entry. minizip writes the bytes read
  // before they are read, so they are not cleared.
  std::unique_ptr<char[]> name_buffer_;
  std::unique_ptr<uint8_t[]> extra_buffer_;
  std::unique_ptr<uint8_t[]> input_buffer_;
  std::unique_ptr<uint8_t[]> output_buffer_;
  // The raw-deflate decoder, reset for each entry, so that its window is
  // not taken and given back per entry.
  class Inflater;
  std::unique_ptr<Inflater> inflater_;

  const base::TickClock* clock_;
  uint64_t pending_bytes_ = 0;
  base::TimeTicks next_report_time_;
  base::TimeDelta progress_period_ = base::Seconds(1);
};

// The text of a minizip status for log messages.
std::string UnzipErrorText(int status);

// Converts `bytes` from the code page `code_page` to UTF-16; bytes that do
// not map become U+FFFD. False, with `output` cleared, when the code page is
// unknown or the conversion fails.
bool ConvertToUtf16(std::string_view bytes,
                    const std::string& code_page,
                    std::u16string* output);

}  // namespace zip

#endif  // THIRD_PARTY_ZLIB_ZEMBLA_ZIP_READER_H_
