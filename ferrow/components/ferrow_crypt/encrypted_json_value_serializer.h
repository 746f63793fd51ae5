// The preference store's serializer and deserializer for sealed preference
// files, and the mapping of their read errors onto the store's codes.
#ifndef FERROW_COMPONENTS_FERROW_CRYPT_ENCRYPTED_JSON_VALUE_SERIALIZER_H_
#define FERROW_COMPONENTS_FERROW_CRYPT_ENCRYPTED_JSON_VALUE_SERIALIZER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/files/file_path.h"
#include "base/json/json_string_value_serializer.h"
#include "base/values.h"

namespace ferrow::crypt {

// While true, a preference file that is not envelope-shaped is refused.
inline constexpr bool kRejectPlaintextPrefStore = true;

// Read errors of sealed files. They share the integer space of the file
// reader's codes (1000-1003) and the JSON parser's (1).
enum EnvelopeReadError {
  kEnvelopeOtherKey = 2000,
  kEnvelopeUnknownVersion = 2001,
  kEnvelopeCorrupt = 2002,
  kEnvelopePlaintextRefused = 2003,
};

// The message of one of the codes above; "" for any other code.
const char* EnvelopeReadErrorMessage(int code);

// Writes a value as compact JSON text and, while the encryption flag is
// set, seals it with the key ring's key.
class EncryptedJsonValueSerializer {
 public:
  // `output` must outlive the serializer.
  explicit EncryptedJsonValueSerializer(std::string* output);
  EncryptedJsonValueSerializer(const EncryptedJsonValueSerializer&) = delete;
  EncryptedJsonValueSerializer& operator=(const EncryptedJsonValueSerializer&) =
      delete;
  virtual ~EncryptedJsonValueSerializer();

  void set_pretty_print(bool pretty_print) {
    json_writer_.set_pretty_print(pretty_print);
  }
  void set_encryption(bool encryption) { encryption_ = encryption; }
  bool encryption() const { return encryption_; }

  // Replaces the output by the file content; false when the value cannot
  // be written or sealing fails.
  virtual bool Serialize(base::ValueView root);

 private:
  std::string* const output_;
  std::string json_text_;
  base::JsonStringSerializer json_writer_;
  bool encryption_ = true;
};

// Reads the content of a sealed preference file.
class EncryptedJsonValueDeserializer {
 public:
  // `input` must outlive the deserializer.
  explicit EncryptedJsonValueDeserializer(std::string_view input,
                                          int options = 0);
  EncryptedJsonValueDeserializer(const EncryptedJsonValueDeserializer&) =
      delete;
  EncryptedJsonValueDeserializer& operator=(
      const EncryptedJsonValueDeserializer&) = delete;
  virtual ~EncryptedJsonValueDeserializer();

  // Opens the envelope and parses its JSON text. Null on failure, with the
  // code (EnvelopeReadError, or 1 for a parse error) and its message stored
  // into the outputs that are not null.
  virtual std::unique_ptr<base::Value> ReadEncryptedJson(
      int* error_code,
      std::string* error_message);

 private:
  const std::string_view input_;
  const int options_;
};

// Maps a read result of the preference file at `path` (0 after success)
// onto the code the store goes on with, logging, setting crash keys and
// dumping as each failure deserves. `encrypted`: whether the installed
// PrefEncryptionHook marks the file (false without a hook). A sealed file
// that cannot be opened gives 1003, the code of a missing file, so the store
// starts with empty preferences.
int MapPrefReadError(int code, const base::FilePath& path, bool encrypted);

// Writes a dump, without crashing, reporting the corrupt preference file.
void DumpIntegrityCorruption(const base::FilePath& path);

}  // namespace ferrow::crypt

#endif  // FERROW_COMPONENTS_FERROW_CRYPT_ENCRYPTED_JSON_VALUE_SERIALIZER_H_
