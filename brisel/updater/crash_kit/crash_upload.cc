/*
 * Turns one crash report into a multipart form post and sends it while the caller waits.
 * BuildMultipartBody puts the annotations first, then the minidump, then the attachments, all in
 * one string held in memory. UploadReport draws a boundary, builds that body, hands it to a
 * fetcher and runs a loop until the fetcher's completion callback quits it. The HTTP status and
 * the net error arrive through separate callbacks that write to UploadReport's locals, and both
 * must be good before an answer is returned.
 */
#include "brisel/updater/crash_kit/crash_upload.h"

#include <memory>
#include <utility>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/rand_util.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "url/url.h"

namespace crash_kit {
namespace {

// Minidumps of a crashed updater are a few MiB at most.
constexpr size_t kMaxUploadFileSize = 64 * 1024 * 1024;

// Form names and file names are ours or the annotations'; quotes and line
// breaks would end the header early.
std::string HeaderSafe(std::string_view text) {
  std::string safe(text);
  for (char& c : safe) {
    // Each such character is replaced one for one, so the length stays: a"b becomes a_b, and a CR
    // LF pair becomes two underscores.
    if (c == '"' || c == '\r' || c == '\n') {
      c = '_';
    }
  }
  return safe;
}

// Only the name goes through HeaderSafe(). The value stands after the blank line that ends the
// part's headers, where quotes and line breaks are ordinary content.
void AppendField(std::string& body,
                 const std::string& boundary,
                 const std::string& name,
                 const std::string& value) {
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
          HeaderSafe(name) + "\"\r\n\r\n" + value + "\r\n";
}

void AppendFile(std::string& body,
                const std::string& boundary,
                const std::string& name,
                const std::string& file_name,
                const std::string& contents) {
  // The contents are appended by length, so zero bytes in a minidump do not cut the part short.
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
          HeaderSafe(name) + "\"; filename=\"" + HeaderSafe(file_name) +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + contents +
          "\r\n";
}

}  // namespace

std::optional<std::string> BuildMultipartBody(const CrashReport& report,
                                              const std::string& boundary) {
  std::string minidump;
  // Read before any part is laid out, since a report without its minidump is not posted at all.
  if (!base::ReadFileContents(report.file_path, &minidump,
                              kMaxUploadFileSize)) {
    return std::nullopt;
  }
  std::string body;
  for (const auto& [name, value] : report.annotations) {
    AppendField(body, boundary, name, value);
  }
  AppendFile(body, boundary, "upload_file_minidump", report.uuid + ".dmp",
             minidump);
  for (const base::FilePath& attachment : report.attachments) {
    // The upload's own record goes into the history this process keeps:
    // attached, each upload would carry the ones before it.
    if (updater::IsOpenHistoryFile(attachment)) {
      VLOG(1) << "The crash upload leaves out " << attachment
              << ": its record goes into it.";
      continue;
    }
    std::string contents;
    // A missing log or history is left out rather than failing the report.
    if (!base::ReadFileContents(attachment, &contents, kMaxUploadFileSize)) {
      continue;
    }
    // Only the last path component is sent: an updater.log from whatever folder is posted as
    // "attachment_updater.log".
    const std::string file_name =
        base::ConvertWideToUTF8(attachment.BaseName().value());
    AppendFile(body, boundary, "attachment_" + file_name, file_name, contents);
  }
  // The two dashes after the boundary mark the end of the whole form; the separators between parts
  // lack them.
  body += "--" + boundary + "--\r\n";
  return body;
}

std::optional<std::string> UploadReport(const CrashReport& report,
                                        const std::string& url) {
  // 16 random bytes give 32 hex digits, so the boundary has 21 + 32 + 3 = 56 characters, within
  // the 70 that multipart allows. Being random, it is not expected to occur inside a dump or a
  // log.
  uint8_t random[16];
  base::FillRandomBytes(random);
  const std::string boundary = "---MultipartBoundary-" +
                               base::HexEncodeLower(random) + "---";
  std::optional<std::string> body = BuildMultipartBody(report, boundary);
  if (!body) {
    LOG(ERROR) << "Cannot read the crash report " << report.file_path;
    return std::nullopt;
  }
  base::SharedRef<updater::NetworkFetcherFactory> factory(
      new updater::NetworkFetcherFactory(std::nullopt));
  std::unique_ptr<updater::NetworkFetcher> fetcher = factory->Create();
  if (!fetcher) {
    return std::nullopt;
  }
  // Both start at values that count as failure, so a callback that never runs cannot pass for a
  // success.
  int status = 0;
  int net_error = -1;
  std::optional<std::string> answer;
  base::RunLoop run_loop;
  fetcher->PostRequest(
      url::Url(url), *body, "multipart/form-data; boundary=" + boundary, {},
      base::BindOnce([](int* out, int code, int64_t) { *out = code; },
                     &status),
      base::BindRepeating([](int64_t) {}),
      base::BindOnce(
          [](std::optional<std::string>* out_body, int* out_error,
             base::OnceClosure quit, std::optional<std::string> response_body,
             int error, std::string, std::string, std::string, int64_t) {
            *out_body = std::move(response_body);
            *out_error = error;
            // Quits last, after the answer and the error are stored, because UploadReport reads
            // them as soon as Run() returns.
            std::move(quit).Run();
          },
          &answer, &net_error, run_loop.MakeQuitCallback()));
  run_loop.Run();
  if (net_error != 0 || status != 200) {
    LOG(ERROR) << "Crash upload failed: net error " << net_error
               << ", HTTP status " << status;
    return std::nullopt;
  }
  // An HTTP 200 without a body gives an empty string, which the caller can tell from the nullopt
  // of a failed upload.
  return answer.value_or(std::string());
}

}  // namespace crash_kit
