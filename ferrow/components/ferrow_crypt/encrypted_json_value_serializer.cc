/*
 * Turns preference values into sealed JSON files and back, and decides how the store reacts when a
 * file cannot be read. Writing goes from value to JSON text to envelope; reading classifies the
 * envelope first and parses only the text that results. Both directions take their key from
 * `GetEnvelopeKeyRing()`. Read failures come back as integer codes meant for `MapPrefReadError`,
 * which logs, dumps and picks the code to go on with.
 */
#include "ferrow/components/ferrow_crypt/encrypted_json_value_serializer.h"

#include <atomic>
#include <mutex>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/time/time.h"
#include "ferrow/components/ferrow_crypt/envelope.h"
#include "ferrow/components/ferrow_crypt/envelope_key.h"

namespace ferrow::crypt {
namespace {

constexpr char kPlaintextRefusedMessage[] =
    "Plaintext Pref store file is no longer supported";
constexpr size_t kFileKeyCapacity = 256;

// The keys are made once crash keys are in use: until a store is installed
// there is nothing to fill, and a later call makes them then.
class LazyCrashKey {
 public:
  // Being constexpr, it lets the globals below be `constinit`; allocation waits for `Get`.
  constexpr LazyCrashKey(const char* name, uint32_t size)
      : name_(name), size_(size) {}

  base::debug::CrashKeyString* Get() {
    // Once the key exists, callers take this path without the lock.
    if (base::debug::CrashKeyString* made = key_.load()) {
      return made;
    }
    // One mutex serves all the `LazyCrashKey` objects. It is never deleted, so a dump during
    // shutdown can still lock it.
    static std::mutex* const lock = new std::mutex;
    std::lock_guard hold(*lock);
    // Another thread may have made the key while this one waited for the lock; without the second
    // look it would be allocated twice.
    if (!key_.load()) {
      key_.store(base::debug::AllocateCrashKey(name_, size_));
    }
    return key_.load();
  }

 private:
  const char* const name_;
  const uint32_t size_;
  std::atomic<base::debug::CrashKeyString*> key_ = nullptr;
};

// Constant-initialised: usable from any static initialiser, never destroyed
// before a late dump.
constinit LazyCrashKey g_event_key("sentry[tags][event]", base::debug::Size32);
constinit LazyCrashKey g_unreadable_file_key("sentry[tags][unreadable_file]",
                                             base::debug::Size256);
constinit LazyCrashKey g_plaintext_file_key("sentry[tags][plaintext_file]",
                                            base::debug::Size256);
constinit LazyCrashKey g_corrupted_file_key("sentry[tags][corrupted_file]",
                                            base::debug::Size256);

// The base name as crash-key text: empty unless it is pure ASCII.
std::string FileKeyValue(const base::FilePath& path) {
  std::string name = path.BaseName().ToASCIIIfPossible();
  // Cuts to the 256 bytes the file keys are allocated with.
  if (name.size() > kFileKeyCapacity) {
    name.resize(kFileKeyCapacity);
  }
  return name;
}

// Sets the event and file keys only while the dump is written.
void DumpWithKeys(const base::Location& location,
                  std::string_view event,
                  LazyCrashKey& file_key,
                  const base::FilePath& path) {
  // Both scoped keys clear themselves on return, so they must be set before the dump and live
  // until it is written.
  base::debug::ScopedCrashKey event_key(g_event_key.Get(), event);
  base::debug::ScopedCrashKey name_key(file_key.Get(), FileKeyValue(path));
  // At most one dump a minute is written per location; further calls within that time write none.
  base::debug::DumpWithoutCrashing(location, base::Seconds(60));
}

// Either output may be null. The null return lets a caller report a failure in one statement.
std::unique_ptr<base::Value> Fail(int code,
                                  int* error_code,
                                  std::string* error_message) {
  if (error_code) {
    *error_code = code;
  }
  if (error_message) {
    *error_message = EnvelopeReadErrorMessage(code);
  }
  return nullptr;
}

}  // namespace

const char* EnvelopeReadErrorMessage(int code) {
  switch (code) {
    case kEnvelopeOtherKey:
      return "encrypted payload sealed by a different key";
    case kEnvelopeUnknownVersion:
      return "v1 envelope but no v1 key is held";
    case kEnvelopeCorrupt:
      return "authenticated decryption failed; ciphertext is corrupt or "
             "truncated";
    case kEnvelopePlaintextRefused:
      return kPlaintextRefusedMessage;
  }
  return "";
}

EncryptedJsonValueSerializer::EncryptedJsonValueSerializer(std::string* output)
    : output_(output), json_writer_(&json_text_) {}

EncryptedJsonValueSerializer::~EncryptedJsonValueSerializer() = default;

bool EncryptedJsonValueSerializer::Serialize(base::ValueView root) {
  // The writer was given `json_text_` at construction, so text from an earlier call has to go
  // first.
  json_text_.clear();
  // On this failure `*output_` still holds its former content. A failed sealing, by contrast,
  // leaves it empty.
  if (!json_writer_.Serialize(root)) {
    return false;
  }
  if (encryption_) {
    return SealWithActiveKey(GetEnvelopeKeyRing(), json_text_, output_);
  }
  *output_ = json_text_;
  return true;
}

EncryptedJsonValueDeserializer::EncryptedJsonValueDeserializer(
    std::string_view input,
    int options)
    : input_(input), options_(options) {}

EncryptedJsonValueDeserializer::~EncryptedJsonValueDeserializer() = default;

std::unique_ptr<base::Value> EncryptedJsonValueDeserializer::ReadEncryptedJson(
    int* error_code,
    std::string* error_message) {
  // `text` ends up holding the JSON to parse. Opening writes to a separate string, because
  // `CheckEnvelope` clears its output before it reads the input.
  std::string text(input_);
  std::string plaintext;
  switch (ClassifyEnvelope(GetEnvelopeKeyRing(), text, &plaintext)) {
    case EnvelopeOutcome::kOpened:
      text = std::move(plaintext);
      break;
    case EnvelopeOutcome::kPlain:
      // While the constant is true, a plain file ends here and never reaches the parser.
      if (kRejectPlaintextPrefStore) {
        FERROW_LOG(WARNING) << kPlaintextRefusedMessage << ". Using empty data";
        return Fail(kEnvelopePlaintextRefused, error_code, error_message);
      }
      FERROW_LOG(INFO) << kPlaintextRefusedMessage << ". Allowing anyway.";
      break;
    case EnvelopeOutcome::kUnknownVersion:
      return Fail(kEnvelopeUnknownVersion, error_code, error_message);
    case EnvelopeOutcome::kOtherKey:
      return Fail(kEnvelopeOtherKey, error_code, error_message);
    case EnvelopeOutcome::kCorrupt:
    // `ClassifyEnvelope` compares the magic before it calls `CheckEnvelope`, so this outcome does
    // not come from it; the label keeps the switch complete.
    case EnvelopeOutcome::kNotThisKeysMagic:
      return Fail(kEnvelopeCorrupt, error_code, error_message);
  }
  // Parser errors pass through with the parser's own code and message, so sealed text that is not
  // JSON gives 1.
  base::JsonStringDeserializer json(text, options_);
  return json.Deserialize(error_code, error_message);
}

int MapPrefReadError(int code, const base::FilePath& path, bool encrypted) {
  switch (code) {
    case kEnvelopeOtherKey:
    case kEnvelopeUnknownVersion:
    case kEnvelopeCorrupt:
      FERROW_LOG(ERROR) << "Encrypted pref store " << path.BaseName().ToUTF8()
                        << " unreadable (" << EnvelopeReadErrorMessage(code)
                        << "); starting fresh.";
      // A file sealed by a different key is logged but not dumped. For these three codes
      // `encrypted` makes no difference.
      if (code == kEnvelopeUnknownVersion) {
        DumpWithKeys(base::Location("DumpKeyUnavailable", __FILE__, __LINE__),
                     "encryption_key_unavailable", g_unreadable_file_key, path);
      } else if (code == kEnvelopeCorrupt) {
        DumpIntegrityCorruption(path);
      }
      return 1003;
    case kEnvelopePlaintextRefused:
      // The code stays 2003 either way; only a file marked as encrypted is worth a dump.
      if (encrypted) {
        DumpWithKeys(
            base::Location("DumpPlaintextPrefStore", __FILE__, __LINE__),
            "plaintext_pref_store", g_plaintext_file_key, path);
      }
      return code;
    case base::JsonStringDeserializer::kJsonParseError:
      // Broken JSON counts as corruption only in a file that should have been sealed. The code
      // stays 1.
      if (encrypted) {
        DumpIntegrityCorruption(path);
      }
      return code;
  }
  return code;
}

// Callers share this one location, and with it the limit of one dump a minute.
void DumpIntegrityCorruption(const base::FilePath& path) {
  DumpWithKeys(base::Location("DumpIntegrityCorruption", __FILE__, __LINE__),
               "integrity", g_corrupted_file_key, path);
}

}  // namespace ferrow::crypt
