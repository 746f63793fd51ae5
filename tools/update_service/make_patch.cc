// The local update service's patch writer: makes a differential patch from
// an old to a new package with the project's zucchini or puffin writer, and
// applies it back with the real appliers before it reports success, so the
// service never publishes a patch that does not rebuild the new package.
//   make_patch zucchini|puffin OLD NEW PATCH
// Exit code 0 on success; 1 when a file cannot be read or written; 2 on bad
// arguments; 3 when the patch cannot be made or does not rebuild NEW.
// Test and demonstration tooling, never shipped.
#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "components/zucchini/buffer_view.h"
#include "components/zucchini/image_utils.h"
#include "components/zucchini/patch_reader.h"
#include "components/zucchini/test/patch_writer.h"
#include "components/zucchini/zucchini_apply.h"
#include "third_party/puffin/memory_stream.h"
#include "third_party/puffin/puffpatch.h"
#include "third_party/puffin/test/puffin_patch_writer.h"

namespace {

constexpr int kExitFileError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPatchFailed = 3;

std::optional<std::vector<uint8_t>> ReadBytes(const wchar_t* path) {
  std::string text;
  if (!base::ReadFileContents(base::FilePath(path), &text)) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(text.begin(), text.end());
}

zucchini::ByteView View(const std::vector<uint8_t>& bytes) {
  return zucchini::ByteView(bytes.data(), bytes.size());
}

// The deflate streams of a CRX3 package: those of its zip archive, which
// follows the 12-byte prefix and the header, moved by the archive's offset.
// A package that is no CRX3 is taken as a zip archive from its start.
std::vector<puffin::BitExtent> PackageDeflates(
    const std::vector<uint8_t>& package) {
  size_t archive = 0;
  if (package.size() >= 12 && package[0] == 'C' && package[1] == 'r') {
    const uint64_t header_size = uint64_t{package[8]} | package[9] << 8 |
                                 package[10] << 16 |
                                 uint64_t{package[11]} << 24;
    if (12 + header_size <= package.size()) {
      archive = static_cast<size_t>(12 + header_size);
    }
  }
  std::vector<puffin::BitExtent> deflates = puffin::test::ZipDeflates(
      std::vector<uint8_t>(package.begin() + archive, package.end()));
  for (puffin::BitExtent& extent : deflates) {
    extent.offset += uint64_t{archive} * 8;
  }
  return deflates;
}

std::optional<std::vector<uint8_t>> ZucchiniPatch(
    const std::vector<uint8_t>& old_package,
    const std::vector<uint8_t>& new_package) {
  std::vector<uint8_t> patch = zucchini::test::WritePatch(
      View(old_package), View(new_package), zucchini::kExeNoOp);
  std::optional<zucchini::PatchReader> reader =
      zucchini::PatchReader::Create(View(patch));
  if (!reader) {
    return std::nullopt;
  }
  std::vector<uint8_t> rebuilt(new_package.size());
  if (zucchini::ApplyBuffer(
          View(old_package), *reader,
          zucchini::MutableByteView(rebuilt.data(), rebuilt.size())) !=
          zucchini::ApplyStatus::kApplyOk ||
      rebuilt != new_package) {
    return std::nullopt;
  }
  return patch;
}

std::optional<std::vector<uint8_t>> PuffinPatch(
    const std::vector<uint8_t>& old_package,
    const std::vector<uint8_t>& new_package) {
  std::optional<std::vector<uint8_t>> patch =
      puffin::test::WritePuffinPatch(old_package, PackageDeflates(old_package),
                                     new_package, PackageDeflates(new_package));
  if (!patch) {
    return std::nullopt;
  }
  std::vector<uint8_t> rebuilt;
  if (puffin::PuffPatch(puffin::MemoryStream::CreateForRead(old_package),
                        puffin::MemoryStream::CreateForWrite(&rebuilt),
                        patch->data(), patch->size()) != puffin::P_OK ||
      rebuilt != new_package) {
    return std::nullopt;
  }
  return patch;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: make_patch zucchini|puffin OLD NEW PATCH\n");
    return kExitUsage;
  }
  const std::wstring kind = argv[1];
  if (kind != L"zucchini" && kind != L"puffin") {
    fprintf(stderr, "make_patch: unknown patch kind\n");
    return kExitUsage;
  }
  const std::optional<std::vector<uint8_t>> old_package = ReadBytes(argv[2]);
  const std::optional<std::vector<uint8_t>> new_package = ReadBytes(argv[3]);
  if (!old_package || !new_package) {
    fprintf(stderr, "make_patch: cannot read the packages\n");
    return kExitFileError;
  }
  const std::optional<std::vector<uint8_t>> patch =
      kind == L"zucchini" ? ZucchiniPatch(*old_package, *new_package)
                          : PuffinPatch(*old_package, *new_package);
  if (!patch) {
    fprintf(stderr, "make_patch: no patch that rebuilds the new package\n");
    return kExitPatchFailed;
  }
  if (!base::WriteFile(base::FilePath(argv[4]), *patch)) {
    fprintf(stderr, "make_patch: cannot write the patch\n");
    return kExitFileError;
  }
  return 0;
}
