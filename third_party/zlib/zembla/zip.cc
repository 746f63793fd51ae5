/*
 * Extracts a ZIP archive by walking its entries and handing each one to callbacks that create
 * directories or supply writers. The path overload opens the file, binds callbacks that place
 * entries under the destination directory and forwards to the handle overload. The handle and
 * source overloads differ in how they open the reader; both configure it first and then share one
 * loop that applies the filter and the error policy.
 */
#include "third_party/zlib/zembla/zip.h"

#include <utility>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/files/path_for_log.h"

namespace zip {

namespace {

// With continue_on_error, a failed entry is logged and passed over without itself making the
// result false. An early return leaves entries extracted so far in place.
bool ExtractEntries(ZipReader& reader,
                    const WriterFactory& writer_factory,
                    const DirectoryCreator& directory_creator,
                    const ZipExtractOptions& options) {
  while (const ZipEntryInfo* entry = reader.NextEntry()) {
    const base::FilePath& path = entry->path;
    // Unsafe entries are reported even when the filter would skip them.
    if (entry->is_unsafe) {
      LOG(ERROR) << "Found unsafe entry " << base::PathForLog(path) << " in ZIP";
      if (!options.continue_on_error)
        return false;
      // Even with continue_on_error, an unsafe entry reaches neither callback.
      continue;
    }
    if (!options.filter.is_null() && !options.filter.Run(path)) {
      VLOG(1) << "Skipped ZIP entry " << base::PathForLog(path);
      continue;
    }
    if (entry->is_directory) {
      if (!directory_creator.Run(path)) {
        LOG(ERROR) << "Cannot create directory " << base::PathForLog(path);
        if (!options.continue_on_error)
          return false;
      }
      continue;
    }
    std::unique_ptr<EntryWriter> writer = writer_factory.Run(path);
    // A null writer counts as a failed entry, and the short circuit keeps it from reaching
    // ExtractEntry.
    if (!writer || !reader.ExtractEntry(writer.get(), options.progress)) {
      LOG(ERROR) << "Cannot extract file " << base::PathForLog(path) << " from ZIP";
      if (!options.continue_on_error)
        return false;
    }
  }
  // A null entry only ends the loop; the reader decides whether the walk succeeded.
  return reader.ok();
}

// Moves the encoding and password out of options, so later code must not read them there. The
// filter, progress callback and error policy stay for ExtractEntries.
void PrepareReader(ZipReader& reader, ZipExtractOptions& options) {
  reader.SetEncoding(std::move(options.encoding));
  reader.SetPassword(std::move(options.password));
}

std::unique_ptr<EntryWriter> MakePathWriter(const base::FilePath& dest_dir,
                                            const base::FilePath& path) {
  return std::make_unique<PathEntryWriter>(dest_dir.Append(path));
}

bool MakeDirectory(const base::FilePath& dest_dir, const base::FilePath& path) {
  const base::FilePath directory = dest_dir.Append(path);
  base::File::Error error = base::File::FILE_OK;
  if (!base::CreateDirectoryAndGetError(directory, &error)) {
    PLOG(ERROR) << "Cannot create directory " << base::PathForLog(directory);
    return false;
  }
  return true;
}

}  // namespace

bool Unzip(HANDLE handle,
           WriterFactory writer_factory,
           DirectoryCreator directory_creator,
           ZipExtractOptions options) {
  // Stops on a null callback before the archive is opened, not midway at the first entry that
  // needs it.
  CHECK(!writer_factory.is_null() && !directory_creator.is_null());
  ZipReader reader;
  PrepareReader(reader, options);
  if (!reader.OpenFromHandle(handle)) {
    LOG(ERROR) << "Cannot open ZIP from file handle " << handle;
    return false;
  }
  return ExtractEntries(reader, writer_factory, directory_creator, options);
}

bool Unzip(ZipByteSource* source,
           WriterFactory writer_factory,
           DirectoryCreator directory_creator,
           ZipExtractOptions options) {
  CHECK(!writer_factory.is_null() && !directory_creator.is_null());
  ZipReader reader;
  PrepareReader(reader, options);
  if (!reader.OpenFromSource(source)) {
    LOG(ERROR) << "Cannot open ZIP from reader delegate";
    return false;
  }
  return ExtractEntries(reader, writer_factory, directory_creator, options);
}

bool Unzip(const base::FilePath& src_file,
           const base::FilePath& dest_dir,
           ZipExtractOptions options) {
  base::File file(src_file, base::File::kOpenExisting | base::File::kRead);
  if (!file.IsValid()) {
    PLOG(ERROR) << "Cannot open " << base::PathForLog(src_file) << ": "
                << base::File::ErrorToString(file.error_details());
    return false;
  }
  // The local file stays in scope until the inner call returns, so its handle lasts for the whole
  // extraction. Binding dest_dir as the first argument leaves callbacks that take just the entry
  // path.
  return Unzip(file.GetHandle(), base::BindRepeating(&MakePathWriter, dest_dir),
               base::BindRepeating(&MakeDirectory, dest_dir),
               std::move(options));
}

}  // namespace zip
