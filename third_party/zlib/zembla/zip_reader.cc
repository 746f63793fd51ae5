/*
 * Walks the entries of a zip archive and decodes their data into writers. minizip parses the
 * records through a read-ahead wrapper, while entry data is read straight from the byte source,
 * decrypted if needed, inflated or passed on, and checked here against the recorded size and
 * CRC-32. The caller opens an archive, steps with NextEntry and may extract the entry it stands
 * on; a failed step ends the walk and clears ok_. Both read paths move the same source, so each
 * seeks before it starts reading. Entry names are decoded to UTF-16 and rewritten component by
 * component before they become paths.
 */
#include "third_party/zlib/zembla/zip_reader.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/path_for_log.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/time/default_tick_clock.h"
#include "base/time/tick_clock.h"
#include "minizip/ioapi.h"
#include "minizip/unzip.h"
#include "third_party/zlib/zembla/zip_entry_decryptor.h"
#include "unicode/ucnv.h"
#include "zlib.h"

namespace zip {

namespace {

// The name buffer holds the longest name the format allows plus a zero.
constexpr size_t kNameBufferSize = 64 * 1024;
// Name lengths are 16-bit in the format, so this limit never cuts a name short.
constexpr uLong kMaxNameBytes = 65535;
constexpr uLong kMaxExtraBytes = 65535;
// Also the most decoded data a writer gets in one Append.
constexpr int kReadChunkSize = 8192;
// What the reader reads of an entry's stored data at a time.
constexpr size_t kInputChunkSize = 64 * 1024;
constexpr uint16_t kUnicodePathFieldId = 0x7075;
// WinZip's AES field: vendor version, "AE", strength, the real method.
constexpr uint16_t kAesFieldId = 0x9901;
constexpr uint16_t kAesFieldSize = 7;
constexpr uint16_t kMethodAes = 99;
// General-purpose flag bit 3: the CRC-32 and sizes follow the data, so the
// traditional header checks against the DOS time instead.
constexpr uLong kFlagDataDescriptor = 1 << 3;
// The status of an entry opened with a wrong password.
constexpr int kBadPasswordStatus = -106;
// Names of up to 127 bytes are converted without a heap allocation; the last unit is for the
// terminator.
constexpr size_t kStackConversionUnits = 128;
// The compression methods the reader decodes.
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

uint16_t ReadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A byte source over an open handle that the caller keeps.
class HandleSource : public ZipByteSource {
 public:
  explicit HandleSource(HANDLE handle) : handle_(handle) {}

  // ReadFile counts in 32 bits and may return less than asked, so this loops in chunks of at most
  // 1 GiB until the size is reached or a read of 0 bytes marks the end. An error after some bytes
  // returns those bytes; -1 means that nothing was read.
  int64_t ReadBytes(char* data, int64_t size) override {
    int64_t total = 0;
    while (total < size) {
      const DWORD chunk =
          static_cast<DWORD>(std::min<int64_t>(size - total, 1 << 30));
      DWORD read = 0;
      if (!::ReadFile(handle_, data + total, chunk, &read, nullptr))
        return total > 0 ? total : -1;
      if (read == 0)
        break;
      total += read;
    }
    return total;
  }
  bool Seek(int64_t position) override {
    LARGE_INTEGER distance;
    distance.QuadPart = position;
    return position >= 0 &&
           ::SetFilePointerEx(handle_, distance, nullptr, FILE_BEGIN);
  }
  int64_t GetPosition() override {
    LARGE_INTEGER zero = {};
    LARGE_INTEGER position;
    if (!::SetFilePointerEx(handle_, zero, &position, FILE_CURRENT))
      return -1;
    return position.QuadPart;
  }
  int64_t GetLength() override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_, &size))
      return -1;
    return size.QuadPart;
  }

 private:
  HANDLE handle_;
};

// What minizip reads through: its header parsing asks for a few bytes at a
// time (a field of 2 or 4 bytes, a name), which would each cost the source a
// system call. Small reads are served from one block read ahead; seeks only
// move the position. The reader's own reads of entry data go to the source
// directly, so every refill seeks the source first.
class ReadAheadSource : public ZipByteSource {
 public:
  explicit ReadAheadSource(ZipByteSource* source) : source_(source) {}

  // Copies from the block while the position lies inside it, and otherwise refills the block or,
  // when 4096 bytes or more are still wanted, reads past it into the caller's memory. As in
  // HandleSource, a failure after some bytes returns the bytes so far.
  int64_t ReadBytes(char* data, int64_t size) override {
    int64_t total = 0;
    while (total < size) {
      if (position_ >= buffer_start_ &&
          position_ < buffer_start_ + buffer_length_) {
        const int64_t offset = position_ - buffer_start_;
        const int64_t chunk = std::min(size - total, buffer_length_ - offset);
        memcpy(data + total, buffer_.get() + offset,
               static_cast<size_t>(chunk));
        total += chunk;
        position_ += chunk;
        continue;
      }
      if (!source_->Seek(position_))
        return total > 0 ? total : -1;
      const int64_t rest = size - total;
      if (rest >= kBlockSize) {
        // Large reads gain nothing from the block.
        const int64_t read = source_->ReadBytes(data + total, rest);
        if (read <= 0)
          return total > 0 ? total : read;
        total += read;
        position_ += read;
        continue;
      }
      // minizip looks for the end records backwards from the end: a read
      // below the block takes the block that ends with it.
      int64_t start = position_;
      // With a block that starts at 9978, a read of 4 bytes at 9000 starts at 9000 + 4 - 4096 =
      // 4908, so the new block ends at 9004 and the next reads further down find their bytes in
      // it. The result never lies above the position, as less than a block is wanted here.
      if (buffer_length_ > 0 && position_ < buffer_start_)
        start = std::max<int64_t>(0, position_ + rest - kBlockSize);
      if (start != position_ && !source_->Seek(start))
        return total > 0 ? total : -1;
      if (!buffer_)
        buffer_ = std::make_unique<char[]>(kBlockSize);
      const int64_t read = source_->ReadBytes(buffer_.get(), kBlockSize);
      buffer_start_ = start;
      buffer_length_ = std::max<int64_t>(read, 0);
      // The read was short and stopped before the wanted position: 0 reports the end of the
      // source, a negative value a failed read. Without this test the loop would refill forever.
      if (start + buffer_length_ <= position_)
        return total > 0 ? total : std::min<int64_t>(read, 0);
    }
    return total;
  }
  // A position past the end is accepted and shows up later as a read of 0 bytes.
  bool Seek(int64_t position) override {
    if (position < 0)
      return false;
    position_ = position;
    return true;
  }
  int64_t GetPosition() override { return position_; }
  int64_t GetLength() override { return source_->GetLength(); }

 private:
  static constexpr int64_t kBlockSize = 4096;

  ZipByteSource* const source_;
  int64_t position_ = 0;
  std::unique_ptr<char[]> buffer_;
  int64_t buffer_start_ = 0;
  // Zero while no block is held, so the range test in ReadBytes cannot match.
  int64_t buffer_length_ = 0;
};

// minizip's file functions over a ZipByteSource. The stream pointer minizip
// passes back is the source itself; closing it never closes anything the
// caller owns.
voidpf OpenSource(voidpf opaque, const void*, int mode) {
  // Any mode but plain reading is refused, as the source cannot be written.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ)
    return nullptr;
  return opaque;
}

// The return type is unsigned, so a failed read and the end of the data both come out as 0 bytes.
uLong ReadSource(voidpf, voidpf stream, void* buf, uLong size) {
  const int64_t read = static_cast<ZipByteSource*>(stream)->ReadBytes(
      static_cast<char*>(buf), size);
  return read < 1 ? 0 : static_cast<uLong>(read);
}

uLong WriteSource(voidpf, voidpf, const void*, uLong) {
  return 0;
}

ZPOS64_T TellSource(voidpf, voidpf stream) {
  const int64_t position = static_cast<ZipByteSource*>(stream)->GetPosition();
  return position < 0 ? static_cast<ZPOS64_T>(-1)
                      : static_cast<ZPOS64_T>(position);
}

// Turns the three kinds of origin into one absolute position, the only kind ZipByteSource knows,
// and returns 0 for success and -1 for failure.
long SeekSource(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* source = static_cast<ZipByteSource*>(stream);
  // minizip's offset is unsigned; read as signed, a step back such as 2^64 - 4 becomes -4.
  const int64_t distance = static_cast<int64_t>(offset);
  int64_t position;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      position = distance;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR: {
      const int64_t current = source->GetPosition();
      if (current < 0)
        return -1;
      position = current + distance;
      break;
    }
    case ZLIB_FILEFUNC_SEEK_END: {
      // "That many bytes before the end".
      const int64_t length = source->GetLength();
      if (length < 0)
        return -1;
      position = length - distance;
      break;
    }
    default:
      return -1;
  }
  if (position < 0)
    return -1;
  return source->Seek(position) ? 0 : -1;
}

int CloseSource(voidpf, voidpf) {
  return 0;
}

int ErrorSource(voidpf, voidpf) {
  return 0;
}

// minizip takes an end-of-central-directory record at offset 0 for a missing
// one, so it refuses an archive without entries, which is nothing but that
// record (and its comment).
bool IsArchiveWithoutEntries(ZipByteSource* source) {
  constexpr size_t kRecordSize = 22;
  uint8_t record[kRecordSize];
  const int64_t length = source->GetLength();
  if (length < static_cast<int64_t>(kRecordSize) || !source->Seek(0) ||
      source->ReadBytes(reinterpret_cast<char*>(record), kRecordSize) !=
          static_cast<int64_t>(kRecordSize)) {
    return false;
  }
  // Every count, size and offset must be 0, and the comment must account for all bytes after the
  // record: with a comment length of 5 the archive has to be exactly 27 bytes long.
  return ReadLe32(record) == 0x06054b50 && ReadLe16(record + 4) == 0 &&
         ReadLe16(record + 6) == 0 && ReadLe16(record + 8) == 0 &&
         ReadLe16(record + 10) == 0 && ReadLe32(record + 12) == 0 &&
         ReadLe32(record + 16) == 0 &&
         length == static_cast<int64_t>(kRecordSize) + ReadLe16(record + 20);
}

enum class ComponentKind { kName, kCurrent, kParent, kDevice };

// Win32 path handling drops trailing dots and spaces from a component, so a
// component made only of them lands on "." or "..". A device name opens the
// device whatever directory it stands in.
ComponentKind ClassifyComponent(std::u16string_view component) {
  // "." and ". ." count as the current directory, ".. " and "..." as the parent, because two
  // adjacent dots are enough for the latter.
  if (component.find_first_not_of(u". ") == std::u16string_view::npos) {
    return component.find(u"..") == std::u16string_view::npos
               ? ComponentKind::kCurrent
               : ComponentKind::kParent;
  }
  if (base::NamesDevice(component))
    return ComponentKind::kDevice;
  return ComponentKind::kName;
}

// Replaces one unit by one unit, so the length stays the same. Colons and backslashes must go
// because Windows would read a drive, a stream or a further component into the name.
void AppendReplacingInvalid(std::u16string_view component,
                            std::u16string* out) {
  for (char16_t c : component) {
    const bool invalid = c < 0x20 || c == u'"' || c == u'*' || c == u'/' ||
                         c == u':' || c == u'<' || c == u'>' || c == u'?' ||
                         c == u'\\' || c == u'|';
    out->push_back(invalid ? u'\uFFFD' : c);
  }
}

}  // namespace

// What minizip reads through: the file-function table and, for the handle
// form, the source the reader made over the handle.
class ZipReader::SourceFiles {
 public:
  explicit SourceFiles(ZipByteSource* source)
      : source_(source), read_ahead_(source) {
    Fill();
  }
  // Relies on the order in which the members are declared: the owned source first, then the
  // pointer to it, then the read-ahead over that pointer.
  explicit SourceFiles(HANDLE handle)
      : owned_(std::make_unique<HandleSource>(handle)),
        source_(owned_.get()),
        read_ahead_(source_) {
    Fill();
  }

  zlib_filefunc64_def* functions() { return &functions_; }
  ZipByteSource* source() { return source_; }

 private:
  void Fill() {
    functions_.zopen64_file = &OpenSource;
    functions_.zread_file = &ReadSource;
    functions_.zwrite_file = &WriteSource;
    functions_.ztell64_file = &TellSource;
    functions_.zseek64_file = &SeekSource;
    functions_.zclose_file = &CloseSource;
    functions_.zerror_file = &ErrorSource;
    // minizip keeps this address and hands it back through OpenSource as the stream, so this
    // object must not move and must outlive the open archive.
    functions_.opaque = &read_ahead_;
  }

  std::unique_ptr<ZipByteSource> owned_;
  ZipByteSource* source_;
  ReadAheadSource read_ahead_;
  zlib_filefunc64_def functions_ = {};
};

// A raw-deflate decoder whose state and window live as long as the reader.
class ZipReader::Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_)
      inflateEnd(&stream_);
  }

  // Readies the decoder for a new stream.
  bool Reset() {
    // The first call allocates the decoder, later ones only rewind it, so all entries share one
    // window. Negative window bits select raw deflate, the form zip stores. After a failed init
    // the flag stays false, and the next call tries again.
    if (!ready_)
      ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
    else if (inflateReset(&stream_) != Z_OK)
      return false;
    return ready_;
  }

  // Decodes from `*input` (`*available` bytes, both advanced by what was
  // taken) into `output` (`room` bytes); `*produced` is what was made.
  int Inflate(const uint8_t** input,
              size_t* available,
              uint8_t* output,
              size_t room,
              size_t* produced) {
    stream_.next_in = const_cast<Bytef*>(*input);
    // The narrowing casts hold because DecodeEntryData passes at most 64 KiB of input and 8192
    // bytes of room.
    stream_.avail_in = static_cast<uInt>(*available);
    stream_.next_out = output;
    stream_.avail_out = static_cast<uInt>(room);
    const int status = inflate(&stream_, Z_SYNC_FLUSH);
    *produced = room - stream_.avail_out;
    *input += *available - stream_.avail_in;
    *available = stream_.avail_in;
    return status;
  }

 private:
  z_stream stream_ = {};
  // True once the stream holds memory that inflateEnd has to release.
  bool ready_ = false;
};

// The next report is due from the start, so the first decoded chunk is reported at once and not
// after a full period.
ZipReader::ZipReader(const base::TickClock* clock)
    : clock_(clock ? clock : base::DefaultTickClock::GetInstance()),
      next_report_time_(clock_->NowTicks()) {}

ZipReader::~ZipReader() {
  Close();
}

bool ZipReader::OpenFromHandle(HANDLE handle) {
  Close();
  if (handle != INVALID_HANDLE_VALUE) {
    files_ = std::make_unique<SourceFiles>(handle);
    if (OpenFiles())
      return true;
  }
  LOG(ERROR) << "Cannot open ZIP from file handle " << handle;
  // Reset is enough here: minizip's handle is null, or ReadGlobalInfo has already closed it.
  Reset();
  return false;
}

// The source is borrowed and must stay alive until the reader is closed or opened on something
// else.
bool ZipReader::OpenFromSource(ZipByteSource* source) {
  CHECK(source);
  Close();
  files_ = std::make_unique<SourceFiles>(source);
  if (OpenFiles())
    return true;
  Reset();
  return false;
}

bool ZipReader::OpenWithFunctions(void* file_functions) {
  // The open function ignores the name; minizip only passes it on.
  zip_file_ =
      unzOpen2_64("", static_cast<zlib_filefunc64_def*>(file_functions));
  return zip_file_ != nullptr;
}

// Tries minizip first and falls back to the check for an empty archive, so only archives minizip
// refuses pay for that extra read.
bool ZipReader::OpenFiles() {
  if (OpenWithFunctions(files_->functions()))
    return ReadGlobalInfo();
  if (!IsArchiveWithoutEntries(files_->source()))
    return false;
  // There is no minizip handle in this case; with the end already reached, NextEntry returns
  // before it would use one.
  entry_count_ = 0;
  reached_end_ = true;
  ok_ = true;
  return true;
}

bool ZipReader::ReadGlobalInfo() {
  unz_global_info64 info = {};
  const int status = unzGetGlobalInfo64(zip_file_, &info);
  if (status != UNZ_OK) {
    LOG(ERROR) << "Cannot get ZIP info: " << UnzipErrorText(status);
    // This also drops the source made for the handle; the Reset that follows in the open function
    // then finds nothing left to do.
    Close();
    return false;
  }
  // The count is clamped to 32 bits. The walk does not depend on it beyond the test for zero: it
  // ends when minizip reports the last entry.
  entry_count_ = static_cast<uint32_t>(std::min<ZPOS64_T>(
      info.number_entry, std::numeric_limits<uint32_t>::max()));
  reached_end_ = entry_count_ < 1;
  ok_ = true;
  return true;
}

// The pointer leads to a member that the next call overwrites. Null comes back both at the end and
// after a failure; ok_ tells the two apart, and once null has been returned every later call
// returns null too.
const ZipEntryInfo* ZipReader::NextEntry() {
  if (reached_end_)
    return nullptr;
  // After opening, minizip already stands on the first entry, so the first call must not step or
  // that entry would be lost.
  if (next_index_ > 0) {
    const int status = unzGoToNextFile(zip_file_);
    if (status != UNZ_OK) {
      reached_end_ = true;
      if (status != UNZ_END_OF_LIST_OF_FILE) {
        LOG(ERROR) << "Cannot go to next entry in ZIP: "
                   << UnzipErrorText(status);
        ok_ = false;
      }
      return nullptr;
    }
  }
  ++next_index_;
  if (!ReadEntryInfo()) {
    reached_end_ = true;
    ok_ = false;
    return nullptr;
  }
  return &entry_;
}

// Fills entry_ for the caller and the entry_* fields for extraction from the central directory
// record. It works in three steps: walk the extra fields, pick and sanitise the name, then derive
// method, checks, sizes and time. False ends the whole walk, not just this entry.
bool ZipReader::ReadEntryInfo() {
  unz_file_info64 info = {};
  // Allocated at the first entry and reused for the rest, as two buffers of 64 KiB per entry would
  // cost more than the parsing.
  if (!name_buffer_) {
    name_buffer_.reset(new char[kNameBufferSize]);
    extra_buffer_.reset(new uint8_t[kMaxExtraBytes]);
  }
  char* const name = name_buffer_.get();
  const uint8_t* const extra = extra_buffer_.get();
  int status =
      unzGetCurrentFileInfo64(zip_file_, &info, name, kMaxNameBytes,
                              extra_buffer_.get(), kMaxExtraBytes, nullptr, 0);
  const size_t stored_length = std::min(info.size_filename, kMaxNameBytes);
  const size_t extra_length = std::min(info.size_file_extra, kMaxExtraBytes);

  // The Info-ZIP Unicode Path field: version 1, the CRC-32 of the stored
  // name, then the UTF-8 name. Debian's minizip leaves it to us.
  std::string utf8_name;
  bool unicode_found = false;
  uint16_t aes_version = 0;
  uint8_t aes_strength = 0;
  uint16_t aes_method = kMethodAes;
  // Each field is a 2-byte id, a 2-byte size and a body. Extra data of 11 bytes with one AES field
  // goes from position 0 to 4 past the header and to 11 past the 7-byte body, where the loop ends.
  for (size_t pos = 0; status == UNZ_OK && pos + 4 <= extra_length;) {
    const uint16_t id = ReadLe16(&extra[pos]);
    const uint16_t size = ReadLe16(&extra[pos + 2]);
    pos += 4;
    if (size > extra_length - pos)
      break;  // A field that overruns the extra data is no field.
    if (id == kAesFieldId && size == kAesFieldSize &&
        info.compression_method == kMethodAes && extra[pos + 2] == 'A' &&
        extra[pos + 3] == 'E') {
      aes_version = ReadLe16(&extra[pos]);
      aes_strength = extra[pos + 4];
      aes_method = ReadLe16(&extra[pos + 5]);
    }
    if (id == kUnicodePathFieldId) {
      // The version byte and the CRC-32 alone take 5 bytes; a shorter field fails the entry
      // instead of being skipped.
      if (size < 5) {
        status = UNZ_ERRNO;
        break;
      }
      // The checksum ties the field to the stored name: if a tool renamed the entry but left the
      // field alone, they no longer match and the stored name counts. Of several matching fields
      // the first wins.
      if (!unicode_found && extra[pos] == 1 &&
          ReadLe32(&extra[pos + 1]) ==
              crc32(0, reinterpret_cast<const Bytef*>(name),
                    static_cast<uInt>(stored_length))) {
        utf8_name.assign(reinterpret_cast<const char*>(&extra[pos + 5]),
                         size - 5);
        unicode_found = true;
      }
    }
    pos += size;
  }
  if (status != UNZ_OK) {
    LOG(ERROR) << "Cannot get entry from ZIP: " << UnzipErrorText(status);
    return false;
  }

  // The name ends at its first zero byte, if it has one, while the checksum above covers the full
  // stored length.
  entry_.raw_name.assign(name, strnlen(name, stored_length));
  std::string code_page = encoding_.empty() ? "UTF-8" : encoding_;
  std::u16string converted;
  bool stored_is_directory = false;
  bool stored_is_unsafe = false;
  // A field of exactly 5 bytes holds no name, and the stored name is then used as if there were no
  // field.
  const bool check_stored = !utf8_name.empty();
  if (check_stored) {
    // The stored name is still judged when the Unicode name replaces it, so a harmless Unicode
    // name cannot hide an unsafe stored one.
    if (!ConvertToUtf16(entry_.raw_name, code_page, &converted)) {
      LOG(ERROR) << "Cannot convert path from encoding " << code_page;
      return false;
    }
    base::FilePath ignored;
    SanitizePath(converted, &ignored, &stored_is_directory, &stored_is_unsafe);
    entry_.raw_name = std::move(utf8_name);
    code_page = "UTF-8";
  }
  if (!ConvertToUtf16(entry_.raw_name, code_page, &converted)) {
    LOG(ERROR) << "Cannot convert path from encoding " << code_page;
    return false;
  }
  SanitizePath(converted, &entry_.path, &entry_.is_directory,
               &entry_.is_unsafe);
  if (check_stored) {
    // An entry is a directory only when both names end in a slash, but unsafe as soon as either
    // name is.
    entry_.is_directory = entry_.is_directory && stored_is_directory;
    entry_.is_unsafe = entry_.is_unsafe || stored_is_unsafe;
  }

  entry_method_ = static_cast<uint16_t>(info.compression_method);
  entry_crc_ = static_cast<uint32_t>(info.crc);
  entry_check_crc_ = true;
  entry_aes_strength_ = 0;
  // Method 99 without the encryption flag or a usable AES field keeps the number 99, which
  // ExtractEntry then refuses as unsupported.
  if (entry_method_ == kMethodAes && (info.flag & 1) && aes_strength != 0) {
    entry_method_ = aes_method;
    entry_aes_strength_ = aes_strength;
    // AE-2 leaves the CRC-32 out; the authentication code stands for it.
    entry_check_crc_ = aes_version != 2;
  }
  // The low half of dosDate is the time: for 0x5A216A2B the check byte is 0x6A. Without the flag,
  // a CRC-32 of 0x89ABCDEF gives 0x89.
  entry_password_check_ = static_cast<uint8_t>((info.flag & kFlagDataDescriptor)
                                                   ? (info.dosDate >> 8) & 0xff
                                                   : (info.crc >> 24) & 0xff);
  entry_size_ = info.uncompressed_size;
  entry_compressed_size_ = info.compressed_size;
  // Only the figure shown to callers is clamped to the signed range; extraction works with the
  // unsigned entry_size_.
  entry_.original_size = static_cast<int64_t>(std::min<ZPOS64_T>(
      info.uncompressed_size, std::numeric_limits<int64_t>::max()));
  entry_.is_encrypted = (info.flag & 1) != 0;
  entry_.uses_aes_encryption =
      entry_.is_encrypted && info.compression_method == 99;

  // Fields that wrap past the int range fail the conversion, as they should.
  base::Time::Exploded exploded = {};
  exploded.year = static_cast<int>(info.tmu_date.tm_year);
  // minizip counts months from 0, Exploded from 1.
  exploded.month = static_cast<int>(info.tmu_date.tm_mon + 1);
  exploded.day_of_month = static_cast<int>(info.tmu_date.tm_mday);
  exploded.hour = static_cast<int>(info.tmu_date.tm_hour);
  exploded.minute = static_cast<int>(info.tmu_date.tm_min);
  exploded.second = static_cast<int>(info.tmu_date.tm_sec);
  // The epoch doubles as the mark for a time that could not be converted; ExtractEntry then leaves
  // the file's time alone.
  if (!base::Time::FromUTCExploded(exploded, &entry_.last_modified))
    entry_.last_modified = base::Time::UnixEpoch();
  return true;
}

// Goes through fixed stages: open, check the method, start decryption, prepare the writer, decode,
// compare size and CRC-32, then finish or discard. Whatever can be refused from the headers is
// refused before Prepare, so such an entry leaves no file behind.
bool ZipReader::ExtractEntry(EntryWriter* writer,
                             const ProgressCallback& progress) {
  // NextEntry must have returned an entry, and the walk must not have ended since.
  CHECK(zip_file_ && !reached_end_ && next_index_ > 0);
  CHECK(writer);
  // Raw, so that minizip neither inflates, decrypts nor checks what it
  // reads: the reader decodes and checks each byte once, with buffers it
  // keeps.
  int method = 0;
  int level = 0;
  const int open_status =
      unzOpenCurrentFile3(zip_file_, &method, &level, /*raw=*/1, nullptr);
  if (open_status != UNZ_OK) {
    LOG(ERROR) << "Cannot open file " << base::PathForLog(entry_.path)
               << " from ZIP: " << UnzipErrorText(open_status);
    return false;
  }
  // minizip hands out the raw bytes of a method it cannot decode (bzip2)
  // and skips their checksum; refuse such an entry before the writer makes
  // anything.
  if (entry_method_ != kMethodStored && entry_method_ != kMethodDeflated) {
    unzCloseCurrentFile(zip_file_);
    LOG(ERROR) << "Cannot open file " << base::PathForLog(entry_.path)
               << " from ZIP: unsupported compression method " << entry_method_;
    return false;
  }
  std::unique_ptr<ZipEntryDecryptor> decryptor;
  if (entry_.is_encrypted) {
    // Runs before Prepare so that a wrong password is noticed before the writer creates anything.
    const int status = StartDecryption(&decryptor);
    if (status != UNZ_OK) {
      unzCloseCurrentFile(zip_file_);
      LOG(ERROR) << "Cannot open file " << base::PathForLog(entry_.path)
                 << " from ZIP: " << UnzipErrorText(status);
      return false;
    }
  }
  // A writer that fails here gets no Discard call, so Prepare has to clean up after itself.
  if (!writer->Prepare()) {
    unzCloseCurrentFile(zip_file_);
    return false;
  }

  uint32_t crc = 0;
  uint64_t written = 0;
  // After a failure the checksum and count may still be 0; they are looked at only when decoding
  // succeeded.
  bool complete =
      DecodeEntryData(writer, progress, decryptor.get(), &crc, &written);

  const int close_status = unzCloseCurrentFile(zip_file_);
  if (close_status != UNZ_OK) {
    LOG(ERROR) << "Cannot extract file " << base::PathForLog(entry_.path)
               << " from ZIP: " << UnzipErrorText(close_status);
    complete = false;
  } else if (complete && (written != entry_size_ ||
                          (entry_check_crc_ && crc != entry_crc_))) {
    // minizip checks the CRC-32 only when the data reached the recorded
    // size; a stream that ends early passes it unchecked.
    LOG(ERROR) << "Cannot extract file " << base::PathForLog(entry_.path)
               << " from ZIP: "
               << UnzipErrorText(written != entry_size_ ? UNZ_BADZIPFILE
                                                        : UNZ_CRCERROR);
    complete = false;
  }

  if (complete) {
    writer->SetPermissions(0);
    if (entry_.last_modified != base::Time::UnixEpoch())
      writer->SetLastModified(entry_.last_modified);
  } else {
    writer->Discard();
  }

  // Hands over the bytes ReportProgress held back since its last call, possibly 0, after a success
  // as well as a failure. Entries refused before or by Prepare do not get here. The counter is
  // cleared first, so the next entry starts from zero.
  if (!progress.is_null()) {
    const uint64_t rest = pending_bytes_;
    pending_bytes_ = 0;
    progress.Run(rest);
  }
  return complete;
}

// Returns where the stored data begins, or 0 when the data would not fit into the source. Zero is
// free to mean failure, since a local header always comes before the data.
uint64_t ZipReader::EntryDataStart() {
  ZipByteSource* const source = files_->source();
  const uint64_t start = unzGetCurrentFileZStreamPos64(zip_file_);
  const int64_t length = source->GetLength();
  // The size is subtracted from the length rather than added to the start, because a huge recorded
  // size could wrap the sum. With a length of 1000 and a size of 300, the start may be at most
  // 700.
  if (start == 0 || length < 0 ||
      entry_compressed_size_ > static_cast<uint64_t>(length) ||
      start > static_cast<uint64_t>(length) - entry_compressed_size_) {
    return 0;
  }
  return start;
}

// Picks the cipher, reads its header from the start of the stored data and checks the password
// against it. The decryptor is handed over only on success; it has then consumed the header and
// expects the byte right after it.
int ZipReader::StartDecryption(std::unique_ptr<ZipEntryDecryptor>* result) {
  std::unique_ptr<ZipEntryDecryptor> decryptor =
      entry_aes_strength_ != 0
          ? ZipEntryDecryptor::ForAes(password_, entry_aes_strength_)
          : ZipEntryDecryptor::ForTraditional(password_, entry_password_check_);
  if (!decryptor)
    return UNZ_BADZIPFILE;
  const size_t header_size = decryptor->header_size();
  // Keeps the subtraction in DecodeEntryData from wrapping. An AES-256 entry needs at least 18 +
  // 10 = 28 bytes, a traditional one 12.
  if (entry_compressed_size_ < header_size + decryptor->trailer_size())
    return UNZ_BADZIPFILE;
  ZipByteSource* const source = files_->source();
  const uint64_t start = EntryDataStart();
  uint8_t header[32];
  // The longest header is 18 bytes: a 16-byte salt and the 2-byte verifier.
  CHECK_LE(header_size, sizeof(header));
  if (start == 0 || !source->Seek(static_cast<int64_t>(start)) ||
      source->ReadBytes(reinterpret_cast<char*>(header),
                        static_cast<int64_t>(header_size)) !=
          static_cast<int64_t>(header_size)) {
    return UNZ_ERRNO;
  }
  if (!decryptor->Start(std::span<const uint8_t>(header, header_size)))
    return kBadPasswordStatus;
  *result = std::move(decryptor);
  return UNZ_OK;
}

// Moves the entry through two buffers: stored bytes are read in chunks of up to 64 KiB and
// decrypted in place, then inflated or passed on in pieces of up to 8192 bytes. Checksum and size
// are reported back rather than judged here; true means only that reading, decoding, writing and
// the authentication code raised no error.
bool ZipReader::DecodeEntryData(EntryWriter* writer,
                                const ProgressCallback& progress,
                                ZipEntryDecryptor* decryptor,
                                uint32_t* crc,
                                uint64_t* written) {
  ZipByteSource* const source = files_->source();
  // What surrounds the data of an encrypted entry; StartDecryption checked
  // that the stored size holds it.
  const uint64_t header_size = decryptor ? decryptor->header_size() : 0;
  const uint64_t trailer_size = decryptor ? decryptor->trailer_size() : 0;
  const uint64_t start = EntryDataStart();
  // The seek is needed even after StartDecryption, because minizip and the header reads have moved
  // the source.
  if (start == 0 || !source->Seek(static_cast<int64_t>(start + header_size))) {
    LOG(ERROR) << "Cannot read file " << base::PathForLog(entry_.path)
               << " from ZIP: " << UnzipErrorText(UNZ_ERRNO);
    return false;
  }
  if (!input_buffer_) {
    input_buffer_.reset(new uint8_t[kInputChunkSize]);
    output_buffer_.reset(new uint8_t[kReadChunkSize]);
  }
  const bool deflated = entry_method_ == kMethodDeflated;
  if (deflated) {
    if (!inflater_)
      inflater_ = std::make_unique<Inflater>();
    if (!inflater_->Reset()) {
      LOG(ERROR) << "Cannot read file " << base::PathForLog(entry_.path)
                 << " from ZIP: " << UnzipErrorText(UNZ_INTERNALERROR);
      return false;
    }
  }
  uLong running_crc = crc32(0, nullptr, 0);
  // What lies between header and trailer: an AES-256 entry with 1028 stored bytes has 1028 - 18 -
  // 10 = 1000 bytes of data.
  uint64_t compressed_left =
      entry_compressed_size_ - header_size - trailer_size;
  uint64_t total = 0;
  size_t available = 0;
  const uint8_t* next = input_buffer_.get();
  bool stream_ended = false;
  // As minizip did: the output stops at the recorded size, and the caller
  // checks the size and CRC-32 of what came out.
  while (total < entry_size_ && !stream_ended) {
    // Reads only when the last chunk is used up, so no unread input is overwritten. A short read
    // is an error, since EntryDataStart found the data to lie within the source.
    if (available == 0 && compressed_left > 0) {
      const int64_t want = static_cast<int64_t>(
          std::min<uint64_t>(compressed_left, kInputChunkSize));
      if (source->ReadBytes(reinterpret_cast<char*>(input_buffer_.get()),
                            want) != want) {
        LOG(ERROR) << "Cannot read file " << base::PathForLog(entry_.path)
                   << " from ZIP: " << UnzipErrorText(UNZ_ERRNO);
        return false;
      }
      if (decryptor) {
        decryptor->Decrypt(
            std::span<uint8_t>(input_buffer_.get(), static_cast<size_t>(want)));
      }
      compressed_left -= static_cast<uint64_t>(want);
      available = static_cast<size_t>(want);
      next = input_buffer_.get();
    }
    // Never more than the recorded size still allows, so a stream that inflates to more cannot
    // flood the writer: an entry of 10000 bytes gets room for 8192 and then for 1808.
    const size_t room = static_cast<size_t>(
        std::min<uint64_t>(entry_size_ - total, kReadChunkSize));
    size_t produced = 0;
    const uint8_t* out = output_buffer_.get();
    if (deflated) {
      const size_t before = available;
      const int status = inflater_->Inflate(
          &next, &available, output_buffer_.get(), room, &produced);
      // Z_BUF_ERROR is no failure in itself: the decoder only lacked input or room, and the next
      // pass may supply it.
      if (status == Z_STREAM_END) {
        stream_ended = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        LOG(ERROR) << "Cannot read file " << base::PathForLog(entry_.path)
                   << " from ZIP: " << UnzipErrorText(status);
        return false;
      }
      // No progress: the data ends before its stream does, or the decoder
      // is stuck on what it has.
      if (produced == 0 && available == before)
        break;
    } else {
      if (available == 0)
        break;  // The stored data is shorter than its recorded size.
      produced = std::min(available, room);
      // Stored data goes to the writer straight from the input buffer without a copy. The next
      // refill overwrites it, so a writer must not keep the span.
      out = next;
      next += produced;
      available -= produced;
    }
    // The decoder took input but has made no output yet; an empty piece is not passed on.
    if (produced == 0)
      continue;
    if (!progress.is_null())
      ReportProgress(progress, static_cast<uint64_t>(produced));
    if (!writer->Append(std::span<const uint8_t>(out, produced)))
      return false;
    running_crc = crc32(running_crc, out, static_cast<uInt>(produced));
    total += produced;
  }
  *crc = static_cast<uint32_t>(running_crc);
  *written = total;
  // Traditional encryption has no trailer and skips this. It also runs for an entry of size 0,
  // whose data the loop never read.
  if (trailer_size > 0 && !FinishDecryption(decryptor, compressed_left)) {
    LOG(ERROR) << "Cannot extract file " << base::PathForLog(entry_.path)
               << " from ZIP: " << UnzipErrorText(UNZ_CRCERROR);
    return false;
  }
  return true;
}

bool ZipReader::FinishDecryption(ZipEntryDecryptor* decryptor,
                                 uint64_t unread) {
  // The authentication code covers every stored byte, also those after the
  // end of the compressed stream.
  ZipByteSource* const source = files_->source();
  // No seek is needed: the source still stands right behind the last chunk the decoding loop read.
  // The decrypted bytes are thrown away, as the call only feeds the authentication code.
  while (unread > 0) {
    const int64_t want =
        static_cast<int64_t>(std::min<uint64_t>(unread, kInputChunkSize));
    if (source->ReadBytes(reinterpret_cast<char*>(input_buffer_.get()), want) !=
        want) {
      return false;
    }
    decryptor->Decrypt(
        std::span<uint8_t>(input_buffer_.get(), static_cast<size_t>(want)));
    unread -= static_cast<uint64_t>(want);
  }
  uint8_t trailer[32];
  const size_t trailer_size = decryptor->trailer_size();
  CHECK_LE(trailer_size, sizeof(trailer));
  return source->ReadBytes(reinterpret_cast<char*>(trailer),
                           static_cast<int64_t>(trailer_size)) ==
             static_cast<int64_t>(trailer_size) &&
         decryptor->Finish(std::span<const uint8_t>(trailer, trailer_size));
}

// Adds up the bytes and runs the callback only when a report is due. If one piece of 8192 bytes is
// reported and three more follow within the period, the next report covers those three and the
// piece that triggers it.
void ZipReader::ReportProgress(const ProgressCallback& progress,
                               uint64_t bytes) {
  pending_bytes_ += bytes;
  const base::TimeTicks now = clock_->NowTicks();
  if (now < next_report_time_)
    return;
  next_report_time_ = now + progress_period_;
  const uint64_t pending = pending_bytes_;
  pending_bytes_ = 0;
  progress.Run(pending);
}

// minizip must be closed first: its close function is called with the source that Reset destroys.
void ZipReader::Close() {
  if (zip_file_) {
    const int status = unzClose(zip_file_);
    if (status != UNZ_OK) {
      LOG(ERROR) << "Error while closing ZIP archive: "
                 << UnzipErrorText(status);
    }
  }
  Reset();
}

// Only forgets the archive. Code page, password, buffers, decoder and the time of the next report
// are left as they are, so a reader can be opened again without setting them up anew. Calling it
// with an open minizip handle would leak that handle.
void ZipReader::Reset() {
  zip_file_ = nullptr;
  files_.reset();
  entry_count_ = 0;
  next_index_ = 0;
  reached_end_ = true;
  ok_ = false;
  entry_ = ZipEntryInfo();
  entry_method_ = 0;
  entry_crc_ = 0;
  entry_size_ = 0;
  entry_compressed_size_ = 0;
  entry_check_crc_ = true;
  entry_aes_strength_ = 0;
  entry_password_check_ = 0;
  pending_bytes_ = 0;
}

// static
void ZipReader::SanitizePath(std::u16string_view name,
                             base::FilePath* path,
                             bool* is_directory,
                             bool* is_unsafe) {
  *is_unsafe = true;
  *is_directory = !name.empty() && name.back() == u'/';
  std::u16string out;
  // A leading slash becomes a component of its own: "/etc/x" turns into "ROOT/etc/x", which can be
  // joined to a target directory.
  if (!name.empty() && name.front() == u'/') {
    out = u"ROOT";
    *is_unsafe = false;
    name.remove_prefix(1);
  }
  // A device anywhere in the path is unsafe whatever follows it.
  bool names_device = false;
  while (!name.empty()) {
    const size_t slash = name.find(u'/');
    const std::u16string_view component = name.substr(0, slash);
    name.remove_prefix(slash == std::u16string_view::npos ? name.size()
                                                          : slash + 1);
    // Doubled slashes leave empty components, which are dropped: "a//b" becomes "a/b".
    if (component.empty())
      continue;
    if (!out.empty())
      out.push_back(u'/');
    // Dot components are replaced by plain words, so "a/../b" becomes "a/UP/b" and nothing in the
    // result climbs up.
    switch (ClassifyComponent(component)) {
      case ComponentKind::kParent:
        out.append(u"UP");
        *is_unsafe = true;
        break;
      case ComponentKind::kCurrent:
        out.append(u"DOT");
        *is_unsafe = true;
        break;
      case ComponentKind::kDevice:
        AppendReplacingInvalid(component, &out);
        names_device = true;
        break;
      case ComponentKind::kName:
        AppendReplacingInvalid(component, &out);
        *is_unsafe = false;
        break;
    }
  }
  // The loop dropped the trailing slash; it is put back so that the path still shows a directory.
  if (*is_directory && !out.empty()) {
    out.push_back(u'/');
    *is_unsafe = false;
  }
  // Applied last, because an ordinary component after the device has cleared the flag.
  if (names_device)
    *is_unsafe = true;
  *path = base::FilePath(std::wstring(out.begin(), out.end()));
}

std::string UnzipErrorText(int status) {
  switch (status) {
    case UNZ_END_OF_LIST_OF_FILE:
      return "UNZ_END_OF_LIST_OF_FILE";
    case UNZ_ERRNO:
      return "UNZ_ERRNO";
    case UNZ_PARAMERROR:
      return "UNZ_PARAMERROR";
    case UNZ_BADZIPFILE:
      return "UNZ_BADZIPFILE";
    case UNZ_INTERNALERROR:
      return "UNZ_INTERNALERROR";
    case UNZ_CRCERROR:
      return "UNZ_CRCERROR";
    default:
      // Statuses of the inflater and the reader's own come here as well: a wrong password reads
      // "UNZ-106", and zlib's data error, -3, reads "UNZ-3".
      return "UNZ" + base::NumberToString(status);
  }
}

// Bytes that are invalid in the code page turn into substitution characters and do not fail the
// call. False means an unknown code page or a failed conversion, and the output is then empty.
bool ConvertToUtf16(std::string_view bytes,
                    const std::string& code_page,
                    std::u16string* output) {
  output->clear();
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(code_page.c_str(), &error);
  if (U_FAILURE(error))
    return false;
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr,
                      nullptr, nullptr, &error);
  // Keeps the size and the capacity, which is one larger, within ICU's 32-bit lengths; the
  // conversion below is then skipped.
  if (bytes.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    error = U_BUFFER_OVERFLOW_ERROR;
  // Counts on at most one UTF-16 unit per byte plus the terminator. Were a code page to need more,
  // ICU would report an overflow, and the call would fail instead of writing past the buffer.
  const size_t capacity = bytes.size() + 1;
  UChar stack_buffer[kStackConversionUnits];
  std::vector<UChar> heap_buffer;
  UChar* buffer = stack_buffer;
  if (capacity > kStackConversionUnits) {
    heap_buffer.resize(capacity);
    buffer = heap_buffer.data();
  }
  int32_t length = 0;
  if (U_SUCCESS(error)) {
    length =
        ucnv_toUChars(converter, buffer, static_cast<int32_t>(capacity),
                      bytes.data(), static_cast<int32_t>(bytes.size()), &error);
  }
  // Closed before the error is looked at, so that a failed conversion does not leak the converter.
  ucnv_close(converter);
  if (U_FAILURE(error))
    return false;
  output->assign(buffer, buffer + length);
  return true;
}

// The writers.

FileEntryWriter::FileEntryWriter(base::File file)
    : file_(PlainFile(std::move(file))) {}

FileEntryWriter::FileEntryWriter(ferrow::ExtendedFile file)
    : file_(std::move(file)) {}

FileEntryWriter::~FileEntryWriter() = default;

// static
ferrow::ExtendedFile FileEntryWriter::PlainFile(base::File file) {
  // An invalid file is left unopened here; Prepare then reports it, as a constructor cannot.
  ferrow::ExtendedFile extended;
  if (file.IsValid()) {
    extended.Open(base::FilePath(), std::move(file), ferrow::kPlain, nullptr,
                  nullptr, base::OnceClosure());
  }
  return extended;
}

// A file that already has content only draws a warning, because the caller chose the handle;
// PathEntryWriter, which makes its own file, treats the same case as an error.
bool FileEntryWriter::Prepare() {
  if (!file_.IsValid()) {
    LOG(ERROR) << "File is not valid";
    return false;
  }
  const int64_t length = file_.GetLength();
  if (length < 0) {
    PLOG(ERROR) << "Cannot get length of file handle "
                << file_.UnderlyingFile().GetHandle();
    return false;
  }
  if (length > 0) {
    LOG(WARNING) << "File handle " << file_.UnderlyingFile().GetHandle()
                 << " is not empty: Its length is " << length << " bytes";
  }
  return true;
}

bool FileEntryWriter::Append(std::span<const uint8_t> data) {
  // A chunk counts only when every byte of it was written.
  return file_.WriteAtCurrentPos(data) == data.size();
}

// The first argument is the access time, for which the archive record read here has no value.
void FileEntryWriter::SetLastModified(base::Time time) {
  file_.UnderlyingFile().SetTimes(base::Time::Now(), time);
}

// Empties the file but leaves it in place, as this class knows no path to delete.
void FileEntryWriter::Discard() {
  file_.SetLength(0);
}

// The base class starts with an invalid file; the real one is opened in Prepare, so an entry
// refused earlier never touches the disk.
PathEntryWriter::PathEntryWriter(base::FilePath path)
    : FileEntryWriter(ferrow::ExtendedFile()), path_(std::move(path)) {}

PathEntryWriter::~PathEntryWriter() = default;

bool PathEntryWriter::Prepare() {
  // The create-new open itself says whether the directory is there: the
  // directory is made (with its missing ancestors) only when the open finds
  // no path, and the open is tried once more. So a file of a directory that
  // exists costs one open, not a directory check first.
  const uint32_t file_flags = base::File::kCreateNew | base::File::kWrite;
  file_.Initialize(path_, file_flags, ferrow::kPlain, nullptr, nullptr,
                   base::OnceClosure());
  // Only a missing path is worth a second try. Any other error, such as a file that already
  // exists, falls through to the check below.
  if (!file_.IsValid() &&
      file_.error_details() == base::File::FILE_ERROR_NOT_FOUND) {
    const base::FilePath directory = path_.DirName();
    base::File::Error error = base::File::FILE_OK;
    if (!base::CreateDirectoryAndGetError(directory, &error)) {
      PLOG(ERROR) << "Cannot create directory " << base::PathForLog(directory);
      return false;
    }
    file_.Initialize(path_, file_flags, ferrow::kPlain, nullptr, nullptr,
                     base::OnceClosure());
  }
  if (!file_.IsValid()) {
    PLOG(ERROR) << "Cannot create file " << base::PathForLog(path_) << ": "
                << base::File::ErrorToString(file_.error_details());
    return false;
  }
  const int64_t length = file_.GetLength();
  if (length < 0) {
    PLOG(ERROR) << "Cannot get length of file " << base::PathForLog(path_);
    return false;
  }
  if (length > 0) {
    LOG(ERROR) << "File " << base::PathForLog(path_)
               << " is not empty: Its length is " << length << " bytes";
    return false;
  }
  return true;
}

// Reached only after a successful Prepare, and that created the file anew, so no earlier file of
// the user is deleted here.
void PathEntryWriter::Discard() {
  file_.SetLength(0);
  // Lets go of the file before the delete, which Windows may refuse while a handle is open.
  file_ = ferrow::ExtendedFile();
  if (!base::DeleteFile(path_)) {
    LOG(ERROR) << "Cannot delete partially extracted file "
               << base::PathForLog(path_);
  }
}

}  // namespace zip
