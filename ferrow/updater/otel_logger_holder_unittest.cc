/*
 * Sends hand-made log entries through the OTLP export pipeline to a test server and checks the
 * requests and records that the server kept. The fixture points the pipeline at the server under a
 * credential of its own, and each fixture test builds a list of entries, passes it through Export
 * and takes the requests apart with Records. A pref service reaches the holder only in the tests
 * that call SetPrefService; the others see the behaviour without preferences. The last two tests
 * need neither fixture nor server, since they check the pure mappings of architecture names and
 * severities.
 */
#include "ferrow/updater/otel_logger_holder.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files/temp_dir_scope.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/memory/ref_counted.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/values.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/test_external_constants.h"
#include "brisel/updater/updater_version.h"
#include "components/prefs/pref_service.h"
#include "components/winhttp/test/test_server.h"
#include "ferrow/updater/foundation/device_identity.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"
#include "ferrow/updater/foundation/test/flag_prefs.h"
#include "ferrow/updater/otel_http_client.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

// Builds an entry in the shape that the exporter accepts. The line is fixed at 42, which the
// attribute test expects back as "log.line", and a "message_start" of 0 makes the whole of `str`
// the message. Tests of malformed entries start from this shape and break one key.
base::Value::Dict Entry(int severity,
                        const std::string& file,
                        const std::string& str) {
  base::Value::Dict entry;
  entry.Set("severity", severity);
  entry.Set("file", file);
  entry.Set("line", 42);
  entry.Set("message_start", 0);
  entry.Set("str", str);
  return entry;
}

// A pipeline that exports to the test server's gateway stand-in, with a
// credential of the test's own under which the gateway keeps what came.
class OtelLoggerHolderTest : public testing::Test {
 protected:
  void SetUp() override {
    // Not owned. When there is no server the assertion ends SetUp, gtest skips the test body and
    // TearDown still runs, so the resets there must also work on pointers that were never set.
    server_ = winhttp::test::TestServer::Get();
    ASSERT_TRUE(server_) << "the test server is not running";
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    prefs_ = std::make_unique<test::FlagPrefs>(temp_.GetPath());
    // Appending 27 dots before cutting to 27 bytes gives the same length for a token of any size:
    // a token of 10 characters keeps all 10 and gains 17 dots, a longer one than 27 is cut. Since
    // 27 is a multiple of 3, the base64 text has no "=" padding.
    const std::string token = winhttp::test::UniqueToken();
    // 27 bytes give the gateway's 36 base64 characters.
    credential_ =
        base::Base64Encode((token + std::string(27, '.')).substr(0, 27));
    const std::string https = server_->HttpsUrl("");
    updater::ExternalConstantsOverrides overrides;
    overrides.telemetry_gateway_host = https.substr(https.find("//") + 2);
    overrides.telemetry_gateway_credential = credential_;
    constants_ = updater::CreateTestExternalConstants(std::move(overrides));
    auto factory = base::MakeSharedRef<updater::NetworkFetcherFactory>(
        std::nullopt, nullptr);
    // Must come before CreateOtelLogExporter, which asks for its HTTP client while it is being
    // built. The callback holds its own reference to the factory, so the factory outlives this
    // function.
    registration_ = RegisterNetworkFetcherCreateCallback(base::BindRepeating(
        [](base::SharedRef<updater::NetworkFetcherFactory> factory) {
          return factory->Create();
        },
        factory));
    holder_ = CreateOtelLogExporter(constants_);
    ASSERT_TRUE(holder_);
  }

  void TearDown() override {
    // The holder goes first: its destructor flushes the pipeline, and it keeps a bare pointer to
    // the pref service in the tests that set one. Only then may the callback registration and the
    // preferences go, and the wait at the end lets remaining blocking work finish.
    holder_.reset();
    registration_.reset();
    prefs_.reset();
    updater::test::WaitForBlockingTasks();
  }

  // Exports `entries` and returns the requests the gateway received.
  base::Value::List Export(const base::Value::List& entries) {
    holder_->EmitOtelLogRecords(entries);
    // The flush has no time limit and returns once the queue is exported, so the fetch below needs
    // no polling. It also stops the pipeline, so a test can call Export once and must put
    // everything into one list.
    holder_->FlushAndShutdown();
    std::string body;
    // The credential selects the requests of this test alone, so what other tests sent to the same
    // server does not show up.
    EXPECT_TRUE(server_->Fetch("/otel-log?credential=" + credential_, &body));
    std::optional<base::Value> log = base::JsonReader::Read(body, 0, 200);
    EXPECT_TRUE(log && log->is_list()) << body;
    // An unreadable answer becomes an empty list after the failed expectation, so callers have to
    // check the size before they index.
    return log && log->is_list() ? std::move(log->GetList())
                                 : base::Value::List();
  }

  // Every record of every request, after checking each request.
  std::vector<base::Value::Dict> Records(const base::Value::List& requests) {
    // Flattens the requests in the order received, so tests can compare records by position
    // however the exporter split them into batches. A request with a non-empty "checks" list fails
    // the test and prints that list.
    std::vector<base::Value::Dict> records;
    for (const base::Value& request : requests) {
      const base::Value::Dict& dict = request.GetDict();
      EXPECT_EQ(*dict.FindString("path"), "/otel-v2/v1/logs");
      EXPECT_TRUE(dict.FindList("checks")->empty())
          << base::WriteJson(*dict.FindList("checks")).value_or("");
      for (const base::Value& record : *dict.FindList("records")) {
        records.push_back(record.GetDict().Clone());
      }
    }
    return records;
  }

  // Attribute values are wrapped by type, as in {"string": "warned"}. A missing key and a value of
  // another type both give "<absent>", which is why the integer "log.line" is read directly
  // instead. The record must have an "attributes" dictionary.
  static std::string StringAttribute(const base::Value::Dict& record,
                                     const std::string& key) {
    const base::Value::Dict* value =
        record.FindDict("attributes")->FindDict(key);
    const std::string* text = value ? value->FindString("string") : nullptr;
    return text ? *text : "<absent>";
  }

  // The executor and the thread pool are declared first, so they are built before the other
  // members and destroyed after them.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_;
  std::unique_ptr<test::FlagPrefs> prefs_;
  const winhttp::test::TestServer* server_ = nullptr;
  std::string credential_;
  base::SharedRef<updater::ExternalConstants> constants_;
  std::unique_ptr<NetworkFetcherCreateCallbackRegistration> registration_;
  std::unique_ptr<OtelLoggerHolder> holder_;
};

TEST_F(OtelLoggerHolderTest, RequestsCarryTheResourceScopeAndCredential) {
  base::Value::List entries;
  entries.Append(Entry(0, "a.cc", "hello"));
  const base::Value::List requests = Export(entries);
  // One entry must give exactly one request, and the size is asserted before the first element is
  // used.
  ASSERT_EQ(requests.size(), 1u);
  const base::Value::Dict& request = requests[0].GetDict();
  const base::Value::Dict* resource = request.FindDict("resource");
  ASSERT_TRUE(resource);
  EXPECT_EQ(*resource->FindDict("service.name")->FindString("string"),
            "varnel-updater");
  EXPECT_EQ(*request.FindDict("scope")->FindString("name"), "ferrow-updater");
  EXPECT_EQ(*request.FindDict("scope")->FindString("version"), "");
  ASSERT_EQ(Records(requests).size(), 1u);
}

// Runs without a pref service, so the built-in thresholds apply: info (0) and above are exported,
// and verbose entries are dropped even from a file with the "FERROW_" prefix. Severity 5 has no
// level of its own and is sent with the error number, 17.
TEST_F(OtelLoggerHolderTest, SeveritiesThresholdsAndBodies) {
  struct Case {
    int severity;
    const char* file;
    bool with_prefs_threshold;
    std::optional<int> number;  // None: not exported.
  } cases[] = {
      {-3, "a.cc", false, std::nullopt},
      {-1, "a.cc", false, std::nullopt},
      {0, "a.cc", false, 9},
      {1, "a.cc", false, 13},
      {2, "a.cc", false, 17},
      {3, "a.cc", false, 21},
      {5, "a.cc", false, 17},
      {-1, "FERROW_a.cc", false, std::nullopt},
  };
  base::Value::List entries;
  for (const Case& c : cases) {
    entries.Append(
        Entry(c.severity, c.file,
              std::string(c.file) + " " + std::to_string(c.severity)));
  }
  // Skipped for their shape: no "message_start", a number as "str", a list.
  base::Value::Dict no_start = Entry(0, "a.cc", "no start");
  no_start.Remove("message_start");
  entries.Append(std::move(no_start));
  base::Value::Dict bad_str = Entry(0, "a.cc", "");
  // Replaces the string by an integer, so the key is present but has the wrong type.
  bad_str.Set("str", 7);
  entries.Append(std::move(bad_str));
  entries.Append(base::Value::List());
  // A body of raw bytes, with the repaired text as its message.
  base::Value::Dict bytes = Entry(2, "b.cc", "a\xEF\xBF\xBDz");
  // 0xE9 followed by "z" is not valid UTF-8, so the text form above carries U+FFFD in its place
  // while this key keeps the original bytes.
  bytes.Set("str_bytes", base::Value::BlobStorage{'a', 0xE9, 'z'});
  entries.Append(std::move(bytes));

  std::vector<base::Value::Dict> records = Records(Export(entries));
  std::vector<std::string> bodies;
  for (const base::Value::Dict& record : records) {
    const std::string* text = record.FindDict("body")->FindString("string");
    // The record with raw bytes has no string body and gets an empty placeholder, which keeps
    // `bodies` and `records` aligned by index.
    bodies.push_back(text ? *text : "");
  }
  // `next` moves only past cases that are exported, so the loop also checks that records keep the
  // order of their entries.
  size_t next = 0;
  for (const Case& c : cases) {
    if (!c.number) {
      continue;
    }
    ASSERT_LT(next, records.size());
    EXPECT_EQ(records[next].FindInt("severity_number"), *c.number)
        << c.severity;
    EXPECT_EQ(bodies[next],
              std::string(c.file) + " " + std::to_string(c.severity));
    ++next;
  }
  // Five cases are exported, so `next` is 5 and six records must have come: those five and the one
  // with raw bytes. Any dropped or misshapen entry that got through would raise the count.
  ASSERT_EQ(records.size(), next + 1);
  const base::Value::Dict& raw = records.back();
  // The bytes body is shown as hex: "a" is 61, then e9, and "z" is 7a.
  EXPECT_EQ(*raw.FindDict("body")->FindString("bytes"), "61e97a");
  EXPECT_EQ(StringAttribute(raw, "message"), "a\xEF\xBF\xBDz");
}

TEST_F(OtelLoggerHolderTest, AttributesOfDeviceRecordAndIdentity) {
  base::Value::Dict identifiers;
  identifiers.Set("email", "ana@example.com");
  identifiers.Set("tenant_id", "tenant-7");
  identifiers.Set("user_id", "user-9");
  prefs_->get()->SetValue(kIdentifiersPref,
                          base::Value(std::move(identifiers)));
  holder_->SetPrefService(prefs_->get());
  base::Value::List entries;
  entries.Append(Entry(1, "FERROW_x.cc", "warned"));
  std::vector<base::Value::Dict> records = Records(Export(entries));
  ASSERT_EQ(records.size(), 1u);
  const base::Value::Dict& record = records[0];
  EXPECT_EQ(StringAttribute(record, "message"), "warned");
  EXPECT_EQ(StringAttribute(record, "log.file"), "FERROW_x.cc");
  EXPECT_EQ(record.FindDict("attributes")->FindDict("log.line")->FindInt("int"),
            42);
  EXPECT_EQ(StringAttribute(record, "client.type"), "varnel-updater");
  EXPECT_EQ(StringAttribute(record, "client.version"),
            updater::kUpdaterVersion);
  EXPECT_EQ(StringAttribute(record, "device.type"), "DESKTOP");
  EXPECT_EQ(StringAttribute(record, "os.type"), "Windows");
  EXPECT_EQ(StringAttribute(record, "os.arch"), "x86-64");
  EXPECT_EQ(StringAttribute(record, "os.os_arch"), "x86-64");
  EXPECT_NE(StringAttribute(record, "os.version"), "<absent>");
  EXPECT_NE(StringAttribute(record, "device.hostname"), "<absent>");
  std::string sid;
  if (!GetMachineAccountSidString(&sid)) {
    EXPECT_EQ(StringAttribute(record, "device.universal_id"), sid);
  }
  // Each of the three identifiers is sent under two names, a flat one and a dotted one, and both
  // must carry the same value.
  for (const auto& [key, value] :
       {std::pair{"email", "ana@example.com"},
        std::pair{"user.email", "ana@example.com"},
        std::pair{"tenant_id", "tenant-7"},
        std::pair{"tenant.external_id", "tenant-7"},
        std::pair{"user_id", "user-9"}, std::pair{"user.id", "user-9"}}) {
    EXPECT_EQ(StringAttribute(record, key), value) << key;
  }
}

TEST_F(OtelLoggerHolderTest, ThresholdsComeFromTheFlagsOfThePrefService) {
  // The first flag governs ordinary files and the second those with the "FERROW_" prefix. Both
  // limits are inclusive: with -2 an ordinary entry of -2 passes and -3 does not, and with 1 a
  // prefixed warning passes while an info entry is dropped.
  prefs_->get()->SetInteger(FeatureFlagValuePref(kTelemetrySeverityFlag), -2);
  prefs_->get()->SetInteger(FeatureFlagValuePref(kTelemetryOtherSeverityFlag),
                            1);
  holder_->SetPrefService(prefs_->get());
  base::Value::List entries;
  entries.Append(Entry(-2, "plain.cc", "plain v2"));
  entries.Append(Entry(-3, "plain.cc", "plain v3"));
  entries.Append(Entry(0, "FERROW_m.cc", "maker info"));
  entries.Append(Entry(1, "FERROW_m.cc", "maker warning"));
  std::vector<base::Value::Dict> records = Records(Export(entries));
  std::vector<std::string> messages;
  for (const base::Value::Dict& record : records) {
    messages.push_back(StringAttribute(record, "message"));
    // Without identifiers in the preferences there are no identity values.
    EXPECT_EQ(StringAttribute(record, "email"), "<absent>");
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"plain v2", "maker warning"}));
}

TEST(OtelDeviceInformationTest, ArchitectureNames) {
  EXPECT_EQ(MapArchitectureWord("x64"), "x86-64");
  EXPECT_EQ(MapArchitectureWord("x86"), "x86-32");
  EXPECT_EQ(MapArchitectureWord("arm64"), "arm64");
  using base::win::NativeArchitecture;
  using base::win::WowNativeMachine;
  using base::win::WowProcessMachine;
  struct Case {
    NativeArchitecture native;
    WowProcessMachine process;
    WowNativeMachine machine;
    const char* name;
  } cases[] = {
      {NativeArchitecture::kX64, WowProcessMachine::kNone,
       WowNativeMachine::kX64, "x86-64"},
      {NativeArchitecture::kX86, WowProcessMachine::kNone,
       WowNativeMachine::kOther, "x86-32"},
      {NativeArchitecture::kArm64, WowProcessMachine::kNone,
       WowNativeMachine::kArm64, "arm64"},
      // The x64 build emulated on ARM64 sees an x64 native architecture.
      {NativeArchitecture::kX64, WowProcessMachine::kNone,
       WowNativeMachine::kArm64, "arm64"},
      {NativeArchitecture::kX86, WowProcessMachine::kX86,
       WowNativeMachine::kArm64, "arm64"},
      {NativeArchitecture::kIa64, WowProcessMachine::kNone,
       WowNativeMachine::kOther, ""},
  };
  // The machine decides before the native architecture does: each row with an ARM64 machine gives
  // "arm64", whether the process sees x64 or x86. An architecture without a name, such as IA-64,
  // gives an empty string.
  for (const Case& c : cases) {
    EXPECT_EQ(OsArchitectureName(c.native, c.process, c.machine), c.name);
  }
  // Holds for an x64 build of the tests, since the name follows the build and not the machine.
  EXPECT_EQ(GetProcessArchitectureName(), "x86-64");
}

TEST(OtelDeviceInformationTest, SeverityNumbers) {
  // The results are OpenTelemetry severity numbers: 1 is trace, 5 debug, 9 info, 13 warn, 17 error
  // and 21 fatal. Everything from -3 down shares 1, and values above 3 fall back to error rather
  // than to fatal.
  const std::pair<int, int> cases[] = {{-9, 1}, {-3, 1}, {-2, 2}, {-1, 5},
                                       {0, 9},  {1, 13}, {2, 17}, {3, 21},
                                       {4, 17}, {99, 17}};
  for (const auto& [severity, number] : cases) {
    EXPECT_EQ(OtelSeverityNumber(severity), number) << severity;
  }
}

}  // namespace
}  // namespace ferrow
