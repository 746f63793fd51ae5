/*
 * Replaces a file's contents as a whole: the data goes to a temporary file in the target's
 * directory, is flushed, and then takes the target's place, so a failed write leaves the old
 * contents alone. Scheduling calls are merged by a timer that asks the last registered serializer
 * for data, and the result is posted as a producer callback to a task runner that does the disk
 * work. Writes handed over directly join at that posting step, while the static functions run the
 * same disk routine synchronously on the caller's thread. Outcomes and durations go to histograms
 * along the way.
 */
#include "base/files/important_file_writer.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/files/important_file_writer_cleaner.h"
#include "base/files/temp_file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/task/current_task_runner.h"
#include "base/task/task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"

namespace base {

namespace {

constexpr size_t kMaxWriteAmount = 8 * 1024 * 1024;
constexpr int kReplaceRetries = 5;
constexpr TimeDelta kReplacePauseTime = Milliseconds(100);
constexpr int kDeleteTmpFileAttempts = 8;
constexpr TimeDelta kDeleteTmpFileRetryDelay = Milliseconds(250);

// These values are recorded as histogram samples, so renumbering them would change the meaning of
// data already collected. kReplaceResultCount is only the exclusive upper bound.
enum ReplaceResult {
  kReplaceAtFirstAttempt = 0,
  kReplaceAfterRetries = 1,
  kReplaceFailed = 2,
  kReplaceResultCount = 3,
};

// Calls `record` with the suffixed name (the plain name for an empty
// suffix) and with the ".All" name.
template <typename Record>
void ForEachSuffixedName(std::string_view name,
                         std::string_view suffix,
                         Record record) {
  std::string base_name(name);
  record(suffix.empty() ? base_name : base_name + "." + std::string(suffix));
  record(base_name + ".All");
}

void RecordTime(std::string_view name,
                std::string_view suffix,
                TimeDelta sample) {
  ForEachSuffixedName(name, suffix, [sample](const std::string& full_name) {
    UmaHistogramCustomTimes(full_name, sample, Milliseconds(1), Seconds(10),
                            50);
  });
}

void RecordExactLinear(std::string_view name,
                       std::string_view suffix,
                       int sample,
                       int exclusive_max) {
  ForEachSuffixedName(name, suffix, [&](const std::string& full_name) {
    UmaHistogramExactLinear(full_name, sample, exclusive_max);
  });
}

void RecordCount(std::string_view name, std::string_view suffix, int sample) {
  ForEachSuffixedName(name, suffix, [sample](const std::string& full_name) {
    Histogram::FactoryGet(full_name, 1, 10000000, 50,
                          HistogramBase::kUmaTargetedHistogramFlag)
        ->Add(sample);
  });
}

// Wraps an already serialized string as a producer, so both kinds of serializer end in the same
// posted write.
std::optional<std::string> HandBack(std::string data) {
  return data;
}

// The posted write: owns everything it needs, so it completes even when the
// writer is gone.
void WriteWithProducer(
    const FilePath& path,
    ImportantFileWriter::BackgroundDataProducerCallback producer,
    const ImportantFileWriter::ReplaceFileCallback& replace_file,
    const std::string& histogram_suffix) {
  // Runs on the background sequence, so a background serializer's expensive work happens here. An
  // empty optional ends the write before a temporary file exists and leaves the target untouched.
  std::optional<std::string> data = std::move(producer).Run();
  if (!data) {
    return;
  }
  ImportantFileWriter::WriteFileAtomicallyImpl(
      path,
      std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()),
      histogram_suffix, replace_file);
}

}  // namespace

ImportantFileWriter::ImportantFileWriter(
    const FilePath& path,
    SharedRef<SequenceTaskRunner> task_runner,
    std::string_view histogram_suffix)
    : ImportantFileWriter(path,
                          std::move(task_runner),
                          kDefaultCommitInterval,
                          histogram_suffix) {}

ImportantFileWriter::ImportantFileWriter(
    const FilePath& path,
    SharedRef<SequenceTaskRunner> task_runner,
    TimeDelta commit_interval,
    std::string_view histogram_suffix)
    : path_(path),
      task_runner_(std::move(task_runner)),
      commit_interval_(commit_interval),
      histogram_suffix_(histogram_suffix),
      replace_file_(BindRepeating(&ReplaceFile)) {
  CHECK(task_runner_);
  // What a write cut short by an earlier process left there goes.
  ImportantFileWriterCleaner::AddDirectory(path_.DirName(), task_runner_);
}

// Destruction does not flush: a write still waiting on the timer is dropped, while one already
// posted has its own copies and goes on.
ImportantFileWriter::~ImportantFileWriter() = default;

bool ImportantFileWriter::HasPendingWrite() const {
  // Turns false as soon as the write is posted, which can be well before the file is on disk.
  return timer_.IsRunning();
}

// Only the pointer is kept and it is used when the timer fires, so the serializer must stay alive
// until then or until the pending write is cleared.
void ImportantFileWriter::ScheduleWrite(DataSerializer* serializer) {
  CHECK(serializer);
  serializer_ = serializer;
  // Clearing the other pointer keeps at most one serializer set, so the last call decides who
  // supplies the data.
  background_serializer_ = nullptr;
  StartTimerIfIdle();
}

void ImportantFileWriter::ScheduleWriteWithBackgroundDataSerializer(
    BackgroundDataSerializer* serializer) {
  CHECK(serializer);
  background_serializer_ = serializer;
  serializer_ = nullptr;
  StartTimerIfIdle();
}

void ImportantFileWriter::StartTimerIfIdle() {
  // The first scheduling fixes the deadline.
  if (!timer_.IsRunning()) {
    // With a 10 second interval, calls at 0 s and 7 s give one write at 10 s, holding the data as
    // it is then. Restarting the timer on each call could postpone the write forever. Unretained
    // works because timer_ belongs to this object and its task is cancelled on destruction.
    timer_.Start(
        FROM_HERE, commit_interval_,
        BindOnce(&ImportantFileWriter::DoScheduledWrite, Unretained(this)));
  }
}

void ImportantFileWriter::DoScheduledWrite() {
  CHECK(serializer_ || background_serializer_)
      << "DoScheduledWrite with nothing to write";
  const TimeTicks serialization_start = TimeTicks::Now();
  BackgroundDataProducerCallback producer;
  if (serializer_) {
    std::optional<std::string> data = serializer_->SerializeData();
    if (!data) {
      // A failed serialization is not retried: the file keeps its old contents until something
      // schedules again.
      ClearPendingWrite();
      return;
    }
    // The histogram takes an int, so a size beyond its range is clamped to the maximum instead of
    // wrapping to a negative sample.
    RecordCount("ImportantFile.SerializationSize", histogram_suffix_,
                static_cast<int>(std::min<size_t>(
                    data->size(), std::numeric_limits<int>::max())));
    producer = BindOnce(&HandBack, std::move(*data));
  } else {
    producer = background_serializer_
                   ->GetSerializedDataProducerForBackgroundSequence();
  }
  // For a background serializer this covers only obtaining the producer, not running it.
  RecordTime("ImportantFile.SerializationDuration", histogram_suffix_,
             TimeTicks::Now() - serialization_start);
  WriteNowWithBackgroundDataProducer(std::move(producer));
}

void ImportantFileWriter::WriteNowWithBackgroundDataProducer(
    BackgroundDataProducerCallback producer) {
  // Everything is bound by value because the task may outlive this object. The sequence runs its
  // tasks in posting order, so a later write lands after an earlier one.
  const bool posted = task_runner_->PostTask(
      Location("WriteNowWithBackgroundDataProducer", __FILE__, __LINE__),
      BindOnce(&WriteWithProducer, path_, std::move(producer), replace_file_,
               histogram_suffix_));
  CHECK(posted) << "The writer's background sequence refused the write";
  // Also cancels a scheduled write when a caller supplies data directly, since that data
  // supersedes it.
  ClearPendingWrite();
}

void ImportantFileWriter::ClearPendingWrite() {
  timer_.Stop();
  serializer_ = nullptr;
  background_serializer_ = nullptr;
}

// static
bool ImportantFileWriter::WriteFileAtomically(
    const FilePath& path,
    std::span<const uint8_t> data,
    std::string_view histogram_suffix) {
  return WriteFileAtomicallyImpl(path, data, histogram_suffix,
                                 BindRepeating(&ReplaceFile));
}

// static
bool ImportantFileWriter::WriteFileAtomicallyWithReplaceFile(
    const FilePath& path,
    std::span<const uint8_t> data,
    std::string_view histogram_suffix) {
  return WriteFileAtomically(path, data, histogram_suffix);
}

// static
bool ImportantFileWriter::WriteFileAtomicallyImpl(
    const FilePath& path,
    std::span<const uint8_t> data,
    std::string_view histogram_suffix,
    const ReplaceFileCallback& replace_file) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  const TimeTicks write_start = TimeTicks::Now();

  // Beside the target, so the replace stays on one volume.
  FilePath tmp_file_path;
  File tmp_file = CreateAndOpenTemporaryFileInDir(
      path.DirName(), &tmp_file_path, 0, path.BaseName().value());
  if (!tmp_file.IsValid()) {
    return false;
  }

  // 20 MiB goes out as pieces of 8, 8 and 4 MiB. Empty data skips the loop, and the target is then
  // replaced by an empty file.
  for (size_t offset = 0; offset < data.size(); offset += kMaxWriteAmount) {
    std::span<const uint8_t> piece =
        data.subspan(offset, std::min(kMaxWriteAmount, data.size() - offset));
    if (!tmp_file.WriteAtCurrentPosAndCheck(piece)) {
      DeleteTmpFileWithRetry(std::move(tmp_file), tmp_file_path, 0);
      return false;
    }
  }

  // The contents must reach the disk before the swap; otherwise a power loss could leave the
  // target's name on a file whose data was never stored.
  if (!tmp_file.Flush()) {
    DeleteTmpFileWithRetry(std::move(tmp_file), tmp_file_path, 0);
    return false;
  }

  File::Error replace_file_error = File::FILE_OK;
  bool result = false;
  DWORD last_error = ERROR_SUCCESS;
  int retries = 0;
  {
    // Others may wait on the target; finish the swap quickly.
    ThreadTypeScope priority_scope(ThreadType::kAboveNormal);
    // The handle is closed first, because on Windows an open handle can block the replace.
    tmp_file.Close();
    result = replace_file.Run(tmp_file_path, path, &replace_file_error);
    // Read at once, since later calls may overwrite the thread's error code.
    last_error = ::GetLastError();
    // At most six attempts in total, with up to 500 ms of pauses that block this thread.
    while (!result && retries < kReplaceRetries) {
      PlatformThread::Sleep(kReplacePauseTime);
      ++retries;
      result = replace_file.Run(tmp_file_path, path, &replace_file_error);
      last_error = ::GetLastError();
    }
  }

  // Success on the third attempt leaves retries at 2 and records kReplaceAfterRetries. Total
  // failure leaves it at 5 and records kReplaceFailed.
  RecordExactLinear("ImportantFile.FileReplaceResult", histogram_suffix,
                    !result        ? kReplaceFailed
                    : retries == 0 ? kReplaceAtFirstAttempt
                                   : kReplaceAfterRetries,
                    kReplaceResultCount);
  if (retries > 0) {
    RecordExactLinear("ImportantFile.FileReplaceRetryCount2", histogram_suffix,
                      retries, kReplaceRetries + 1);
  }
  // Failure is recorded as 10, which equals the exclusive maximum and so lands in the overflow
  // bucket, apart from real counts of 0 to 5.
  UmaHistogramExactLinear("ImportantFile.FileReplaceRetryCount",
                          result ? retries : 10, 10);

  if (!result) {
    ::SetLastError(last_error);
    // The handle is already closed, so an empty File is passed and deletion goes by path. Deleting
    // can change the last error, hence it is set again afterwards.
    DeleteTmpFileWithRetry(File(), tmp_file_path, 0);
    ::SetLastError(last_error);
  }

  RecordTime("ImportantFile.WriteDuration", histogram_suffix,
             TimeTicks::Now() - write_start);
  return result;
}

// Tries deletion through the open handle first, then by path. Attempts count from 0 to 7, so the
// retries span at least 1.75 seconds before it gives up.
void DeleteTmpFileWithRetry(File file, const FilePath& path, int attempt) {
  if (file.IsValid()) {
    // The system removes the file when its handle closes.
    if (file.DeleteOnClose(true)) {
      file.Close();
      return;
    }
    file.Close();
  }
  if (DeleteFile(path)) {
    return;
  }
  // Retrying needs a sequence to post to; on a thread without one, the first attempt is the only
  // one.
  if (attempt + 1 < kDeleteTmpFileAttempts && HasCurrentSequencedTaskRunner()) {
    CurrentSequencedTaskRunner()->PostDelayedTask(
        Location("DeleteTmpFileWithRetry", __FILE__, __LINE__),
        BindOnce(&DeleteTmpFileWithRetry, File(), path, attempt + 1),
        kDeleteTmpFileRetryDelay);
  }
}

}  // namespace base
