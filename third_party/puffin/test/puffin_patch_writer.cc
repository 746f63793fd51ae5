/*
 * Builds complete puffin patches from an old file, a new file and the bit extents of their deflate
 * streams. WritePuffinPatch puffs both files, makes a zucchini patch between the puffed images,
 * wraps that in uncompressed Brotli and frames it behind a serialized header. The same PuffFile
 * results feed the diff and the header, so the extents and images agree. ZipDeflates can supply
 * the extents when the input is a zip.
 */
#include "third_party/puffin/test/puffin_patch_writer.h"

#include "components/zucchini/buffer_view.h"
#include "components/zucchini/test/patch_writer.h"
#include "third_party/puffin/bit_reader.h"
#include "third_party/puffin/memory_stream.h"
#include "third_party/puffin/proto/puffin.pb.h"
#include "third_party/puffin/puff_writer.h"
#include "third_party/puffin/puffer.h"
#include "third_party/puffin/puffin_stream.h"

namespace puffin::test {

// Works in two passes: the loop measures each puff and its place in the output, then a
// PuffinStream built from those extents produces the bytes. The deflates must be in ascending
// order without overlap, as the gaps are unsigned differences.
std::optional<PuffedFile> PuffFile(const std::vector<uint8_t>& file,
                                   const std::vector<BitExtent>& deflates) {
  PuffedFile out;
  auto puffer = std::make_shared<Puffer>();
  uint64_t pos = 0;
  uint64_t prev_end = 0;
  for (const BitExtent& deflate : deflates) {
    uint64_t start = deflate.offset;
    uint64_t end = deflate.offset + deflate.length;
    // A byte shared between a gap and a deflate counts as a gap byte. From prev_end 85 to start
    // 107 that is 14 - 10 = 4 bytes, 10 to 13. Touching deflates have no gap, even when they meet
    // inside a byte.
    pos += start == prev_end ? 0 : (start + 7) / 8 - prev_end / 8;
    uint64_t first = start / 8;
    uint64_t span = (end + 7) / 8 - first;
    BufferBitReader br(file.data() + first, span);
    // The reader starts on a whole byte, so a deflate at bit 83 begins at byte 10 and skips 3
    // bits.
    if (!br.CacheBits(start & 7))
      return std::nullopt;
    br.SkipBits(start & 7);
    // With no buffer behind it, this writer only counts the size.
    BufferPuffWriter counter(nullptr, 0);
    if (!puffer->PuffDeflate(&br, &counter))
      return std::nullopt;
    out.puffs.push_back({pos, counter.Size()});
    pos += counter.Size();
    prev_end = end;
  }
  uint64_t file_end = file.size() * 8;
  pos += file_end == prev_end ? 0 : file.size() - prev_end / 8;
  auto stream = PuffinStream::CreateForPuff(MemoryStream::CreateForRead(file),
                                            puffer, pos, deflates, out.puffs);
  if (!stream)
    return std::nullopt;
  out.puffed.resize(pos);
  if (!stream->Read(out.puffed.data(), pos))
    return std::nullopt;
  return out;
}

std::vector<uint8_t> BrotliStore(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  uint64_t bits = 0;
  int nbits = 0;
  // Packs values lowest bit first. Fewer than 8 bits remain between calls, so the 64-bit
  // accumulator has room for any 32-bit value.
  auto put = [&](uint32_t value, int count) {
    bits |= uint64_t{value} << nbits;
    nbits += count;
    while (nbits >= 8) {
      out.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      nbits -= 8;
    }
  };
  auto align = [&] {
    if (nbits > 0)
      put(0, 8 - nbits);
  };
  put(0, 1);  // WBITS: a 16-bit window.
  for (size_t at = 0; at < data.size(); at += 65536) {
    size_t n = std::min<size_t>(65536, data.size() - at);
    put(0, 1);       // ISLAST
    put(0, 2);       // MNIBBLES: 4
    // The length is stored less one, so a full block of 65536 bytes still fits in 16 bits.
    put(n - 1, 16);  // MLEN - 1
    put(1, 1);       // ISUNCOMPRESSED
    // Raw bytes must start on a byte boundary. The first block's 21 bits, window bit included, are
    // padded to 24; after that, bytes can go straight into `out`.
    align();
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
  }
  // A stored block cannot be the last one, so an empty block ends the stream. Empty input yields
  // the single byte 6.
  put(1, 1);  // ISLAST
  put(1, 1);  // ISLASTEMPTY
  align();
  return out;
}

namespace {
void FillInfo(const std::vector<BitExtent>& deflates,
              const PuffedFile& puffed,
              metadata::StreamInfo* info) {
  for (const BitExtent& d : deflates) {
    auto* e = info->add_deflates();
    e->set_offset(d.offset);
    e->set_length(d.length);
  }
  for (const ByteExtent& p : puffed.puffs) {
    auto* e = info->add_puffs();
    // Puff extents are held in bytes but written in bits, like the deflates: offset 11 becomes 88.
    e->set_offset(p.offset * 8);
    e->set_length(p.length * 8);
  }
  info->set_puff_length(puffed.puffed.size());
}
}  // namespace

std::vector<uint8_t> PatchHeaderBytes(
    const std::vector<BitExtent>& src_deflates,
    const PuffedFile& src,
    const std::vector<BitExtent>& dst_deflates,
    const PuffedFile& dst,
    int type) {
  metadata::PatchHeader header;
  header.set_version(1);
  FillInfo(src_deflates, src, header.mutable_src());
  FillInfo(dst_deflates, dst, header.mutable_dst());
  header.set_type(static_cast<metadata::PatchHeader::PatchType>(type));
  std::string bytes = header.SerializeAsString();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> FramePatch(const std::vector<uint8_t>& header,
                                const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> patch = {'P', 'U', 'F', '1'};
  uint32_t size = static_cast<uint32_t>(header.size());
  // The header length goes out high byte first: 300 becomes 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8)
    patch.push_back(static_cast<uint8_t>(size >> shift));
  patch.insert(patch.end(), header.begin(), header.end());
  patch.insert(patch.end(), payload.begin(), payload.end());
  return patch;
}

std::optional<std::vector<uint8_t>> WritePuffinPatch(
    const std::vector<uint8_t>& old_file,
    const std::vector<BitExtent>& old_deflates,
    const std::vector<uint8_t>& new_file,
    const std::vector<BitExtent>& new_deflates) {
  auto src = PuffFile(old_file, old_deflates);
  auto dst = PuffFile(new_file, new_deflates);
  if (!src || !dst)
    return std::nullopt;
  std::vector<uint8_t> zucchini_patch = zucchini::test::WritePatch(
      zucchini::ByteView(src->puffed.data(), src->puffed.size()),
      zucchini::ByteView(dst->puffed.data(), dst->puffed.size()),
      zucchini::kExeNoOp);
  return FramePatch(PatchHeaderBytes(old_deflates, *src, new_deflates, *dst),
                    BrotliStore(zucchini_patch));
}

std::vector<BitExtent> ZipDeflates(const std::vector<uint8_t>& zip) {
  std::vector<BitExtent> deflates;
  auto u16 = [&](size_t at) { return uint32_t{zip[at]} | zip[at + 1] << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  size_t at = 0;
  // Walks the local file headers from the start and stops at the first other record. The 30 fixed
  // bytes are checked before any field is read.
  while (at + 30 <= zip.size() && u32(at) == 0x04034b50) {
    uint32_t method = u16(at + 8);
    uint32_t csize = u32(at + 18);
    // Name and extra field follow the fixed part. With a 5-byte name, no extra field and 20
    // compressed bytes at offset 0, the data starts at 35, giving the extent {280, 160}, and the
    // next header is at 55.
    size_t data = at + 30 + u16(at + 26) + u16(at + 28);
    // Method 8 is deflate; entries stored otherwise add no extent but are still stepped over.
    if (method == 8 && csize > 0)
      deflates.push_back({uint64_t{data} * 8, uint64_t{csize} * 8});
    at = data + csize;
  }
  return deflates;
}

}  // namespace puffin::test
