/*
 * Checks sealing, opening and classifying of preference files, and what each read error leads to.
 * Most tests seal a small JSON text with the ring's active key, damage or replace part of it, and
 * compare the code that comes back. The `MapPrefReadError` tests instead capture logs and dumps,
 * and record the crash keys at the moment of each dump, since the keys are cleared right after.
 * The recorded text sits in one static string, which has to be emptied between cases.
 */
#include "ferrow/components/ferrow_crypt/encrypted_json_value_serializer.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/debug/crash_annotation.h"
#include "base/debug/crash_logging.h"
#include "base/test/scoped_dump_capture.h"
#include "base/test/scoped_log_capture.h"
#include "base/values.h"
#include "crypto/aead.h"
#include "ferrow/components/ferrow_crypt/envelope.h"
#include "ferrow/components/ferrow_crypt/envelope_key.h"
#include "gtest/gtest.h"

namespace ferrow::crypt {
namespace {

const EnvelopeKey& RingKey() {
  return GetEnvelopeKeyRing().ActiveKey();
}

// The nonce is random, so sealing the same text twice gives different bytes; tests compare
// outcomes rather than fixed envelopes.
std::string Seal(std::string_view plaintext) {
  std::string envelope;
  EXPECT_TRUE(SealWithActiveKey(GetEnvelopeKeyRing(), plaintext, &envelope));
  return envelope;
}

struct ReadOutcome {
  // The defaults -1 and, in `Read`, "untouched" are values the reader does not produce, so a test
  // can tell whether an output was written.
  bool has_value = false;
  int code = -1;
  std::string message;
};

ReadOutcome Read(std::string_view input) {
  ReadOutcome outcome;
  outcome.message = "untouched";
  EncryptedJsonValueDeserializer deserializer(input);
  std::unique_ptr<base::Value> value =
      deserializer.ReadEncryptedJson(&outcome.code, &outcome.message);
  outcome.has_value = value != nullptr;
  return outcome;
}

TEST(EncryptedJsonValueSerializerTest,
     SealedFilesOpenAndDamagedOnesGetTheirCode) {
  const std::string identifier = RingKey().KeyIdentifier();
  const std::string magic(reinterpret_cast<const char*>(kEnvelopeMagic), 4);
  // A valid 32-byte key that is not the ring's, so its envelopes have the right magic but a
  // foreign identifier.
  const EnvelopeKey other_key(std::vector<uint8_t>(32, 0x5A));
  std::string foreign;
  ASSERT_TRUE(EncryptString(R"({"a":1})", &foreign, &other_key));
  // Only the four magic bytes change. Version digits "01" keep the envelope shape but do not match
  // the active key's prefix, so the rest is never looked at.
  const std::string another_version =
      std::string("\x74\x30\x31\xFF", 4) + Seal(R"({"a":1})").substr(4);
  struct Case {
    const char* name;
    std::string input;
    int code;
    const char* message;
  };
  // The damaged lengths each stop one byte short of a boundary: 31 of 32 identifier bytes, 11 of
  // 12 nonce bytes, 15 of 16 tag bytes. Inputs without the envelope shape count as plaintext, the
  // empty file among them.
  const Case cases[] = {
      {"v1 envelope", another_version, 2001,
       "v1 envelope but no v1 key is held"},
      {"magic and 31 bytes", magic + std::string(31, 'x'), 2002,
       "authenticated decryption failed; ciphertext is corrupt or truncated"},
      {"another key's identifier", foreign, 2000,
       "encrypted payload sealed by a different key"},
      {"another key's identifier alone", magic + other_key.KeyIdentifier(),
       2000, "encrypted payload sealed by a different key"},
      {"identifier and 11 bytes", magic + identifier + std::string(11, 'n'),
       2002,
       "authenticated decryption failed; ciphertext is corrupt or truncated"},
      {"nonce without a tag", magic + identifier + std::string(12 + 15, 'n'),
       2002,
       "authenticated decryption failed; ciphertext is corrupt or truncated"},
      {"three bytes", "\x74\x30\x30", 2003,
       "Plaintext Pref store file is no longer supported"},
      {"letters for the version", std::string("\x74\x30\x78\xFF", 4) + "zz",
       2003, "Plaintext Pref store file is no longer supported"},
      {"JSON text", R"({"a":1})", 2003,
       "Plaintext Pref store file is no longer supported"},
      {"empty file", "", 2003,
       "Plaintext Pref store file is no longer supported"},
      {"sealed text that is not JSON", Seal("not json"), 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadOutcome outcome = Read(c.input);
    EXPECT_FALSE(outcome.has_value);
    EXPECT_EQ(outcome.code, c.code);
    // The wording of a parse error belongs to the JSON parser, so the test asks only that some
    // message was stored.
    if (c.message) {
      EXPECT_EQ(outcome.message, c.message);
    } else {
      EXPECT_NE(outcome.message, "untouched");
    }
  }

  // Kept in a named string because the deserializer holds only a view of it.
  const std::string sealed = Seal(R"({"a":[1,"b"]})");
  EncryptedJsonValueDeserializer deserializer(sealed);
  int code = -1;
  std::unique_ptr<base::Value> value =
      deserializer.ReadEncryptedJson(&code, nullptr);
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->is_dict());
  EXPECT_EQ(value->GetDict().FindList("a")->size(), 2u);
  EXPECT_EQ(code, -1);  // Not touched on success.
}

TEST(EncryptedJsonValueSerializerTest, APlaintextFileIsRefusedWithAWarning) {
  base::test::ScopedLogCapture log;
  EXPECT_EQ(Read(R"({"a":1})").code, 2003);
  bool warned = false;
  // Compares the end of the line, since the logger may put its own prefix in front.
  for (const auto& [severity, text] : log.lines) {
    warned |= severity == logging::LOGGING_WARNING &&
              text.ends_with(
                  "Plaintext Pref store file is no longer supported. Using "
                  "empty data");
  }
  EXPECT_TRUE(warned);
}

TEST(EncryptedJsonValueSerializerTest, EveryFlippedBitIsCorruption) {
  // The JSON text has 9 bytes, so the envelope has 4 + 32 + 12 + 9 + 16 = 73, and the loop reads
  // 37 bytes times 8 bits, or 296 damaged copies.
  const std::string envelope = Seal(R"({"k":"v"})");
  // Nonce, ciphertext and tag: everything after magic and identifier.
  for (size_t byte = 36; byte < envelope.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = envelope;
      damaged[byte] = static_cast<char>(damaged[byte] ^ (1 << bit));
      const ReadOutcome outcome = Read(damaged);
      // Stops at the first wrong code; the message names the byte and the bit.
      ASSERT_EQ(outcome.code, 2002) << byte << ":" << bit;
      ASSERT_FALSE(outcome.has_value);
    }
  }
}

TEST(EncryptedJsonValueSerializerTest, SerializesCompactJsonSealedOrPlain) {
  base::Value::Dict dict;
  dict.Set("name", "value");
  dict.Set("n", 3);

  // The old content shows that `Serialize` replaces the output instead of appending to it.
  std::string sealed = "stale";
  EncryptedJsonValueSerializer serializer(&sealed);
  EXPECT_TRUE(serializer.encryption());
  ASSERT_TRUE(serializer.Serialize(dict));
  std::string plaintext;
  EXPECT_EQ(CheckEnvelope(sealed, RingKey(), &plaintext),
            EnvelopeOutcome::kOpened);
  // The dictionary is written in key order, so "n" comes before "name" although it was set later.
  EXPECT_EQ(plaintext, R"({"n":3,"name":"value"})");

  std::string plain = "stale";
  EncryptedJsonValueSerializer plain_serializer(&plain);
  plain_serializer.set_encryption(false);
  ASSERT_TRUE(plain_serializer.Serialize(dict));
  EXPECT_EQ(plain, R"({"n":3,"name":"value"})");

  // Too deep for JSON: nothing is written.
  base::Value::List deep;
  // Each pass wraps the list so far in a new one, which gives 300 levels of nesting.
  for (int i = 0; i < 300; ++i) {
    base::Value::List outer;
    outer.Append(std::move(deep));
    deep = std::move(outer);
  }
  std::string output = "kept";
  EncryptedJsonValueSerializer deep_serializer(&output);
  EXPECT_FALSE(deep_serializer.Serialize(deep));
}

TEST(EnvelopeClassifyTest, OutcomesOfOneKeyAndOfTheRing) {
  const EnvelopeKey key(std::vector<uint8_t>(32, 7));
  std::string envelope;
  ASSERT_TRUE(EncryptString("text", &envelope, &key));
  std::string plaintext = "sentinel";
  EXPECT_EQ(CheckEnvelope(envelope, key, &plaintext), EnvelopeOutcome::kOpened);
  EXPECT_EQ(plaintext, "text");
  // The sentinel is set again before the next checks to show that a failed one clears the output
  // rather than leaving old text there.
  plaintext = "sentinel";
  EXPECT_EQ(CheckEnvelope("plain", key, &plaintext),
            EnvelopeOutcome::kNotThisKeysMagic);
  EXPECT_EQ(plaintext, "");
  plaintext = "sentinel";
  EXPECT_EQ(CheckEnvelope(envelope, RingKey(), &plaintext),
            EnvelopeOutcome::kOtherKey);
  EXPECT_EQ(plaintext, "");
  // A key that is not 32 bytes long opens nothing, its own seals included.
  const EnvelopeKey short_key(std::vector<uint8_t>(16, 7));
  // Puts the short key's own identifier between the magic and the nonce, so both comparisons pass
  // and the 16-byte key itself is what AES-256 turns down.
  EXPECT_EQ(CheckEnvelope(envelope.substr(0, 4) + short_key.KeyIdentifier() +
                              envelope.substr(36),
                          short_key, &plaintext),
            EnvelopeOutcome::kCorrupt);

  plaintext = "sentinel";
  EXPECT_EQ(ClassifyEnvelope(GetEnvelopeKeyRing(), "{}", &plaintext),
            EnvelopeOutcome::kPlain);
  EXPECT_EQ(plaintext, "");
  // Four bytes are enough for this outcome: the shape fits, and version "99" is not the active
  // key's.
  EXPECT_EQ(ClassifyEnvelope(GetEnvelopeKeyRing(),
                             std::string("\x74\x39\x39\xFF", 4), &plaintext),
            EnvelopeOutcome::kUnknownVersion);
  EXPECT_EQ(ClassifyEnvelope(GetEnvelopeKeyRing(), Seal("x"), &plaintext),
            EnvelopeOutcome::kOpened);
  EXPECT_EQ(plaintext, "x");
  EXPECT_TRUE(IsEnvelopeShaped(std::string("\x74\x30\x30\xFF", 4)));
  // The first misses the closing 0xFF, the second starts with the wrong byte.
  EXPECT_FALSE(IsEnvelopeShaped(std::string("\x74\x30\x30", 3)));
  EXPECT_FALSE(IsEnvelopeShaped(std::string("\x75\x30\x30\xFF", 4)));
}

// Damaged envelopes, each with a verdict: the reader never crashes, and
// yields a value only when the envelope still opens.
TEST(EncryptedJsonValueSerializerTest, DamagedEnvelopesEachGetAVerdict) {
  const std::string envelope = Seal(R"({"list":[1,2,3],"s":"text"})");
  // The fixed seed gives the same random numbers on every run, while the sealed bytes still vary
  // with the nonce.
  std::mt19937 random(20261218);
  int opened = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string damaged = envelope;
    // One to four edits per round: change a byte, cut the end, insert a byte or remove one.
    const int edits = 1 + random() % 4;
    for (int e = 0; e < edits; ++e) {
      switch (random() % 4) {
        case 0:
          if (!damaged.empty()) {
            // The mask is between 1 and 255, never 0, so the chosen byte really changes.
            damaged[random() % damaged.size()] ^=
                static_cast<char>(1 + random() % 255);
          }
          break;
        case 1:
          // The new length runs from 0 to the present size, so this can shorten the string or
          // leave it alone, but not extend it.
          damaged.resize(random() % (damaged.size() + 1));
          break;
        case 2:
          // The position may equal the size, which appends. Inserting works on an empty string
          // too, unlike the two guarded edits.
          damaged.insert(random() % (damaged.size() + 1), 1,
                         static_cast<char>(random()));
          break;
        case 3:
          if (!damaged.empty()) {
            damaged.erase(random() % damaged.size(), 1);
          }
          break;
      }
    }
    const ReadOutcome outcome = Read(damaged);
    if (outcome.has_value) {
      ++opened;
      // A value may come only from the exact original bytes; anything else that opened would mean
      // the authentication had let a change through.
      ASSERT_EQ(damaged, envelope);
      continue;
    }
    // Code 1 is left out on purpose: it would mean that damaged bytes were opened and reached the
    // JSON parser.
    ASSERT_TRUE(outcome.code == 2000 || outcome.code == 2001 ||
                outcome.code == 2002 || outcome.code == 2003)
        << outcome.code;
  }
  // Damage can leave the envelope whole (a cut at its full length); the
  // rest must have been refused.
  EXPECT_LT(opened, 4000);
}

// The crash keys a dump carries, read where the dump would be written.
std::string& SeenKeys() {
  // Allocated once and never freed, so the dump callback can use it at any time.
  static std::string* seen = new std::string;
  return *seen;
}

void RecordKeys() {
  std::string& seen = SeenKeys();
  for (auto* a = base::debug::CrashAnnotationList::Get()->head(); a;
       a = a->link_node()) {
    // A size of 0 marks a key that is not set. Annotations from elsewhere are skipped by their
    // name.
    if (a->size() == 0 || std::string_view(a->name()).find("sentry") != 0) {
      continue;
    }
    seen.append(a->name()).append("=");
    // Appends by length, without relying on a terminating zero.
    seen.append(static_cast<const char*>(a->value()), a->size());
    seen.append(";");
  }
  // Ends the record of one dump, so a second dump, or one without keys, shows up in the
  // comparison.
  seen.append("|");
}

// Every key the dumps set, in the order the list holds them.
std::vector<std::string> SetKeysNow() {
  std::vector<std::string> keys;
  for (auto* a = base::debug::CrashAnnotationList::Get()->head(); a;
       a = a->link_node()) {
    if (a->size() != 0 && std::string_view(a->name()).find("sentry") == 0) {
      keys.emplace_back(a->name());
    }
  }
  return keys;
}

// Prepares the crash-key machinery for each test and afterwards checks that no dump left a key
// behind.
class MapPrefReadErrorTest : public testing::Test {
 protected:
  void SetUp() override {
    base::debug::InitCrashKeyImplementation();
    base::debug::CrashAnnotationList::Register();
    // The string outlives the tests, so an earlier one may have left text in it.
    SeenKeys().clear();
  }
  void TearDown() override {
    EXPECT_TRUE(SetKeysNow().empty()) << "keys left set after the dump";
  }
};

TEST_F(MapPrefReadErrorTest, EachCodeMapsLogsAndDumpsAsItDeserves) {
  const base::FilePath path(L"C:\\profile\\Secure Preferences");
  struct Case {
    int code;
    bool encrypted;
    int expected;
    const char* keys;  // Null: no dump.
    bool logged;
  };
  // Codes 2000 to 2002 become 1003 and are logged, whatever the flag says. Codes 2003 and 1 keep
  // their value and dump only for a file marked as encrypted. Success and the file reader's own
  // codes pass through silently.
  const Case cases[] = {
      {2000, true, 1003, nullptr, true},
      {2000, false, 1003, nullptr, true},
      {2001, true, 1003,
       "sentry[tags][unreadable_file]=Secure Preferences;"
       "sentry[tags][event]=encryption_key_unavailable;",
       true},
      {2002, false, 1003,
       "sentry[tags][corrupted_file]=Secure Preferences;"
       "sentry[tags][event]=integrity;",
       true},
      {2003, true, 2003,
       "sentry[tags][plaintext_file]=Secure Preferences;"
       "sentry[tags][event]=plaintext_pref_store;",
       false},
      {2003, false, 2003, nullptr, false},
      {1, true, 1,
       "sentry[tags][corrupted_file]=Secure Preferences;"
       "sentry[tags][event]=integrity;",
       false},
      {1, false, 1, nullptr, false},
      {0, true, 0, nullptr, false},
      {1003, true, 1003, nullptr, false},
      {1000, false, 1000, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.encrypted);
    SeenKeys().clear();
    // Made anew for each case: codes 2002 and 1 dump from the same location, and the limit of one
    // a minute would otherwise swallow the second.
    base::test::ScopedDumpCapture dumps(&RecordKeys);
    base::test::ScopedLogCapture log;
    EXPECT_EQ(MapPrefReadError(c.code, path, c.encrypted), c.expected);
    EXPECT_EQ(dumps.dump_count(), c.keys ? 1 : 0);
    if (c.keys) {
      // The single "|" at the end shows that the keys were recorded exactly once.
      EXPECT_EQ(SeenKeys(), std::string(c.keys) + "|");
    }
    bool logged = false;
    // The message text is empty for codes outside the envelope errors, so a line logged for one of
    // them would not match by accident.
    for (const auto& [severity, text] : log.lines) {
      if (severity == logging::LOGGING_ERROR &&
          text.ends_with(std::string("Encrypted pref store Secure Preferences "
                                     "unreadable (") +
                         EnvelopeReadErrorMessage(c.code) +
                         "); starting fresh.")) {
        logged = true;
      }
    }
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(MapPrefReadErrorTest, FileKeysHoldAsciiBaseNamesCutTo256Bytes) {
  {
    base::test::ScopedDumpCapture dumps(&RecordKeys);
    // The name has 300 letters plus ".json", 305 in all; the cut to 256 leaves only letters.
    DumpIntegrityCorruption(
        base::FilePath(L"C:\\dir\\" + std::wstring(300, L'n') + L".json"));
    DumpIntegrityCorruption(base::FilePath(L"C:\\dir\\b\u00fccher.json"));
    EXPECT_EQ(dumps.dump_count(), 1);  // Once a minute per location.
    // Holds the first call's record alone, as the second call was held back.
    EXPECT_EQ(SeenKeys(),
              "sentry[tags][corrupted_file]=" + std::string(256, 'n') +
                  ";sentry[tags][event]=integrity;|");
  }
  SeenKeys().clear();
  // A new capture lifts the limit, so the name with the umlaut now gets its dump.
  base::test::ScopedDumpCapture again(&RecordKeys);
  DumpIntegrityCorruption(base::FilePath(L"C:\\dir\\b\u00fccher.json"));
  // Not ASCII: the file key stays empty.
  EXPECT_EQ(SeenKeys(), "sentry[tags][event]=integrity;|");
}

}  // namespace
}  // namespace ferrow::crypt
