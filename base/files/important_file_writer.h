// ImportantFileWriter makes a file's new content appear all at once or not
// at all: the content goes to a temporary file beside the target, is flushed,
// and then replaces the target. Whatever fails, the target keeps its old
// content or holds the new one, and the temporary file is removed. Scheduled
// writes are batched: at most one per commit interval, on a background
// sequence.
#ifndef BASE_FILES_IMPORTANT_FILE_WRITER_H_
#define BASE_FILES_IMPORTANT_FILE_WRITER_H_

#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "base/timer/timer.h"

namespace base {

class SequenceTaskRunner;

class ImportantFileWriter {
 public:
  // Puts the file at the first path in place of the second; ReplaceFile by
  // default.
  using ReplaceFileCallback =
      RepeatingCallback<bool(const FilePath&, const FilePath&, File::Error*)>;
  // Runs on the background sequence; nothing means nothing to write.
  using BackgroundDataProducerCallback =
      OnceCallback<std::optional<std::string>()>;

  // Serializes on the writer's own sequence.
  class DataSerializer {
   public:
    // Nothing drops the pending write.
    virtual std::optional<std::string> SerializeData() = 0;

   protected:
    virtual ~DataSerializer() = default;
  };

  // Hands out a producer that serializes on the background sequence.
  class BackgroundDataSerializer {
   public:
    virtual BackgroundDataProducerCallback
    GetSerializedDataProducerForBackgroundSequence() = 0;

   protected:
    virtual ~BackgroundDataSerializer() = default;
  };

  static constexpr TimeDelta kDefaultCommitInterval = Seconds(10);

  // File work runs on `task_runner`; scheduled writes wait
  // `commit_interval`.
  ImportantFileWriter(const FilePath& path,
                      SharedRef<SequenceTaskRunner> task_runner,
                      std::string_view histogram_suffix = std::string_view());
  ImportantFileWriter(const FilePath& path,
                      SharedRef<SequenceTaskRunner> task_runner,
                      TimeDelta commit_interval,
                      std::string_view histogram_suffix = std::string_view());
  ImportantFileWriter(const ImportantFileWriter&) = delete;
  ImportantFileWriter& operator=(const ImportantFileWriter&) = delete;
  // A pending write is dropped; one already posted still completes.
  ~ImportantFileWriter();

  // True when `path` now holds `data`. Histograms get `histogram_suffix`
  // (may be empty). Blocks.
  static bool WriteFileAtomically(const FilePath& path,
                                  std::span<const uint8_t> data,
                                  std::string_view histogram_suffix);
  // The same with ReplaceFile bound as the replace step, for callers without
  // a writer.
  static bool WriteFileAtomicallyWithReplaceFile(
      const FilePath& path,
      std::span<const uint8_t> data,
      std::string_view histogram_suffix);

  // The atomic write with a given replace step.
  static bool WriteFileAtomicallyImpl(const FilePath& path,
                                      std::span<const uint8_t> data,
                                      std::string_view histogram_suffix,
                                      const ReplaceFileCallback& replace_file);

  const FilePath& path() const { return path_; }
  TimeDelta commit_interval() const { return commit_interval_; }

  bool HasPendingWrite() const;
  // The first scheduling fixes when the write happens; later ones only
  // change what is written. The serializer must outlive the pending write.
  void ScheduleWrite(DataSerializer* serializer);
  void ScheduleWriteWithBackgroundDataSerializer(
      BackgroundDataSerializer* serializer);
  // Serializes the pending data now and posts its write.
  void DoScheduledWrite();
  // Posts a write of what `producer` gives.
  void WriteNowWithBackgroundDataProducer(
      BackgroundDataProducerCallback producer);

 private:
  void StartTimerIfIdle();
  void ClearPendingWrite();

  const FilePath path_;
  const SharedRef<SequenceTaskRunner> task_runner_;
  OneShotTimer timer_;
  DataSerializer* serializer_ = nullptr;
  BackgroundDataSerializer* background_serializer_ = nullptr;
  const TimeDelta commit_interval_;
  const std::string histogram_suffix_;
  ReplaceFileCallback replace_file_;
};

// Removes a temporary file: through `file`, when open, by delete-on-close;
// else by path, retried on the current sequence every 250 ms, 8 attempts in
// all, when the thread has a sequenced runner.
void DeleteTmpFileWithRetry(File file, const FilePath& path, int attempt);

}  // namespace base

#endif  // BASE_FILES_IMPORTANT_FILE_WRITER_H_
