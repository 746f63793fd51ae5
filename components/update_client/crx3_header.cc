/*
 * Turns the bytes of a package header into structs in one forward pass. The two public parsers
 * hand their input to ForEachField, which walks it with a WireReader and gives each
 * length-delimited value to a lambda that picks the field numbers it knows. A proof is itself an
 * encoded message, so its value goes through ForEachField again. Fields land in a local result as
 * they are met, and that result is dropped if a later byte turns out malformed, so callers get a
 * complete parse or nothing.
 */
#include "components/update_client/crx3_header.h"

#include <functional>
#include <utility>

namespace update_client {
namespace {

constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireLengthDelimited = 2;
constexpr int kWireStartGroup = 3;
constexpr int kWireEndGroup = 4;
constexpr int kWireFixed32 = 5;
// Unknown groups nest; the limit keeps the skip's recursion bounded.
constexpr int kMaxGroupDepth = 32;
constexpr uint64_t kMaxFieldNumber = (1u << 29) - 1;

// Cursor over borrowed bytes, which must outlive the reader and the spans it hands out. pos_ never
// passes the end, so the subtraction bytes_.size() - pos_ cannot wrap. After a failed read pos_
// may already have moved, so reading cannot resume.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool AtEnd() const { return pos_ == bytes_.size(); }

  // Seven bits per byte, lowest group first; the high bit says that more follow. AC 02 gives 0x2C
  // + (2 << 7) = 44 + 256 = 300. `value` is written only on success.
  bool ReadVarint(uint64_t* value) {
    uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == bytes_.size()) {
        return false;
      }
      const uint8_t byte = bytes_[pos_++];
      // The tenth byte may only carry the top bit.
      if (shift == 63 && byte > 1) {
        return false;
      }
      result |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) {
        *value = result;
        return true;
      }
    }
    return false;
  }

  // The low three bits are the wire type and the rest is the field number: 0x12 is 18, so field 2
  // with type 2. Field 10000 of that type has tag 80002, encoded as 82 F1 04. Number 0 is refused.
  bool ReadTag(uint64_t* number, int* wire_type) {
    uint64_t tag;
    if (!ReadVarint(&tag) || tag > 0xFFFFFFFFu) {
      return false;
    }
    *number = tag >> 3;
    *wire_type = static_cast<int>(tag & 7);
    return *number != 0 && *number <= kMaxFieldNumber;
  }

  bool ReadBytes(std::span<const uint8_t>* out) {
    uint64_t length;
    // Comparing with the bytes left, rather than adding length to pos_, keeps a huge length from
    // overflowing. It also makes the narrowing to size_t below lossless.
    if (!ReadVarint(&length) || length > bytes_.size() - pos_) {
      return false;
    }
    *out = bytes_.subspan(pos_, static_cast<size_t>(length));
    pos_ += static_cast<size_t>(length);
    return true;
  }

  bool Skip(size_t count) {
    if (count > bytes_.size() - pos_) {
      return false;
    }
    pos_ += count;
    return true;
  }

  // Skips the value of a field of `wire_type`; `number` closes a group.
  bool SkipField(uint64_t number, int wire_type, int depth) {
    uint64_t ignored;
    std::span<const uint8_t> span;
    switch (wire_type) {
      case kWireVarint:
        return ReadVarint(&ignored);
      case kWireFixed64:
        return Skip(8);
      case kWireLengthDelimited:
        return ReadBytes(&span);
      case kWireFixed32:
        return Skip(4);
      case kWireStartGroup: {
        // Top-level fields come in with depth 0, so 32 nested groups pass and a 33rd fails.
        if (depth >= kMaxGroupDepth) {
          return false;
        }
        while (true) {
          uint64_t inner_number;
          int inner_type;
          // Input that ends inside an open group fails here, because ReadTag finds no byte.
          if (!ReadTag(&inner_number, &inner_type)) {
            return false;
          }
          if (inner_type == kWireEndGroup) {
            return inner_number == number;
          }
          if (!SkipField(inner_number, inner_type, depth + 1)) {
            return false;
          }
        }
      }
      default:
        // A stray end of group or an unknown wire type.
        return false;
    }
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Runs `on_bytes` for every length-delimited field and skips the others;
// false on malformed input or when `on_bytes` refuses a value.
bool ForEachField(std::span<const uint8_t> bytes,
                  const std::function<bool(uint64_t,
                                           std::span<const uint8_t>)>& on_bytes) {
  WireReader reader(bytes);
  // Empty input is valid and yields no calls. Values reach `on_bytes` before the rest has been
  // checked, so callers must discard what they gathered when this returns false.
  while (!reader.AtEnd()) {
    uint64_t number;
    int wire_type;
    if (!reader.ReadTag(&number, &wire_type)) {
      return false;
    }
    if (wire_type == kWireLengthDelimited) {
      std::span<const uint8_t> value;
      if (!reader.ReadBytes(&value) || !on_bytes(number, value)) {
        return false;
      }
    } else if (!reader.SkipField(number, wire_type, 0)) {
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> ToVector(std::span<const uint8_t> span) {
  return std::vector<uint8_t>(span.begin(), span.end());
}

std::optional<AsymmetricKeyProof> ParseProof(std::span<const uint8_t> bytes) {
  AsymmetricKeyProof proof;
  const bool ok = ForEachField(
      bytes, [&proof](uint64_t number, std::span<const uint8_t> value) {
        // A repeated field overwrites the earlier value, and an absent one leaves its vector empty
        // without failing the parse.
        if (number == 1) {
          proof.public_key = ToVector(value);
        } else if (number == 2) {
          proof.signature = ToVector(value);
        }
        return true;
      });
  if (!ok) {
    return std::nullopt;
  }
  return proof;
}

}  // namespace

// Declaring the move operations removes the implicit copies, so a header can be moved but not
// copied.
CrxFileHeader::CrxFileHeader() = default;
CrxFileHeader::CrxFileHeader(CrxFileHeader&&) = default;
CrxFileHeader& CrxFileHeader::operator=(CrxFileHeader&&) = default;
CrxFileHeader::~CrxFileHeader() = default;

std::optional<CrxFileHeader> ParseCrxFileHeader(
    std::span<const uint8_t> bytes) {
  CrxFileHeader header;
  const bool ok = ForEachField(
      bytes, [&header](uint64_t number, std::span<const uint8_t> value) {
        // Proofs accumulate in input order, while fields 4 and 10000 keep their last value. One
        // malformed proof fails the whole header.
        if (number == 2 || number == 3) {
          std::optional<AsymmetricKeyProof> proof = ParseProof(value);
          if (!proof) {
            return false;
          }
          (number == 2 ? header.sha256_with_rsa : header.sha256_with_ecdsa)
              .push_back(std::move(*proof));
        } else if (number == 4) {
          header.verified_contents = ToVector(value);
        } else if (number == 10000) {
          header.signed_header_data = ToVector(value);
        }
        return true;
      });
  if (!ok) {
    return std::nullopt;
  }
  return header;
}

std::optional<std::vector<uint8_t>> ParseSignedDataCrxId(
    std::span<const uint8_t> bytes) {
  // Stays empty when field 1 is absent, so a successful result may hold an empty id.
  std::vector<uint8_t> crx_id;
  const bool ok =
      ForEachField(bytes, [&crx_id](uint64_t number,
                                    std::span<const uint8_t> value) {
        if (number == 1) {
          crx_id = ToVector(value);
        }
        return true;
      });
  if (!ok) {
    return std::nullopt;
  }
  return crx_id;
}

}  // namespace update_client
