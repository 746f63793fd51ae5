// Unzip extracts a whole archive through the zip reader: entry by entry in
// archive order, refusing unsafe entry paths, skipping what the filter
// rejects, and stopping at the first failed entry unless asked to go on.
#ifndef THIRD_PARTY_ZLIB_ZEMBLA_ZIP_H_
#define THIRD_PARTY_ZLIB_ZEMBLA_ZIP_H_

#include <windows.h>

#include <stdint.h>

#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "third_party/zlib/zembla/zip_reader.h"

namespace zip {

struct ZipExtractOptions {
  // The code page of stored names; empty means UTF-8.
  std::string encoding;
  // Entry path -> false to skip the entry; none extracts every entry.
  base::RepeatingCallback<bool(const base::FilePath&)> filter;
  // Bytes since the last report, at most once a second plus once per entry.
  ZipReader::ProgressCallback progress;
  // Used only for encrypted entries.
  std::string password;
  // Go on after a failed or unsafe entry; the result is still false when
  // the archive itself is damaged.
  bool continue_on_error = false;
};

// Entry path -> the writer of that entry, or null to fail it.
using WriterFactory = base::RepeatingCallback<std::unique_ptr<EntryWriter>(
    const base::FilePath&)>;
// Entry path -> whether the directory exists afterwards.
using DirectoryCreator = base::RepeatingCallback<bool(const base::FilePath&)>;

// The archive is read from `handle`, which the caller keeps open and owns.
bool Unzip(HANDLE handle,
           WriterFactory writer_factory,
           DirectoryCreator directory_creator,
           ZipExtractOptions options = {});

// The archive is read from `source`, which must outlive the call.
bool Unzip(ZipByteSource* source,
           WriterFactory writer_factory,
           DirectoryCreator directory_creator,
           ZipExtractOptions options = {});

// Extracts the archive at `src_file` under `dest_dir`: each file entry
// becomes a new file (an existing file is never replaced) and each
// directory entry a directory, both at `dest_dir` joined with the sanitised
// entry path.
bool Unzip(const base::FilePath& src_file,
           const base::FilePath& dest_dir,
           ZipExtractOptions options = {});

}  // namespace zip

#endif  // THIRD_PARTY_ZLIB_ZEMBLA_ZIP_H_
