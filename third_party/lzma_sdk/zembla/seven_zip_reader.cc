/*
 * Unpacks a 7z archive with the LZMA SDK's C decoder and hands its entries to a delegate in index
 * order. Create opens the database, ExtractAll walks it, and ExtractEntry checks an entry's
 * claimed size before the delegate provides output, then decodes under InPageErrorGuard. A folder
 * made up of one file is decoded straight into that output; a folder shared by several is decoded
 * into a mapped scratch file and copied out piece by piece. State remembers the decoded folder,
 * the checked folder and the running offset, so that files taken in order do not repeat that work.
 */
#include "third_party/lzma_sdk/zembla/seven_zip_reader.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/memory_mapped_file.h"
#include "base/logging.h"
#include "third_party/lzma_sdk/zembla/in_page_error_guard.h"

extern "C" {
#include "lzma_sdk/7z.h"
#include "lzma_sdk/7zCrc.h"
}

namespace seven_zip {
namespace {

// Besides marking a file that has no folder, this is the "none" value of the folder and file
// indexes kept in State.
constexpr uint32_t kNoFolder = 0xFFFFFFFF;
constexpr uint8_t kEncodedHeaderId = 0x17;
// How many times its archive's length a folder may unpack to. LZMA and
// LZMA2, the densest of the built-in decoders, make about 7000 bytes of
// zeros from one packed byte; a larger claim cannot be borne out.
constexpr uint64_t kMaxUnpackRatio = 1 << 14;

// A zero-size request gets null without asking malloc, whose answer for zero differs between
// implementations.
void* AllocOrNull(void*, size_t size) {
  return size == 0 ? nullptr : std::malloc(size);
}
void FreeBlock(void*, void* address) {
  std::free(address);
}
ISzAlloc g_alloc = {&AllocOrNull, &FreeBlock};

// The decoder's input: the archive file at its current position.
struct FileInStream {
  // Must stay the first member: the callbacks receive a pointer to it and cast that to
  // FileInStream.
  ISeekInStream stream;
  base::File* file;
};

// A short read is allowed and is reported through `size`; zero bytes with SZ_OK means the end of
// the file.
SRes ReadFromFile(void* p, void* buffer, size_t* size) {
  auto* self = static_cast<FileInStream*>(p);
  const int wanted = static_cast<int>(std::min<size_t>(*size, INT_MAX));
  const int read =
      self->file->ReadAtCurrentPos(static_cast<char*>(buffer), wanted);
  if (read < 0)
    return SZ_ERROR_READ;
  *size = static_cast<size_t>(read);
  return SZ_OK;
}

// `position` goes in as an offset relative to `origin` and comes out as the resulting position in
// the file.
SRes SeekInFile(void* p, Int64* position, ESzSeek origin) {
  auto* self = static_cast<FileInStream*>(p);
  base::File::Whence whence = base::File::kFromBegin;
  if (origin == SZ_SEEK_CUR)
    whence = base::File::kFromCurrent;
  else if (origin == SZ_SEEK_END)
    whence = base::File::kFromEnd;
  const int64_t result = self->file->Seek(whence, *position);
  if (result < 0)
    return SZ_ERROR_READ;
  *position = result;
  return SZ_OK;
}

SevenZipResult FromSRes(SRes result) {
  switch (result) {
    case SZ_OK:
      return SevenZipResult::kOk;
    case SZ_ERROR_MEM:
      return SevenZipResult::kOutOfMemory;
    case SZ_ERROR_CRC:
      return SevenZipResult::kCrcMismatch;
    case SZ_ERROR_READ:
    case SZ_ERROR_WRITE:
      return SevenZipResult::kIoError;
    case SZ_ERROR_UNSUPPORTED:
      return SevenZipResult::kUnsupportedMethod;
    default:
      // Whatever has no case of its own, damaged data included, counts as a malformed archive.
      return SevenZipResult::kMalformed;
  }
}

// An opened archive database over one file.
struct Archive {
  Archive() {
    stream.stream.Read = &ReadFromFile;
    stream.stream.Seek = &SeekInFile;
    // Leaves an empty database, so the destructor can free it even if Open was never called.
    SzArEx_Init(&db);
  }
  ~Archive() {
    SzArEx_Free(&db, &g_alloc);
    std::free(look);
  }
  // False when the look-ahead buffer cannot be had.
  bool Init(base::File* file) {
    // The file is borrowed and must stay at this address for as long as the archive is read.
    stream.file = file;
    look = static_cast<CLookToRead*>(std::malloc(sizeof(CLookToRead)));
    if (!look)
      return false;
    LookToRead_CreateVTable(look, False);
    // `look` points into this object, so an Archive must not be copied or moved after Init.
    look->realStream = &stream.stream;
    LookToRead_Init(look);
    return true;
  }
  SRes Open() { return SzArEx_Open(&db, &look->s, &g_alloc, &g_alloc); }

  FileInStream stream = {};
  CLookToRead* look = nullptr;  // Holds the 16 KiB look-ahead buffer.
  CSzArEx db;
};

uint32_t Crc32(const void* data, size_t size) {
  return CrcCalc(data, size);
}

// Little-endian whatever the host's byte order; PutU32 likewise stores 0x01020304 as 04 03 02 01.
void PutU64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i)
    at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint64_t GetU64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | at[i];
  return value;
}

// Loops because one read may return less than asked. Reaching the end of the file before `size`
// bytes counts as failure.
bool ReadExactly(base::File& file, int64_t offset, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const int chunk = static_cast<int>(std::min<size_t>(size - done, INT_MAX));
    const int read =
        file.Read(offset + done, reinterpret_cast<char*>(data + done), chunk);
    if (read <= 0)
      return false;
    done += read;
  }
  return true;
}

}  // namespace

// NTSTATUS failures are negative as int32_t; the unsigned cast lets them be compared with the hex
// constants.
SevenZipResult ResultForInPageStatus(int32_t status) {
  switch (static_cast<uint32_t>(status)) {
    case 0xC000007F:  // Disk full.
      return SevenZipResult::kDiskFull;
    case 0xC000000E:
    case 0xC0000010:
    case 0xC000009C:
    case 0xC000009D:
    case 0xC00000B5:
    case 0xC0000148:
    case 0xC0000185:
    case 0xC0000483:
      return SevenZipResult::kIoError;
    default:
      return SevenZipResult::kUnknownInPageError;
  }
}

struct SevenZipReader::State {
  // The archive's stream holds the address of this member, which stays fixed because State lives
  // on the heap.
  base::File file;
  Archive archive;
  base::File scratch;
  std::unique_ptr<base::MemoryMappedFile> mapping;
  // Set only once a folder has been decoded completely, so a match means the mapping holds all of
  // its data.
  uint32_t mapped_folder = kNoFolder;
  // Where the next file of a folder starts, so that a folder's files are
  // located in one pass.
  uint32_t offset_file = kNoFolder;
  // Belongs to the file numbered `offset_file` and means nothing for another one.
  uint64_t offset = 0;
  // The folder whose files' sizes were last found to add up to its unpacked
  // size.
  uint32_t checked_folder = kNoFolder;
};

SevenZipReader::SevenZipReader(base::File file, SevenZipEntryDelegate& delegate)
    : state_(std::make_unique<State>()), delegate_(delegate) {
  state_->file = std::move(file);
}

SevenZipReader::~SevenZipReader() = default;

std::unique_ptr<SevenZipReader> SevenZipReader::Create(
    base::File file,
    SevenZipEntryDelegate& delegate) {
  std::unique_ptr<SevenZipReader> reader(
      new SevenZipReader(std::move(file), delegate));
  const SevenZipResult result = reader->Open();
  if (result != SevenZipResult::kOk) {
    // The caller gets null and no reason; the reason goes to the delegate here.
    delegate.OnOpenFailure(result);
    return nullptr;
  }
  return reader;
}

SevenZipResult SevenZipReader::Open() {
  if (!state_->archive.Init(&state_->file))
    return SevenZipResult::kOutOfMemory;
  // The CRC table is global to the process and must be filled before the decoder or Crc32 uses it.
  // call_once keeps readers on several threads from filling it at the same time.
  static std::once_flag crc_table;
  std::call_once(crc_table, [] { CrcGenerateTable(); });
  const SRes result = state_->archive.Open();
  // ProbeHeader only refines the error: it answers kEncryptedHeader or kUnsupportedMethod, never
  // kOk.
  if (result == SZ_ERROR_UNSUPPORTED)
    return ProbeHeader();
  return FromSRes(result);
}

// Tells an encrypted header from another unsupported method: the encoded
// header's streams become the main streams of a rebuilt archive, whose
// first folder's coders the decoder can then list without decoding.
SevenZipResult SevenZipReader::ProbeHeader() {
  base::File& file = state_->file;
  uint8_t start[32];
  if (!ReadExactly(file, 0, start, sizeof(start)))
    return SevenZipResult::kUnsupportedMethod;
  // The offset counts from the end of the 32-byte start header, hence the 32 added wherever it is
  // used.
  const uint64_t offset = GetU64(start + 12);
  const uint64_t size = GetU64(start + 20);
  const int64_t length = file.GetLength();
  // The order keeps the arithmetic from wrapping: `size` is bounded first, so the subtraction
  // cannot go below zero, and then `offset`, so the sum stays small. With a length of 100 and a
  // size of 20, the last test allows offsets up to 48. This also bounds the allocation below by
  // the file's length.
  if (length < 0 || size > static_cast<uint64_t>(length) || size == 0 ||
      offset > static_cast<uint64_t>(length) - size ||
      32 + offset + size > static_cast<uint64_t>(length)) {
    return SevenZipResult::kUnsupportedMethod;
  }
  std::vector<uint8_t> header(size);
  if (!ReadExactly(file, 32 + offset, header.data(), size) ||
      header[0] != kEncodedHeaderId) {
    return SevenZipResult::kUnsupportedMethod;
  }
  if (!EnsureScratchFile() || !state_->scratch.SetLength(0))
    return SevenZipResult::kUnsupportedMethod;

  // The old id byte gives way to two new ones and a closing zero is added, so a 50-byte header
  // becomes 52 bytes.
  std::vector<uint8_t> new_header = {0x01, 0x04};
  new_header.insert(new_header.end(), header.begin() + 1, header.end());
  new_header.push_back(0x00);
  // The size and the header's CRC go in first, because the CRC stored at byte 8 covers bytes 12 to
  // 31, which contain both. The offset stays as it was, since the new header lands where the old
  // one stood.
  PutU64(start + 20, new_header.size());
  PutU32(start + 28, Crc32(new_header.data(), new_header.size()));
  PutU32(start + 8, Crc32(start + 12, 20));
  base::File& scratch = state_->scratch;
  if (!scratch.WriteAndCheck(0, start))
    return SevenZipResult::kUnsupportedMethod;
  // The packed streams between the start header and the old header.
  std::vector<uint8_t> chunk(1 << 16);
  // An offset of 150000 is copied as 65536, 65536 and 18928 bytes, each to the position it had in
  // the archive.
  for (uint64_t done = 0; done < offset;) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(chunk.size(), offset - done));
    if (!ReadExactly(file, 32 + done, chunk.data(), n) ||
        !scratch.WriteAndCheck(32 + done, std::span(chunk.data(), n))) {
      return SevenZipResult::kUnsupportedMethod;
    }
    done += n;
  }
  if (!scratch.WriteAndCheck(32 + offset, new_header))
    return SevenZipResult::kUnsupportedMethod;

  // The decoder reads from the current position, so it is set to the start after the writes.
  // `probe_file` is declared before `probe`, which borrows it and is destroyed first.
  base::File probe_file = scratch.Duplicate();
  if (!probe_file.IsValid() || probe_file.Seek(base::File::kFromBegin, 0) != 0)
    return SevenZipResult::kUnsupportedMethod;
  Archive probe;
  if (!probe.Init(&probe_file) || probe.Open() != SZ_OK ||
      probe.db.db.NumFolders == 0) {
    return SevenZipResult::kUnsupportedMethod;
  }
  const CSzFolder& folder = probe.db.db.Folders[0];
  for (uint32_t i = 0; i < folder.NumCoders && i < 4; ++i) {
    // Method ids with 0x06 in this byte count as encryption: 0x06F10701 matches, while LZMA's
    // 0x030101 gives 0.
    if (((folder.Coders[i].MethodID >> 24) & 0xFF) == 0x06)
      return SevenZipResult::kEncryptedHeader;
  }
  return SevenZipResult::kUnsupportedMethod;
}

// The scratch file is requested on first need and then reused by the header probe and by the
// folders after it. A failed request is made again on the next call.
bool SevenZipReader::EnsureScratchFile() {
  if (!state_->scratch.IsValid())
    state_->scratch = delegate_.RequestScratchFile();
  return state_->scratch.IsValid();
}

// A damaged entry does not end the loop by itself: ExtractEntry returns the delegate's answer, and
// false from the delegate stops the extraction.
void SevenZipReader::ExtractAll() {
  for (uint32_t i = 0; i < state_->archive.db.db.NumFiles; ++i) {
    if (!ExtractEntry(i))
      return;
  }
}

bool SevenZipReader::ExtractEntry(uint32_t index) {
  const CSzArEx& db = state_->archive.db;
  const CSzFileItem& item = db.db.Files[index];
  SevenZipEntry entry;
  // The length includes the terminating null, so a five-letter name gives 6, and 1 or less means
  // there is no name.
  const size_t name_length = SzArEx_GetFileNameUtf16(&db, index, nullptr);
  if (name_length > 1) {
    std::vector<UInt16> name(name_length);
    SzArEx_GetFileNameUtf16(&db, index, name.data());
    entry.file_path = base::FilePath(
        std::wstring(name.begin(), name.begin() + (name_length - 1)));
  }
  entry.file_size = item.Size;
  entry.is_directory = item.IsDir;
  if (item.MTimeDefined) {
    const uint64_t filetime =
        (uint64_t{item.MTime.High} << 32) | item.MTime.Low;
    // The archive stores 100-nanosecond ticks since the Windows epoch; dividing by 10 gives
    // microseconds, so 10000000 ticks become 1000000, one second.
    entry.last_modified_time = base::Time::FromDeltaSinceWindowsEpoch(
        base::TimeDelta::FromMicroseconds(static_cast<int64_t>(filetime / 10)));
  }
  if (entry.file_path.empty())
    return delegate_.FinishFileEntry(SevenZipResult::kNameMissing, entry);
  if (entry.is_directory)
    return delegate_.CreateDirectoryEntry(entry);

  // The delegate sizes its output by the entry: the size must be borne out
  // by the folder first.
  const SevenZipResult size_check = CheckEntrySize(index);
  if (size_check != SevenZipResult::kOk)
    return delegate_.FinishFileEntry(size_check, entry);
  std::span<uint8_t> output;
  if (!delegate_.BeginFileEntry(entry, output))
    return false;
  // Decoding, copying and the CRC all rely on the delegate's buffer having exactly the entry's
  // size.
  CHECK_EQ(output.size(), entry.file_size);

  struct Call {
    SevenZipReader* reader;
    uint32_t index;
    std::span<uint8_t> output;
    SevenZipResult result;
  } call = {this, index, output, SevenZipResult::kMalformed};
  // Slot 0 is the delegate's output and slot 1 the scratch mapping; ExtractFile fills slot 1 by
  // that index.
  std::vector<std::span<const uint8_t>> ranges = {output};
  // The scratch mapping may be made inside the guarded call; the range is
  // what it will be once made.
  ranges.push_back({});
  struct Guarded {
    static void Run(void* context) {
      auto* c = static_cast<Call*>(context);
      c->result = c->reader->ExtractFile(c->index, c->output);
    }
  };
  // The guard keeps a pointer to this vector and its handler reads it when a fault occurs, so a
  // range that ExtractFile sets midway takes effect at once.
  current_ranges_ = &ranges;
  const std::optional<int32_t> status =
      InPageErrorGuard::Run(ranges, &Guarded::Run, &call);
  current_ranges_ = nullptr;
  SevenZipResult result = call.result;
  // After a caught error ExtractFile did not return, so `call.result` still has its initial value
  // and the status decides instead.
  if (status) {
    LOG(ERROR) << "EXCEPTION_IN_PAGE_ERROR while accessing mapped memory; "
                  "NTSTATUS = "
               << *status;
    result = ResultForInPageStatus(*status);
    // The folder in the mapping may be half decoded.
    state_->mapping.reset();
    state_->mapped_folder = kNoFolder;
  }
  return delegate_.FinishFileEntry(result, entry);
}

SevenZipResult SevenZipReader::CheckEntrySize(uint32_t index) {
  const CSzArEx& db = state_->archive.db;
  const CSzFileItem& item = db.db.Files[index];
  const uint32_t folder_index = db.FileIndexToFolderIndexMap[index];
  // An entry without data passes when it claims no bytes; one that claims a size but has no stream
  // is malformed.
  if (!item.HasStream || item.Size == 0)
    return item.Size == 0 ? SevenZipResult::kOk : SevenZipResult::kMalformed;
  if (folder_index == kNoFolder || folder_index >= db.db.NumFolders)
    return SevenZipResult::kMalformed;
  CSzFolder* folder = db.db.Folders + folder_index;
  const uint64_t unpack_size = SzFolder_GetUnpackSize(folder);
  const int64_t archive_length = state_->file.GetLength();
  // Dividing instead of multiplying the length avoids overflow. For a 1000-byte archive an
  // unpacked size of 16400383 passes and 16400384 is refused.
  if (archive_length < 0 || unpack_size > static_cast<uint64_t>(INT64_MAX) ||
      unpack_size / kMaxUnpackRatio > static_cast<uint64_t>(archive_length) ||
      item.Size > unpack_size) {
    return SevenZipResult::kMalformed;
  }
  // The tests above depend on the entry or are cheap, but the sum below covers the whole folder;
  // skipping it keeps a folder of many files from being summed once per file.
  if (state_->checked_folder == folder_index)
    return SevenZipResult::kOk;
  // The folder holds its files and nothing else. Files without data (empty
  // files, directories) may stand among them without a stream of their own.
  uint64_t files_size = 0;
  uint32_t streams = 0;
  for (uint32_t k = db.FolderStartFileIndex[folder_index];
       k < db.db.NumFiles && streams < folder->NumUnpackStreams; ++k) {
    const CSzFileItem& file = db.db.Files[k];
    if (!file.HasStream)
      continue;
    // `files_size` never exceeds `unpack_size`, so the subtraction cannot wrap. In a folder of 100
    // bytes, files of 60 and 40 fit, while 60 and 50 fail here because only 40 are left.
    if (file.Size > unpack_size - files_size)
      return SevenZipResult::kMalformed;
    files_size += file.Size;
    ++streams;
  }
  if (files_size != unpack_size)
    return SevenZipResult::kMalformed;
  state_->checked_folder = folder_index;
  return SevenZipResult::kOk;
}

// `output` must be as long as the folder's whole unpacked data. Both callers pass memory that may
// be mapped, so this has to run inside the guard.
SevenZipResult SevenZipReader::DecodeFolder(uint32_t folder_index,
                                            std::span<uint8_t> output) {
  const CSzArEx& db = state_->archive.db;
  const CSzFolder* folder = db.db.Folders + folder_index;
  const UInt64 start = SzArEx_GetFolderStreamPos(&db, folder_index, 0);
  return FromSRes(SzFolder_Decode(
      folder, db.db.PackSizes + db.FolderStartPackStreamIndex[folder_index],
      &state_->archive.look->s, start, output.data(), output.size(), &g_alloc));
}

SevenZipResult SevenZipReader::ExtractFile(uint32_t index,
                                           std::span<uint8_t> output) {
  const CSzArEx& db = state_->archive.db;
  const CSzFileItem& item = db.db.Files[index];
  const uint32_t folder_index = db.FileIndexToFolderIndexMap[index];
  if (!item.HasStream || item.Size == 0 || folder_index == kNoFolder)
    return SevenZipResult::kOk;
  if (folder_index >= db.db.NumFolders)
    return SevenZipResult::kMalformed;

  // The file's place in its folder's unpacked data.
  const uint32_t first = db.FolderStartFileIndex[folder_index];
  // The remembered offset serves a file that directly follows the last one extracted in the same
  // folder. With sizes 10, 20 and 30, the second file leaves 30 for the third. A file without data
  // returns above without updating it, so the next file sums afresh.
  if (state_->offset_file != index || index == first) {
    state_->offset = 0;
    for (uint32_t k = first; k < index; ++k)
      state_->offset += db.db.Files[k].Size;
  }
  const uint64_t offset = state_->offset;
  state_->offset_file = index + 1;
  state_->offset = offset + item.Size;
  CSzFolder* folder = db.db.Folders + folder_index;
  // CheckEntrySize found the folder's files to add up to this, so the
  // scratch space it asks for is what its entries claim.
  const uint64_t unpack_size = SzFolder_GetUnpackSize(folder);
  // Testing `offset` first keeps the subtraction from wrapping.
  if (offset > unpack_size || item.Size > unpack_size - offset)
    return SevenZipResult::kMalformed;

  SevenZipResult result;
  // With equal sizes the check above leaves 0 as the only possible offset, so the file is the
  // whole folder and needs no scratch copy.
  if (unpack_size == item.Size) {
    result = DecodeFolder(folder_index, output);
  } else {
    // Matters where size_t has 32 bits and cannot address such a mapping.
    if (unpack_size > SIZE_MAX)
      return SevenZipResult::kOutOfMemory;
    if (state_->mapped_folder != folder_index) {
      // The old folder is forgotten before anything can fail, so no later file is copied from
      // stale data.
      state_->mapping.reset();
      state_->mapped_folder = kNoFolder;
      if (!EnsureScratchFile())
        return SevenZipResult::kMappingFailed;
      auto mapping = std::make_unique<base::MemoryMappedFile>();
      // The mapping gets a duplicate, so State keeps its own handle for the next folder.
      if (!mapping->Initialize(state_->scratch.Duplicate(), {0, unpack_size},
                               base::MemoryMappedFile::kReadWriteExtend)) {
        return SevenZipResult::kMappingFailed;
      }
      // Ownership moves to State before decoding: a caught error skips destructors here, and
      // ExtractEntry then releases the mapping from there.
      state_->mapping = std::move(mapping);
      (*current_ranges_)[1] = state_->mapping->bytes();
      // Slot 1 has to be set by now, since decoding writes to the mapped pages and may fault on
      // them.
      result = DecodeFolder(folder_index, state_->mapping->bytes());
      if (result != SevenZipResult::kOk) {
        state_->mapping.reset();
        return result;
      }
      state_->mapped_folder = folder_index;
    }
    (*current_ranges_)[1] = state_->mapping->bytes();
    // The range is set again just above because each entry brings a new vector, and a file whose
    // folder was already mapped skips the branch that sets it.
    memcpy(output.data(), state_->mapping->data() + offset, item.Size);
    result = SevenZipResult::kOk;
  }
  // Covers both paths, direct and through scratch; an entry with no stored CRC is accepted as
  // decoded.
  if (result == SevenZipResult::kOk && item.CrcDefined &&
      Crc32(output.data(), output.size()) != item.Crc) {
    return SevenZipResult::kCrcMismatch;
  }
  return result;
}

}  // namespace seven_zip
