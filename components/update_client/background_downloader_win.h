// The downloader that lets the Windows Background Intelligent Transfer
// Service fetch a package, so that the transfer uses idle bandwidth and
// survives the process. Always followed by a URL-fetcher downloader.
#ifndef COMPONENTS_UPDATE_CLIENT_BACKGROUND_DOWNLOADER_WIN_H_
#define COMPONENTS_UPDATE_CLIENT_BACKGROUND_DOWNLOADER_WIN_H_

#include <windows.h>

#include <bits.h>
#include <wrl/client.h>

#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "components/update_client/crx_downloader.h"

namespace update_client {

inline constexpr wchar_t kBitsJobDisplayName[] = L"Brisel Component Updater";
inline constexpr wchar_t kBitsDirectoryMarker[] = L"_brisel_BITS_";

// 0 none, 1 single-threaded, 2 multithreaded.
int GetComApartmentType();

// The HTTP status a BITS error carries (0x8019xxxx with xxxx in
// 100..505), else 0.
int GetHttpStatusFromBitsError(HRESULT hr);

// The own jobs (by display name) of the current user; -1 on failure.
int CountOwnBitsJobsForTesting();
// Cancels every own job of the current user.
void CancelOwnBitsJobsForTesting();
// The state (and the error, when it failed) of each own job, for a test
// that waited too long to say where the transfer stopped.
std::string DescribeOwnBitsJobsForTesting();
// Lets the next attempt run the stale clean-up again.
void ResetStaleCleanupForTesting();

class BackgroundDownloader : public CrxDownloader {
 public:
  BackgroundDownloader(base::SharedRef<CrxDownloader> successor,
                       const std::wstring& product_id);

  // Shortens the poll interval and the stuck limit of every instance.
  static void SetTimingForTesting(base::TimeDelta poll, base::TimeDelta stuck);
  // The wall clock the stale clean-up reads (job and directory ages, its
  // daily spacing); null puts the real one back. `clock` must outlive its
  // use.
  static void SetClockForTesting(const base::Clock* clock);

 private:
  ~BackgroundDownloader() override;

  // CrxDownloader:
  base::OnceClosure DoStartDownload(const url::Url& url) override;

  // On the COM task runner.
  void BeginDownload(const url::Url& url);
  HRESULT CreateBitsManager(const url::Url& url);
  HRESULT QueueBitsJob(const url::Url& url);
  HRESULT CreateOrOpenJob(const url::Url& url,
                          Microsoft::WRL::ComPtr<IBackgroundCopyJob>* job);
  HRESULT InitializeNewJob(IBackgroundCopyJob* job, const url::Url& url);
  void CleanupStaleJobs();
  void OnDownloading();
  void OnStateTransferring();
  void OnStateError();
  void OnStateTransientError();
  HRESULT CompleteJob();
  bool IsStuck() const;
  void EndDownload(HRESULT hr);

  // On the main sequence.
  void StartTimer();
  void OnTimer();

  const base::SharedRef<base::SequenceTaskRunner> com_task_runner_;
  std::unique_ptr<base::OneShotTimer> timer_;
  Microsoft::WRL::ComPtr<IBackgroundCopyManager> bits_manager_;
  Microsoft::WRL::ComPtr<IBackgroundCopyJob> job_;
  base::TimeTicks download_start_time_;
  base::TimeTicks stuck_begin_time_;
  base::FilePath response_;
  const std::wstring product_id_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_BACKGROUND_DOWNLOADER_WIN_H_
