/*
 * Finds a tag block in a signed file and builds copies of the file that carry another one.
 * Executables and Windows Installer packages hold the block in an extension of the last
 * certificate of their PKCS #7 signature, and share SplitSignedData, FindCertificateTag and
 * RebuildSignedData; PackageBinary keeps it as plain bytes near the end. Create copies what it
 * needs from the image, so GetTagBlock and BuildTaggedCopy work from the object alone and leave it
 * unchanged. BinaryReadTagString chooses by file extension between parsing the file and scanning
 * its tail, and returns an empty string on failure as well as for no tag.
 */
#include "brisel/updater/tag/signed_binary.h"

#include <openssl/bytestring.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <set>
#include <utility>

#include "base/files/file.h"
#include "base/files/memory_mapped_file.h"
#include "base/logging.h"

namespace updater::tag {
namespace {

// These four values are reserved in a compound file's allocation table, so real sector numbers lie
// below them. A test against kCfbEndOfChain rules out both the end mark and free slots.
constexpr uint32_t kCfbEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kCfbFree = 0xFFFFFFFF;
constexpr uint32_t kCfbFatSector = 0xFFFFFFFD;
constexpr uint32_t kCfbDifatSector = 0xFFFFFFFC;
// Streams shorter than kMiniStreamCutoff are kept in 64-byte mini sectors inside one larger
// stream, with an allocation table of their own; a stream of exactly 4096 bytes already uses whole
// sectors.
constexpr size_t kMiniSectorSize = 64;
constexpr size_t kMiniStreamCutoff = 4096;

// The object identifiers here are content bytes only; AddElement puts the tag and length in front.
constexpr uint8_t kSha256WithRsaOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                         0x0d, 0x01, 0x01, 0x0b};
constexpr uint8_t kCommonNameOid[] = {0x55, 0x04, 0x03};
constexpr uint8_t kEcPublicKeyOid[] = {0x2a, 0x86, 0x48, 0xce,
                                       0x3d, 0x02, 0x01};
constexpr uint8_t kPrime256v1Oid[] = {0x2a, 0x86, 0x48, 0xce,
                                      0x3d, 0x03, 0x01, 0x07};
// The base point of P-256, uncompressed: a valid key that signs nothing.
constexpr uint8_t kDummyPublicKey[65] = {
    0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc,
    0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d,
    0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,
    0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb,
    0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31,
    0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};

// The literal is in two pieces because a hex escape takes every hex digit that follows, and the D
// of the name would be one. With its terminator the name is 18 characters, the 36 bytes that
// MsiSignedBinary::Create compares.
constexpr char16_t kSignatureStreamName[] =
    u"\x0005"
    u"DigitalSignature";

// Little-endian read that yields nothing past the end. Testing `at` against the size first keeps
// the subtraction from wrapping, and a 64-bit `at` leaves room for sums of 32-bit offsets taken
// from the file.
std::optional<uint16_t> ReadU16(std::span<const uint8_t> data, uint64_t at) {
  if (at > data.size() || data.size() - at < 2)
    return std::nullopt;
  return static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
}

std::optional<uint32_t> ReadU32(std::span<const uint8_t> data, uint64_t at) {
  if (at > data.size() || data.size() - at < 4)
    return std::nullopt;
  return static_cast<uint32_t>(data[at]) |
         (static_cast<uint32_t>(data[at + 1]) << 8) |
         (static_cast<uint32_t>(data[at + 2]) << 16) |
         (static_cast<uint32_t>(data[at + 3]) << 24);
}

// Does no bounds check: the four bytes at `at` must already be in the vector.
void WriteU32(std::vector<uint8_t>& data, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    data[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> ToVector(const CBS& cbs) {
  return std::vector<uint8_t>(CBS_data(&cbs), CBS_data(&cbs) + CBS_len(&cbs));
}

// A PKCS #7 ContentInfo split where the writer rebuilds it.
struct SignedDataParts {
  CBS content_type;               // The OBJECT IDENTIFIER element.
  std::vector<CBS> head;          // Version, digest algorithms, content.
  std::vector<CBS> certificates;  // Each a whole element.
  CBS rest;                       // Everything after the certificates.
};

// A certificate without the tag is a normal result, so it is kept apart from one that does not
// parse.
enum class TagSearch { kFailure, kNoTag, kFound };

// Cuts the signature into pieces without copying: the CBS members point into `content_info`, which
// must outlive `parts`. On success there is at least one certificate, so callers may use
// certificates.back().
bool SplitSignedData(std::span<const uint8_t> content_info,
                     SignedDataParts* parts) {
  CBS in, outer, explicit0, signed_data, certificates;
  CBS_init(&in, content_info.data(), content_info.size());
  if (!CBS_get_asn1(&in, &outer, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1_element(&outer, &parts->content_type, CBS_ASN1_OBJECT) ||
      !CBS_get_asn1(&outer, &explicit0,
                    CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0) ||
      !CBS_get_asn1(&explicit0, &signed_data, CBS_ASN1_SEQUENCE)) {
    return false;
  }
  // The three leading elements are kept whole, headers included, so that RebuildSignedData can put
  // them back byte for byte.
  parts->head.resize(3);
  if (!CBS_get_asn1_element(&signed_data, &parts->head[0], CBS_ASN1_INTEGER) ||
      !CBS_get_asn1_element(&signed_data, &parts->head[1], CBS_ASN1_SET) ||
      !CBS_get_asn1_element(&signed_data, &parts->head[2], CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&signed_data, &certificates,
                    CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0)) {
    return false;
  }
  parts->certificates.clear();
  while (CBS_len(&certificates) > 0) {
    CBS certificate;
    if (!CBS_get_asn1_element(&certificates, &certificate, CBS_ASN1_SEQUENCE))
      return false;
    parts->certificates.push_back(certificate);
  }
  // Reading the certificates has moved signed_data past them, which leaves the signer infos and
  // any revocation lists. RebuildSignedData copies these untouched, since altered signer infos
  // would no longer verify.
  parts->rest = signed_data;
  return !parts->certificates.empty();
}

// Looks for the tag extension in one certificate element.
TagSearch FindCertificateTag(CBS certificate_element,
                             std::vector<uint8_t>* value) {
  // The element is passed by value, so parsing it does not consume the caller's copy, which may
  // still be written out. The fields of an X.509 certificate come in a fixed order and are walked
  // up to the extensions.
  CBS certificate, tbs;
  if (!CBS_get_asn1(&certificate_element, &certificate, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&certificate, &tbs, CBS_ASN1_SEQUENCE)) {
    return TagSearch::kFailure;
  }
  CBS skipped;
  int present = 0;
  // Version 1 certificates leave the version out, hence optional; the serial number is required.
  if (!CBS_get_optional_asn1(
          &tbs, &skipped, &present,
          CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0) ||
      !CBS_get_asn1(&tbs, &skipped, CBS_ASN1_INTEGER)) {
    return TagSearch::kFailure;
  }
  // Signature algorithm, issuer, validity, subject and public key are five sequences in a row,
  // none of them needed here.
  for (int i = 0; i < 5; ++i) {
    if (!CBS_get_asn1(&tbs, &skipped, CBS_ASN1_SEQUENCE))
      return TagSearch::kFailure;
  }
  CBS extensions_wrapper;
  int has_extensions = 0;
  // Tags 1 and 2 are the optional issuer and subject unique identifiers. They have to be passed
  // over for the extensions under tag 3 to be recognised.
  if (!CBS_get_optional_asn1(&tbs, &skipped, &present,
                             CBS_ASN1_CONTEXT_SPECIFIC | 1) ||
      !CBS_get_optional_asn1(&tbs, &skipped, &present,
                             CBS_ASN1_CONTEXT_SPECIFIC | 2) ||
      !CBS_get_optional_asn1(
          &tbs, &extensions_wrapper, &has_extensions,
          CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 3)) {
    return TagSearch::kFailure;
  }
  if (!has_extensions)
    return TagSearch::kNoTag;
  CBS extensions;
  if (!CBS_get_asn1(&extensions_wrapper, &extensions, CBS_ASN1_SEQUENCE))
    return TagSearch::kFailure;
  while (CBS_len(&extensions) > 0) {
    CBS extension, oid, critical, octets;
    int has_critical = 0;
    // The critical flag may be missing, as DER leaves out a default of false, though
    // AddTagCertificate writes it. Bytes left after the octet string make the whole certificate a
    // failure.
    if (!CBS_get_asn1(&extensions, &extension, CBS_ASN1_SEQUENCE) ||
        !CBS_get_asn1(&extension, &oid, CBS_ASN1_OBJECT) ||
        !CBS_get_optional_asn1(&extension, &critical, &has_critical,
                               CBS_ASN1_BOOLEAN) ||
        !CBS_get_asn1(&extension, &octets, CBS_ASN1_OCTETSTRING) ||
        CBS_len(&extension) != 0) {
      return TagSearch::kFailure;
    }
    // Comparing lengths first keeps memcmp inside a shorter identifier. The first match ends the
    // search, so extensions after it are not parsed.
    if (CBS_len(&oid) == sizeof(kTagExtensionOid) &&
        memcmp(CBS_data(&oid), kTagExtensionOid, sizeof(kTagExtensionOid)) ==
            0) {
      *value = ToVector(octets);
      return TagSearch::kFound;
    }
  }
  return TagSearch::kNoTag;
}

TagSearch FindLastCertificateTag(std::span<const uint8_t> content_info,
                                 std::vector<uint8_t>* value) {
  SignedDataParts parts;
  if (!SplitSignedData(content_info, &parts))
    return TagSearch::kFailure;
  return FindCertificateTag(parts.certificates.back(), value);
}

// False when the signature does not parse; `tag_block` is left empty when
// the last certificate carries no tag.
bool ReadLastCertificateTag(std::span<const uint8_t> content_info,
                            std::optional<std::vector<uint8_t>>* tag_block) {
  // No tag counts as success, so an untagged file can still be opened and given one; a failure
  // makes the calling Create return null.
  std::vector<uint8_t> value;
  switch (FindLastCertificateTag(content_info, &value)) {
    case TagSearch::kFailure:
      return false;
    case TagSearch::kNoTag:
      return true;
    case TagSearch::kFound:
      *tag_block = std::move(value);
      return true;
  }
  return false;
}

// Writes one complete element. `child` lives in this stack frame and the parent refers to it until
// flushed, so the flush must come before the return; the other Add helpers end with one for the
// same reason.
bool AddElement(CBB* parent, unsigned tag, std::span<const uint8_t> content) {
  CBB child;
  return CBB_add_asn1(parent, &child, tag) &&
         CBB_add_bytes(&child, content.data(), content.size()) &&
         CBB_flush(parent);
}

// AddTagCertificate calls this twice, inside the signed part and after it, because X.509 wants the
// two algorithm fields to be the same.
bool AddAlgorithm(CBB* parent) {
  CBB algorithm, null;
  return CBB_add_asn1(parent, &algorithm, CBS_ASN1_SEQUENCE) &&
         AddElement(&algorithm, CBS_ASN1_OBJECT, kSha256WithRsaOid) &&
         CBB_add_asn1(&algorithm, &null, CBS_ASN1_NULL) && CBB_flush(parent);
}

// Builds a name with a single attribute, the common name: a sequence holding a set, which holds
// one pair of identifier and string.
bool AddName(CBB* parent, std::string_view common_name) {
  CBB name, rdn, attribute;
  return CBB_add_asn1(parent, &name, CBS_ASN1_SEQUENCE) &&
         CBB_add_asn1(&name, &rdn, CBS_ASN1_SET) &&
         CBB_add_asn1(&rdn, &attribute, CBS_ASN1_SEQUENCE) &&
         AddElement(&attribute, CBS_ASN1_OBJECT, kCommonNameOid) &&
         AddElement(
             &attribute, CBS_ASN1_UTF8STRING,
             std::span(reinterpret_cast<const uint8_t*>(common_name.data()),
                       common_name.size())) &&
         CBB_flush(parent);
}

// The superfluous certificate: unsigned, self-describing, carrying the
// tag block in its one extension.
bool AddTagCertificate(CBB* parent, std::span<const uint8_t> tag_block) {
  // Certificate versions count from zero, so 2 means version 3, the one that allows extensions.
  static constexpr uint8_t kVersion3[] = {0x02};
  static constexpr uint8_t kSerial[] = {0x01};
  static constexpr char kNotBefore[] = "130101100000Z";
  static constexpr char kNotAfter[] = "130401100000Z";
  static constexpr uint8_t kFalse[] = {0x00};
  // The first byte of a BIT STRING counts the unused bits at its end. Here that is 0, followed by
  // one zero byte in place of a signature.
  static constexpr uint8_t kEmptySignature[] = {0x00, 0x00};
  CBB certificate, tbs, version, validity, spki, key_algorithm, key,
      extensions_wrapper, extensions, extension;
  // The leading zero is the unused-bit count for the key, which makes 66 bytes with the 65 of the
  // point.
  std::vector<uint8_t> key_bits(1, 0);
  key_bits.insert(key_bits.end(), std::begin(kDummyPublicKey),
                  std::end(kDummyPublicKey));
  // The fields go out in the order FindCertificateTag walks them. The times are given as 13
  // characters to leave out the terminator. The first failed write skips the rest, and
  // RebuildSignedData then discards the unfinished output.
  return CBB_add_asn1(parent, &certificate, CBS_ASN1_SEQUENCE) &&
         CBB_add_asn1(&certificate, &tbs, CBS_ASN1_SEQUENCE) &&
         CBB_add_asn1(&tbs, &version,
                      CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0) &&
         AddElement(&version, CBS_ASN1_INTEGER, kVersion3) &&
         AddElement(&tbs, CBS_ASN1_INTEGER, kSerial) && AddAlgorithm(&tbs) &&
         AddName(&tbs, "Dummy issuer") &&
         CBB_add_asn1(&tbs, &validity, CBS_ASN1_SEQUENCE) &&
         AddElement(
             &validity, CBS_ASN1_UTCTIME,
             std::span(reinterpret_cast<const uint8_t*>(kNotBefore), 13)) &&
         AddElement(
             &validity, CBS_ASN1_UTCTIME,
             std::span(reinterpret_cast<const uint8_t*>(kNotAfter), 13)) &&
         CBB_flush(&tbs) && AddName(&tbs, "Dummy certificate") &&
         CBB_add_asn1(&tbs, &spki, CBS_ASN1_SEQUENCE) &&
         CBB_add_asn1(&spki, &key_algorithm, CBS_ASN1_SEQUENCE) &&
         AddElement(&key_algorithm, CBS_ASN1_OBJECT, kEcPublicKeyOid) &&
         AddElement(&key_algorithm, CBS_ASN1_OBJECT, kPrime256v1Oid) &&
         CBB_flush(&spki) && CBB_add_asn1(&spki, &key, CBS_ASN1_BITSTRING) &&
         CBB_add_bytes(&key, key_bits.data(), key_bits.size()) &&
         CBB_flush(&tbs) &&
         CBB_add_asn1(&tbs, &extensions_wrapper,
                      CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 3) &&
         CBB_add_asn1(&extensions_wrapper, &extensions, CBS_ASN1_SEQUENCE) &&
         CBB_add_asn1(&extensions, &extension, CBS_ASN1_SEQUENCE) &&
         AddElement(&extension, CBS_ASN1_OBJECT, kTagExtensionOid) &&
         AddElement(&extension, CBS_ASN1_BOOLEAN, kFalse) &&
         AddElement(&extension, CBS_ASN1_OCTETSTRING, tag_block) &&
         CBB_flush(&certificate) && AddAlgorithm(&certificate) &&
         AddElement(&certificate, CBS_ASN1_BITSTRING, kEmptySignature) &&
         CBB_flush(parent);
}

// The ContentInfo with a new superfluous certificate carrying `tag_block`
// (replacing an earlier one), zero-padded to a multiple of 8 bytes.
std::optional<std::vector<uint8_t>> RebuildSignedData(
    std::span<const uint8_t> content_info,
    std::span<const uint8_t> tag_block) {
  SignedDataParts parts;
  if (!SplitSignedData(content_info, &parts))
    return std::nullopt;
  std::vector<uint8_t> ignored;
  // A last certificate that does not parse is treated like an untagged one and kept. Looking at
  // the last one is enough, because the new tag certificate is appended at the end below.
  const bool last_is_tag = FindCertificateTag(parts.certificates.back(),
                                              &ignored) == TagSearch::kFound;
  if (last_is_tag)
    parts.certificates.pop_back();

  bssl::ScopedCBB cbb;
  CBB outer, explicit0, signed_data, certificates;
  // The capacity is only a starting size; the builder grows when it is too small. `ok` carries a
  // failure through the later steps, which are skipped once it is false.
  bool ok =
      CBB_init(cbb.get(), content_info.size() + tag_block.size() + 512) &&
      CBB_add_asn1(cbb.get(), &outer, CBS_ASN1_SEQUENCE) &&
      CBB_add_bytes(&outer, CBS_data(&parts.content_type),
                    CBS_len(&parts.content_type)) &&
      CBB_add_asn1(&outer, &explicit0,
                   CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0) &&
      CBB_add_asn1(&explicit0, &signed_data, CBS_ASN1_SEQUENCE);
  for (const CBS& element : parts.head) {
    ok = ok &&
         CBB_add_bytes(&signed_data, CBS_data(&element), CBS_len(&element));
  }
  ok = ok && CBB_add_asn1(&signed_data, &certificates,
                          CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0);
  for (const CBS& certificate : parts.certificates) {
    ok = ok && CBB_add_bytes(&certificates, CBS_data(&certificate),
                             CBS_len(&certificate));
  }
  // The flush closes the certificate list, so that the rest lands behind it and not inside it.
  ok = ok && AddTagCertificate(&certificates, tag_block) &&
       CBB_flush(&signed_data) &&
       CBB_add_bytes(&signed_data, CBS_data(&parts.rest),
                     CBS_len(&parts.rest)) &&
       CBB_flush(cbb.get());
  if (!ok)
    return std::nullopt;
  std::vector<uint8_t> result(CBB_data(cbb.get()),
                              CBB_data(cbb.get()) + CBB_len(cbb.get()));
  // For example, 4003 bytes become 4008. The zeros lie behind the outer sequence, and the
  // executable and installer readers keep only that sequence, so padding does not pile up when a
  // tagged copy is tagged again.
  result.resize((result.size() + 7) / 8 * 8, 0);
  return result;
}

// Lower case lets an extension such as .EXE match the comparisons below.
std::wstring LowerExtension(const base::FilePath& path) {
  std::wstring extension = path.GetFinalExtension();
  for (wchar_t& c : extension)
    c = static_cast<wchar_t>(std::towlower(c));
  return extension;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tag blocks.

TagMarkerMatch FindTagMarker(std::span<const uint8_t> data) {
  // Searches from the end, so the last marker wins. It settles the result even when its length
  // field is cut off or too large; an earlier marker is not tried.
  TagMarkerMatch match;
  if (data.size() < kTagMarkerSize)
    return match;
  // The first offset tried is the last one where a whole marker fits. With the decrement in the
  // condition, offset 0 is tested too and the unsigned counter is not used after it wraps.
  for (size_t o = data.size() - kTagMarkerSize + 1; o-- > 0;) {
    if (memcmp(data.data() + o, kTagMarker, kTagMarkerSize) != 0)
      continue;
    match.offset = o;
    match.kind = TagMarkerMatch::Kind::kMarkerOnly;
    const size_t after = data.size() - o - kTagMarkerSize;
    if (after < 2)
      return match;
    // This length is big-endian, unlike the file headers' fields: bytes 0x01 0x02 mean 258. It
    // must fit in what follows it, so 258 passes with 260 bytes after the marker and fails with
    // 259.
    const size_t length = (data[o + 12] << 8) | data[o + 13];
    if (length > after - 2)
      return match;
    match.kind = TagMarkerMatch::Kind::kTag;
    match.tag.assign(reinterpret_cast<const char*>(data.data() + o + 14),
                     length);
    return match;
  }
  return match;
}

std::string ParseTagBuffer(std::span<const uint8_t> data) {
  TagMarkerMatch match = FindTagMarker(data);
  return match.kind == TagMarkerMatch::Kind::kTag ? std::move(match.tag)
                                                  : std::string();
}

// Writes the layout FindTagMarker reads: marker, two length bytes with the high one first, then
// the tag. A tag over 65535 bytes does not fit the length field and gives an empty vector.
std::vector<uint8_t> EncodeTagBlock(const std::string& tag) {
  if (tag.size() > 0xFFFF)
    return {};
  std::vector<uint8_t> block(kTagMarker, kTagMarker + kTagMarkerSize);
  block.push_back(static_cast<uint8_t>(tag.size() >> 8));
  block.push_back(static_cast<uint8_t>(tag.size()));
  block.insert(block.end(), tag.begin(), tag.end());
  return block;
}

// Cuts off a trailing block framed by two markers, the closing one exactly 16 bytes before the
// end. The result is a view into `data`, not a copy, and is all of `data` when no closing marker
// stands there.
std::span<const uint8_t> StripBundledPrefsBlock(std::span<const uint8_t> data) {
  static constexpr uint8_t kPrefsMarker[] = {'t', '8', 'l', 'r'};
  auto last_before = [&](size_t end) -> std::optional<size_t> {
    if (end < 4)
      return std::nullopt;
    for (size_t o = end - 4 + 1; o-- > 0;) {
      if (memcmp(data.data() + o, kPrefsMarker, 4) == 0)
        return o;
    }
    return std::nullopt;
  };
  const std::optional<size_t> last = last_before(data.size());
  if (!last || data.size() < 16 || *last != data.size() - 16)
    return data;
  // The previous marker opens the block; only the closing one may be left.
  const std::optional<size_t> previous = last_before(*last + 3);
  // In 100 bytes the closing marker must be at 84. The search with end 87 starts at offset 83, so
  // that marker is not found again. If no opening marker is in view, as in a file tail that begins
  // inside the block, the cut is at 84.
  return data.first(previous ? *previous : *last);
}

// ---------------------------------------------------------------------------
// Executables.

PeSignedBinary::~PeSignedBinary() = default;

// Returns null unless the certificate table is the last thing in the file, because BuildTaggedCopy
// replaces everything from the table on.
std::unique_ptr<PeSignedBinary> PeSignedBinary::Create(
    std::span<const uint8_t> image) {
  // Offset 60 of the DOS header points to the PE signature, which is followed by a 20-byte file
  // header and then the optional header.
  const std::optional<uint32_t> pe = ReadU32(image, 60);
  if (!pe || ReadU32(image, *pe) != 0x00004550u)
    return nullptr;
  const uint64_t file_header = uint64_t{*pe} + 4;
  const std::optional<uint16_t> optional_size =
      ReadU16(image, file_header + 16);
  const std::optional<uint16_t> characteristics =
      ReadU16(image, file_header + 18);
  // Bit 0x0002 marks an executable image and must be set; bit 0x2000 marks a DLL and must be
  // clear.
  if (!optional_size || !characteristics || (*characteristics & 0x2002) != 2) {
    return nullptr;
  }
  const uint64_t optional_header = file_header + 20;
  if (optional_header + *optional_size > image.size())
    return nullptr;
  const std::span<const uint8_t> header =
      image.subspan(optional_header, *optional_size);
  const std::optional<uint16_t> magic = ReadU16(header, 0);
  size_t rva_count_at;
  // The magics are those of PE32+ and PE32. Wider fields put the directory count at 108 in the
  // first and at 92 in the second.
  if (magic == 0x20B)
    rva_count_at = 2 + 106;
  else if (magic == 0x10B)
    rva_count_at = 2 + 90;
  else
    return nullptr;
  const std::optional<uint32_t> rva_count = ReadU32(header, rva_count_at);
  if (!rva_count || *rva_count < 5 || *rva_count > 4096)
    return nullptr;
  // A directory entry is a 4-byte offset and a 4-byte size. The certificate table is the fifth
  // entry, so it lies 4 bytes for the count plus 4 * 8 = 32 further on; this is why at least five
  // entries are required.
  const std::optional<uint32_t> table_offset =
      ReadU32(header, rva_count_at + 4 + 32);
  const std::optional<uint32_t> table_size =
      ReadU32(header, rva_count_at + 4 + 36);
  if (!table_offset || !table_size ||
      uint64_t{*table_offset} + *table_size != image.size() ||
      *table_size < 8) {
    return nullptr;
  }
  // The table begins with its own length, revision 2.0 and type 2, PKCS signed data. The length
  // must equal the whole table, so a table with several entries is refused.
  if (ReadU32(image, *table_offset) != *table_size ||
      ReadU16(image, *table_offset + 4) != 0x0200 ||
      ReadU16(image, *table_offset + 6) != 2) {
    return nullptr;
  }
  CBS table, content_info;
  CBS_init(&table, image.data() + *table_offset + 8, *table_size - 8);
  if (!CBS_get_asn1_element(&table, &content_info, CBS_ASN1_SEQUENCE))
    return nullptr;
  // Where the data directory keeps the table's size, counted from the end of
  // the optional header.
  const int64_t size_field = static_cast<int64_t>(optional_header) +
                             *optional_size - 8 * int64_t{*rva_count} + 32 + 4;
  if (size_field < 0 || ReadU32(image, size_field) != *table_size)
    return nullptr;

  auto binary = std::unique_ptr<PeSignedBinary>(new PeSignedBinary());
  binary->content_info_ = ToVector(content_info);
  if (!ReadLastCertificateTag(binary->content_info_, &binary->tag_block_))
    return nullptr;
  binary->image_.assign(image.begin(), image.end());
  binary->table_offset_ = *table_offset;
  binary->table_size_field_ = static_cast<size_t>(size_field);
  return binary;
}

std::optional<std::vector<uint8_t>> PeSignedBinary::GetTagBlock() const {
  return tag_block_;
}

std::optional<std::vector<uint8_t>> PeSignedBinary::BuildTaggedCopy(
    std::span<const uint8_t> tag_block) const {
  const std::optional<std::vector<uint8_t>> signed_data =
      RebuildSignedData(content_info_, tag_block);
  if (!signed_data || signed_data->size() > 0xFFFFFFFFu - 8)
    return std::nullopt;
  // The 8 bytes are the table's own header and count towards its length, so 4008 bytes of signed
  // data give 4016. The length is stored there and in the data directory, and Create refuses a
  // file where the two differ.
  const uint32_t length = static_cast<uint32_t>(signed_data->size() + 8);
  // The table runs to the end of the file, so cutting here drops the old one whole while its
  // offset stays the same.
  std::vector<uint8_t> copy(image_.begin(), image_.begin() + table_offset_);
  copy.resize(table_offset_ + 8);
  WriteU32(copy, table_offset_, length);
  // Revision 0x0200 and type 2, low byte first, as Create expects them.
  copy[table_offset_ + 4] = 0x00;
  copy[table_offset_ + 5] = 0x02;
  copy[table_offset_ + 6] = 0x02;
  copy[table_offset_ + 7] = 0x00;
  copy.insert(copy.end(), signed_data->begin(), signed_data->end());
  WriteU32(copy, table_size_field_, length);
  return copy;
}

// ---------------------------------------------------------------------------
// Windows Installer packages (compound files).

MsiSignedBinary::~MsiSignedBinary() = default;

// Pulls the signature stream out of the compound file and keeps an image without it: the sectors
// read are zeroed and marked free. BuildTaggedCopy relies on this, since it appends the new stream
// and does not reuse the old sectors.
std::unique_ptr<MsiSignedBinary> MsiSignedBinary::Create(
    std::span<const uint8_t> image) {
  static constexpr uint8_t kSignature[] = {0xD0, 0xCF, 0x11, 0xE0,
                                           0xA1, 0xB1, 0x1A, 0xE1};
  if (image.size() < 512 || memcmp(image.data(), kSignature, 8) != 0)
    return nullptr;
  for (size_t i = 8; i < 24; ++i) {
    if (image[i] != 0)
      return nullptr;
  }
  // The size check above covers the header fields, so these reads cannot come back empty. The last
  // table entry in the header, at 76 + 4 * 108, ends exactly at byte 512.
  const uint16_t major_version = *ReadU16(image, 26);
  const uint16_t sector_shift = *ReadU16(image, 30);
  if (sector_shift != 9 && sector_shift != 12)
    return nullptr;
  const size_t sector_size = size_t{1} << sector_shift;
  if (image.size() < sector_size)
    return nullptr;
  const uint64_t sector_count = (image.size() - sector_size) / sector_size;
  const size_t per_sector = sector_size / 4;
  // The header takes the space of one sector, so sector 0 starts at sector_size; with 512-byte
  // sectors, sector 3 starts at 2048. Only complete sectors can be reached.
  auto sector_at = [&](uint32_t sector) -> std::optional<size_t> {
    if (sector >= sector_count)
      return std::nullopt;
    return (size_t{sector} + 1) * sector_size;
  };

  auto binary = std::unique_ptr<MsiSignedBinary>(new MsiSignedBinary());
  binary->sector_size_ = sector_size;
  binary->image_.assign(image.begin(), image.end());
  std::vector<uint8_t>& data = binary->image_;

  // The allocation table's sectors: 109 in the header, the rest in a chain
  // of extra sectors whose last entry links the next.
  std::vector<uint32_t>& fat_sectors = binary->fat_sectors_;
  for (size_t i = 0; i < 109; ++i) {
    const uint32_t entry = *ReadU32(data, 76 + 4 * i);
    if (entry < kCfbEndOfChain)
      fat_sectors.push_back(entry);
  }
  uint32_t difat = *ReadU32(data, 68);
  const uint32_t difat_count = *ReadU32(data, 72);
  std::set<uint32_t> seen;
  // Stops at the stated count or at the end mark, whichever comes first. A sector seen twice means
  // a loop and fails the file.
  for (uint32_t n = 0; n < difat_count && difat < kCfbEndOfChain; ++n) {
    const std::optional<size_t> at = sector_at(difat);
    if (!at || !seen.insert(difat).second)
      return nullptr;
    binary->difat_sectors_.push_back(difat);
    for (size_t i = 0; i + 1 < per_sector; ++i) {
      const uint32_t entry = *ReadU32(data, *at + 4 * i);
      if (entry < kCfbEndOfChain)
        fat_sectors.push_back(entry);
    }
    // The last slot is the link, so a 512-byte sector lists 127 table sectors and not 128.
    difat = *ReadU32(data, *at + 4 * (per_sector - 1));
  }
  // A table claiming more sectors than the file has is refused before memory is reserved for it.
  if (fat_sectors.size() > sector_count)
    return nullptr;
  std::vector<uint32_t>& fat = binary->fat_;
  fat.reserve(fat_sectors.size() * per_sector);
  for (uint32_t sector : fat_sectors) {
    const std::optional<size_t> at = sector_at(sector);
    if (!at)
      return nullptr;
    for (size_t i = 0; i < per_sector; ++i)
      fat.push_back(*ReadU32(data, *at + 4 * i));
  }

  // The sectors of a chain, each once and inside the table; nothing when
  // it leaves the table, the file or loops.
  auto chain = [&](const std::vector<uint32_t>& table, uint32_t start,
                   uint64_t limit) -> std::optional<std::vector<uint32_t>> {
    std::vector<uint32_t> sectors;
    std::vector<bool> visited(table.size(), false);
    // With the table {2, end, 1}, start 0 gives sectors 0, 2, 1. A start equal to the end mark
    // gives an empty list, not a failure, so callers that need a sector check for that.
    for (uint32_t s = start; s != kCfbEndOfChain; s = table[s]) {
      if (s >= table.size() || s >= limit || visited[s])
        return std::nullopt;
      visited[s] = true;
      sectors.push_back(s);
    }
    return sectors;
  };

  const std::optional<std::vector<uint32_t>> directory =
      chain(fat, *ReadU32(data, 48), sector_count);
  if (!directory || directory->empty())
    return nullptr;
  std::optional<size_t> root_entry;
  for (uint32_t sector : *directory) {
    const size_t base = *sector_at(sector);
    // Entries are 128 bytes, four to a 512-byte sector. The first one is the root, whose chain
    // holds the mini stream; of the entries with the signature's name, the first is taken.
    for (size_t entry = base; entry < base + sector_size; entry += 128) {
      if (!root_entry)
        root_entry = entry;
      const uint16_t name_length = *ReadU16(data, entry + 64);
      if (name_length > 64)
        return nullptr;
      if (name_length == 36 &&
          memcmp(data.data() + entry, kSignatureStreamName, 36) == 0 &&
          !binary->directory_entry_offset_) {
        binary->directory_entry_offset_ = entry;
      }
    }
  }
  // Offset 0 can stand for not found, because the header lies there and a directory sector cannot.
  const size_t entry = binary->directory_entry_offset_;
  if (!entry)
    return nullptr;

  const uint32_t start = *ReadU32(data, entry + 116);
  uint64_t size = *ReadU32(data, entry + 120) |
                  (uint64_t{*ReadU32(data, entry + 124)} << 32);
  // The upper half of the size is not reliable in version 3 files, whose streams stay within 2 GB,
  // so only the low 31 bits are kept.
  if (major_version == 3)
    size &= 0x7FFFFFFF;
  // No size read from the file may ask for more than the file holds.
  if (size > image.size())
    return nullptr;

  std::vector<uint8_t>& stream = binary->signature_;
  // A short stream is located in two steps: the mini table gives its mini sectors, and the root
  // entry's chain gives the full sectors in which those lie.
  if (size < kMiniStreamCutoff) {
    const std::optional<std::vector<uint32_t>> mini_fat_chain =
        chain(fat, *ReadU32(data, 60), sector_count);
    const std::optional<std::vector<uint32_t>> mini_stream_chain =
        chain(fat, *ReadU32(data, *root_entry + 116), sector_count);
    if (!mini_fat_chain || !mini_stream_chain)
      return nullptr;
    std::vector<uint32_t> mini_fat;
    for (uint32_t sector : *mini_fat_chain) {
      for (size_t i = 0; i < per_sector; ++i)
        mini_fat.push_back(*ReadU32(data, *sector_at(sector) + 4 * i));
    }
    const uint64_t mini_count =
        mini_stream_chain->size() * (sector_size / kMiniSectorSize);
    const std::optional<std::vector<uint32_t>> sectors =
        chain(mini_fat, start, mini_count);
    if (!sectors)
      return nullptr;
    const size_t per_mini = sector_size / kMiniSectorSize;
    for (uint32_t mini : *sectors) {
      if (stream.size() >= size)
        break;
      // With 512-byte sectors, 8 mini sectors fit in each, so mini sector 19 lies in the third
      // sector of the chain, 3 * 64 = 192 bytes in.
      const size_t at = *sector_at((*mini_stream_chain)[mini / per_mini]) +
                        (mini % per_mini) * kMiniSectorSize;
      stream.insert(stream.end(), data.begin() + at,
                    data.begin() + at + kMiniSectorSize);
      std::fill(data.begin() + at, data.begin() + at + kMiniSectorSize, 0);
      // Free the mini sector where the file keeps its table.
      const size_t table_at = *sector_at((*mini_fat_chain)[mini / per_sector]) +
                              (mini % per_sector) * 4;
      WriteU32(data, table_at, kCfbFree);
    }
  } else {
    const std::optional<std::vector<uint32_t>> sectors =
        chain(fat, start, sector_count);
    if (!sectors)
      return nullptr;
    for (uint32_t sector : *sectors) {
      if (stream.size() >= size)
        break;
      const size_t at = *sector_at(sector);
      stream.insert(stream.end(), data.begin() + at,
                    data.begin() + at + sector_size);
      std::fill(data.begin() + at, data.begin() + at + sector_size, 0);
      // This changes only the table in memory, which BuildTaggedCopy writes out in full. The mini
      // table is not kept in the object, so the branch above has to change it in the image.
      fat[sector] = kCfbFree;
    }
  }
  // An empty stream makes the parse below fail, so a chain that is too short gives null and not a
  // partial signature.
  if (stream.size() < size)
    stream.clear();  // The chain ended early.
  else
    stream.resize(size);

  CBS in, content_info;
  CBS_init(&in, stream.data(), stream.size());
  if (!CBS_get_asn1_element(&in, &content_info, CBS_ASN1_SEQUENCE))
    return nullptr;
  if (!ReadLastCertificateTag(
          std::span(CBS_data(&content_info), CBS_len(&content_info)),
          &binary->tag_block_))
    return nullptr;
  stream.resize(CBS_len(&content_info));
  return binary;
}

std::optional<std::vector<uint8_t>> MsiSignedBinary::GetTagBlock() const {
  return tag_block_;
}

std::optional<std::vector<uint8_t>> MsiSignedBinary::BuildTaggedCopy(
    std::span<const uint8_t> tag_block) const {
  const std::optional<std::vector<uint8_t>> stream =
      RebuildSignedData(signature_, tag_block);
  // A shorter stream would belong in the mini stream, which this writer
  // does not grow.
  if (!stream || stream->size() < kMiniStreamCutoff)
    return std::nullopt;
  const size_t ss = sector_size_;
  const size_t per_sector = ss / 4;
  // Rounds up where Create rounds down, so that the new stream starts behind a cut-off last
  // sector. With 1000 bytes after a 512-byte header, Create counts 1 sector and this gives 2.
  const uint64_t old_count = (image_.size() - ss + ss - 1) / ss;
  const uint64_t stream_sectors = (stream->size() + ss - 1) / ss;

  // Grow the table and its extra sectors until they cover themselves.
  uint64_t new_fat = 0, new_difat = 0;
  // Each added sector raises the total to be covered, so both limits are tested again. Take
  // 512-byte sectors, 1020 old ones, 10 for the stream and 8 table sectors: 1030 exceeds 1024
  // entries. A ninth table sector makes it 1031 against 1152, and the 109 header slots still
  // suffice.
  for (;;) {
    const uint64_t total = old_count + stream_sectors + new_fat + new_difat;
    const uint64_t fat_count = fat_sectors_.size() + new_fat;
    const uint64_t difat_capacity =
        109 + (difat_sectors_.size() + new_difat) * (per_sector - 1);
    if (fat_count * per_sector < total) {
      ++new_fat;
    } else if (difat_capacity < fat_count) {
      ++new_difat;
    } else {
      break;
    }
  }
  const uint64_t total = old_count + stream_sectors + new_fat + new_difat;
  // Sector numbers from this value up would be read as reserved marks.
  if (total >= kCfbDifatSector)
    return std::nullopt;

  // The new sectors follow the old ones in a fixed order: stream, table, extra table lists. The
  // stream's sectors are chained to each other, while the other two kinds carry their reserved
  // marks.
  std::vector<uint32_t> fat = fat_;
  fat.resize((fat_sectors_.size() + new_fat) * per_sector, kCfbFree);
  for (uint64_t i = 0; i < stream_sectors; ++i) {
    fat[old_count + i] = i + 1 < stream_sectors
                             ? static_cast<uint32_t>(old_count + i + 1)
                             : kCfbEndOfChain;
  }
  std::vector<uint32_t> fat_sectors = fat_sectors_;
  for (uint64_t i = 0; i < new_fat; ++i) {
    const uint32_t sector =
        static_cast<uint32_t>(old_count + stream_sectors + i);
    fat[sector] = kCfbFatSector;
    fat_sectors.push_back(sector);
  }
  std::vector<uint32_t> difat_sectors = difat_sectors_;
  for (uint64_t i = 0; i < new_difat; ++i) {
    const uint32_t sector =
        static_cast<uint32_t>(old_count + stream_sectors + new_fat + i);
    fat[sector] = kCfbDifatSector;
    difat_sectors.push_back(sector);
  }

  std::vector<uint8_t> copy = image_;
  // The extra sector is the header's space. Zero filling also completes a cut-off last sector of
  // the old file.
  copy.resize((total + 1) * ss, 0);
  std::copy(stream->begin(), stream->end(),
            copy.begin() + (old_count + 1) * ss);
  // A sector's position in fat_sectors decides which slice of the table it holds: with 512-byte
  // sectors, the third one holds entries 256 to 383. The old table sectors are rewritten too,
  // which stores the entries Create freed.
  for (size_t i = 0; i < fat_sectors.size(); ++i) {
    const size_t at = (size_t{fat_sectors[i]} + 1) * ss;
    for (size_t j = 0; j < per_sector; ++j)
      WriteU32(copy, at + 4 * j, fat[i * per_sector + j]);
  }
  for (size_t i = 0; i < 109; ++i) {
    WriteU32(copy, 76 + 4 * i,
             i < fat_sectors.size() ? fat_sectors[i] : kCfbFree);
  }
  // The list goes on where the header's 109 slots stop. Create skipped free slots when reading, so
  // the list is written back without gaps and the slots left over are marked free.
  size_t next = 109;
  for (size_t d = 0; d < difat_sectors.size(); ++d) {
    const size_t at = (size_t{difat_sectors[d]} + 1) * ss;
    for (size_t j = 0; j + 1 < per_sector; ++j, ++next) {
      WriteU32(copy, at + 4 * j,
               next < fat_sectors.size() ? fat_sectors[next] : kCfbFree);
    }
    WriteU32(
        copy, at + 4 * (per_sector - 1),
        d + 1 < difat_sectors.size() ? difat_sectors[d + 1] : kCfbEndOfChain);
  }
  // Table sector count, first extra sector and number of extra sectors must match the lists just
  // written, since a reader finds the table through them.
  WriteU32(copy, 44, static_cast<uint32_t>(fat_sectors.size()));
  WriteU32(copy, 68,
           difat_sectors.empty() ? kCfbEndOfChain : difat_sectors.front());
  WriteU32(copy, 72, static_cast<uint32_t>(difat_sectors.size()));
  // The stream now starts at the first appended sector. The upper half of the size is cleared so
  // that an old value there cannot count towards the new size.
  WriteU32(copy, directory_entry_offset_ + 116,
           static_cast<uint32_t>(old_count));
  WriteU32(copy, directory_entry_offset_ + 120,
           static_cast<uint32_t>(stream->size()));
  WriteU32(copy, directory_entry_offset_ + 124, 0);
  return copy;
}

// ---------------------------------------------------------------------------
// Other files.

PackageBinary::~PackageBinary() = default;

// Does not return null: a file without a marker is accepted as untagged.
std::unique_ptr<PackageBinary> PackageBinary::Create(
    std::span<const uint8_t> image) {
  auto binary = std::unique_ptr<PackageBinary>(new PackageBinary());
  binary->image_.assign(image.begin(), image.end());
  // The marker is searched for only in front of the trailing block, so a marker inside that block
  // is not taken for the tag.
  const std::span<const uint8_t> leading = StripBundledPrefsBlock(image);
  binary->leading_size_ = leading.size();
  const TagMarkerMatch match = FindTagMarker(leading);
  // A marker without a usable length still fixes the place for a new tag, but tag_block_ stays
  // empty.
  if (match.kind == TagMarkerMatch::Kind::kMarkerOnly) {
    binary->region_offset_ = match.offset;
    // 14 is the marker and its two length bytes; at the very end of the leading part fewer may be
    // left.
    binary->region_size_ = std::min<size_t>(14, leading.size() - match.offset);
  } else if (match.kind == TagMarkerMatch::Kind::kTag) {
    binary->region_offset_ = match.offset;
    binary->region_size_ = 14 + match.tag.size();
    binary->tag_block_.emplace(
        leading.begin() + match.offset,
        leading.begin() + match.offset + binary->region_size_);
  }
  return binary;
}

std::optional<std::vector<uint8_t>> PackageBinary::GetTagBlock() const {
  return tag_block_;
}

std::optional<std::vector<uint8_t>> PackageBinary::BuildTaggedCopy(
    std::span<const uint8_t> tag_block) const {
  std::vector<uint8_t> copy = image_;
  if (!region_offset_) {
    // A first tag goes in at the end of the leading part, so a trailing block stays last, where
    // StripBundledPrefsBlock looks for it.
    copy.insert(copy.begin() + leading_size_, tag_block.begin(),
                tag_block.end());
    return copy;
  }
  std::vector<uint8_t> block(tag_block.begin(), tag_block.end());
  // The zeros cover the rest of a longer old tag, which would otherwise stay in the file.
  if (block.size() < region_size_)
    block.resize(region_size_, 0);
  // A longer block overwrites what follows, up to the leading part's end.
  const size_t room = leading_size_ - *region_offset_;
  // With 1000 leading bytes and the region at 960 there is room for 40. A block of 60 has 20 bytes
  // inserted at 1000, which moves the trailing block back instead of overwriting it.
  if (block.size() > room) {
    copy.insert(copy.begin() + leading_size_, block.size() - room, 0);
  }
  std::copy(block.begin(), block.end(), copy.begin() + *region_offset_);
  return copy;
}

// ---------------------------------------------------------------------------
// Reading a file's tag.

std::unique_ptr<SignedBinary> CreateTagReaderForPath(
    const base::FilePath& path,
    std::span<const uint8_t> image) {
  const std::wstring extension = LowerExtension(path);
  if (extension == L".exe")
    return PeSignedBinary::Create(image);
  if (extension == L".msi")
    return MsiSignedBinary::Create(image);
  if (extension == L".pkg")
    return PackageBinary::Create(image);
  // Other extensions are decided by content. PackageBinary is not tried, because it accepts any
  // bytes and the result could not be null.
  if (std::unique_ptr<SignedBinary> pe = PeSignedBinary::Create(image))
    return pe;
  return MsiSignedBinary::Create(image);
}

// Reads at most the last kTagTailSize bytes. An empty result can mean an empty file, one that
// cannot be opened or a short read.
std::vector<uint8_t> ReadFileTail(const base::FilePath& path) {
  base::File file(path, base::File::kOpenExisting | base::File::kRead);
  if (!file.IsValid())
    return {};
  const int64_t length = file.GetLength();
  if (length < 0) {
    LOG_TEXT(ERROR, "Valid file, invalid length at path: ", path.ToUTF8());
    return {};
  }
  const size_t size = static_cast<size_t>(
      std::min<int64_t>(length, static_cast<int64_t>(kTagTailSize)));
  std::vector<uint8_t> tail(size);
  const int64_t offset = length - static_cast<int64_t>(size);
  const std::optional<size_t> read = file.Read(offset, tail);
  if (!read || *read != size)
    return {};
  return tail;
}

std::string BinaryReadTagString(const base::FilePath& path) {
  const std::wstring extension = LowerExtension(path);
  if (extension == L".pkg") {
    // The tail needs a named vector, because StripBundledPrefsBlock returns a view into it.
    const std::vector<uint8_t> tail = ReadFileTail(path);
    return ParseTagBuffer(StripBundledPrefsBlock(tail));
  }
  // Installer packages take this path too: the tag is found by its marker in the raw tail, without
  // parsing the signature.
  if (extension != L".exe") {
    const std::vector<uint8_t> tail = ReadFileTail(path);
    std::string tag;
    if (!tail.empty())
      tag = ParseTagBuffer(tail);
    if (tag.empty())
      LOG_TEXT(ERROR, "ParseTagBuffer", ": Tag not found in file.");
    return tag;
  }
  base::MemoryMappedFile mapped;
  base::File file(path, base::File::kOpenExisting | base::File::kRead);
  if (!file.IsValid() || !mapped.Initialize(std::move(file)) ||
      mapped.length() == 0) {
    LOG_TEXT(ERROR, "BinaryReadTagString",
             ": Unknown or empty file: ", path.ToUTF8());
    return {};
  }
  const std::unique_ptr<SignedBinary> binary =
      CreateTagReaderForPath(path, mapped.bytes());
  if (!binary) {
    LOG_TEXT(ERROR, "BinaryReadTagString",
             ": Could not parse binary: ", path.ToUTF8());
    return {};
  }
  const std::optional<std::vector<uint8_t>> block = binary->GetTagBlock();
  if (!block) {
    LOG_TEXT(ERROR, "BinaryReadTagString",
             ": No superfluous certificate in file: ", path.ToUTF8());
    return {};
  }
  // The block still has its marker and length in front. One that does not hold a well-formed tag
  // gives an empty string, just as an empty tag does.
  std::string tag = ParseTagBuffer(*block);
  if (tag.empty())
    LOG_TEXT(ERROR, "BinaryReadTagString",
             ": file is untagged: ", path.ToUTF8());
  return tag;
}

}  // namespace updater::tag
