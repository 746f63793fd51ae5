/*
 * Tests the offline manifest reader against real files in a fresh directory beside the test
 * program. Each test writes a manifest, usually built by one helper, and where needed an
 * application directory with dummy installers, then performs a read through the fixture. The read
 * starts from sentinel outputs and can hand back the log lines, so a test can tell which outputs
 * were assigned and at which step the reader stopped. Fixture construction and destruction create
 * and delete the directory, which keeps the tests independent of each other.
 */
#include "brisel/updater/win/offline_manifest.h"

#include <windows.h>

#include <span>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/sample_app_id.h"
#include "base/test/scoped_log_capture.h"
#include "base/win/com_apartment_scope.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Values that no manifest here contains, so finding one after a read means that the output was
// never assigned.
const SystemRequirements kSentinelRequirements = {"s", "s", "s"};
constexpr char kSentinel[] = "sentinel";
constexpr wchar_t kSentinelPath[] = L"C:\\sentinel";

// Writes the bytes of `text` as they are, with no terminator added, so the file size equals
// `text.size()`. The size limit test relies on that.
bool WriteText(const base::FilePath& path, const std::string& text) {
  return base::WriteFile(
      path,
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// `run` is a whole attribute, such as run="setup.exe" with its quotes, and is inserted without XML
// escaping. `extra` lands after the two data entries, which lets a test add a later duplicate of
// an index.
std::string Manifest(const std::string& app_id,
                     const std::string& run,
                     const std::string& extra = "") {
  return "<response protocol=\"3.0\">"
         "<systemrequirements platform=\"win\" arch=\"x64\" "
         "min_os_version=\"10.0\"/>"
         "<app appid=\"" +
         app_id +
         "\"><updatecheck><manifest version=\"1.2.3.4\"><actions>"
         "<action event=\"install\" " +
         run +
         " arguments=\"--silent --x\"/></actions></manifest></updatecheck>"
         "<data index=\"first\">first data</data>"
         "<data index=\"second\">second data</data>" +
         extra + "</app></response>";
}

// The outputs of one read, filled with sentinels so that what a failing
// read leaves untouched shows.
struct Outputs {
  SystemRequirements requirements = kSentinelRequirements;
  std::string installer_version = kSentinel;
  base::FilePath installer_path{kSentinelPath};
  std::string install_args = kSentinel;
  std::string install_data = kSentinel;
};

// Each test gets an offline directory of its own beside the test program.
class OfflineManifestTest : public testing::Test {
 protected:
  // Failures here use EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow.
  OfflineManifestTest()
      : guid_(base::ConvertUTF8ToWide(test::NewBracedGuid())),
        offline_dir_(test::TestProgramDirectory()
                         .Append(kOfflineDirectoryName)
                         .Append(guid_)) {
    EXPECT_TRUE(base::CreateDirectory(offline_dir_));
  }
  ~OfflineManifestTest() override {
    // Removes the manifests and dummy installers along with the directory. The parent is then
    // removed only if it is empty, since RemoveDirectoryW fails on a directory with content; that
    // result is ignored on purpose.
    EXPECT_TRUE(base::DeletePathRecursively(offline_dir_));
    // Other tests may still use the parent.
    ::RemoveDirectoryW(offline_dir_.DirName().value().c_str());
  }

  // Creates the directory the reader searches for the installer. Tests that never call this run
  // without one.
  base::FilePath AppDir(const std::string& app_id) {
    const base::FilePath dir = offline_dir_.AppendUTF8(app_id);
    EXPECT_TRUE(base::CreateDirectory(dir));
    return dir;
  }

  // Reads with verbose logging on; `log` gets the lines.
  Outputs Read(const std::string& app_id,
               const std::string& index = "",
               std::vector<std::string>* log = nullptr,
               const std::wstring* guid = nullptr) {
    Outputs out;
    const logging::LogSeverity old_level = logging::GetMinLogLevel();
    // The reader reports through VLOG(1) and VLOG(2), and the tests compare both kinds of line, so
    // the level has to admit the more verbose one.
    logging::SetMinLogLevel(-2);
    {
      base::test::ScopedLogCapture capture;
      ReadOfflineManifestCommand(guid ? *guid : guid_, app_id, index,
                                 out.requirements, out.installer_version,
                                 out.installer_path, out.install_args,
                                 out.install_data);
      // Lines are appended and `log` is not cleared first, so a caller that reuses a vector must
      // empty it between reads.
      for (const auto& [severity, text] : capture.lines) {
        if (log)
          log->push_back(text);
      }
    }
    // The level is global to the process; putting it back keeps verbose output out of later tests.
    logging::SetMinLogLevel(old_level);
    return out;
  }

  // For reads that must stop before the first output is assigned. A read that gets as far as
  // parsing the manifest changes the requirements and would fail here.
  void ExpectUntouched(const Outputs& out) {
    EXPECT_EQ(out.requirements, kSentinelRequirements);
    EXPECT_EQ(out.installer_version, kSentinel);
    EXPECT_EQ(out.installer_path, base::FilePath(kSentinelPath));
    EXPECT_EQ(out.install_args, kSentinel);
    EXPECT_EQ(out.install_data, kSentinel);
  }

  // The reader needs COM initialised on the calling thread. Being declared first, this member is
  // constructed before the others and destroyed after them.
  base::win::ComApartmentScope com_{
      base::win::ComApartmentScope::Apartment::kMultiThreaded};
  // Must stay ahead of `offline_dir_`: members are initialised in declaration order, and the path
  // is built from this value.
  const std::wstring guid_;
  const base::FilePath offline_dir_;
};

// Both manifests exist and name different programs, and both programs exist too, so the installer
// path shows which manifest was used.
TEST_F(OfflineManifestTest, ReadsTheManifestNamedOfflineManifestFirst) {
  const std::string app_id = ZEMBLA_SAMPLE_APP_ID;
  ASSERT_TRUE(WriteText(offline_dir_.Append(kOfflineManifestFileName),
                        Manifest(app_id, "run=\"setup.exe\"")));
  ASSERT_TRUE(WriteText(offline_dir_.AppendUTF8(app_id + ".vqm"),
                        Manifest(app_id, "run=\"other.exe\"")));
  const base::FilePath app_dir = AppDir(app_id);
  ASSERT_TRUE(WriteText(app_dir.Append(L"setup.exe"), "x"));
  ASSERT_TRUE(WriteText(app_dir.Append(L"other.exe"), "x"));

  const Outputs out = Read(app_id, "second");
  EXPECT_EQ(out.requirements, (SystemRequirements{"win", "x64", "10.0"}));
  EXPECT_EQ(out.installer_version, "1.2.3.4");
  EXPECT_EQ(out.installer_path, app_dir.Append(L"setup.exe"));
  EXPECT_EQ(out.install_args, "--silent --x");
  EXPECT_EQ(out.install_data, "second data");
}

// With no manifest under the fixed name, the one called after the app id has to supply the
// program.
TEST_F(OfflineManifestTest, FallsBackToTheManifestNamedByTheAppId) {
  const std::string app_id = ZEMBLA_SAMPLE_APP_ID;
  ASSERT_TRUE(WriteText(offline_dir_.AppendUTF8(app_id + ".vqm"),
                        Manifest(app_id, "run=\"other.exe\"")));
  const base::FilePath app_dir = AppDir(app_id);
  ASSERT_TRUE(WriteText(app_dir.Append(L"other.exe"), "x"));
  EXPECT_EQ(Read(app_id).installer_path, app_dir.Append(L"other.exe"));
}

TEST_F(OfflineManifestTest, MissingManifestLeavesEverything) {
  std::vector<std::string> log;
  // The directory exists but is empty, so both manifest names are tried before the reader gives
  // up.
  ExpectUntouched(Read("app", "", &log));
  EXPECT_EQ(log, std::vector<std::string>{"Cannot find manifest file in: " +
                                          offline_dir_.ToUTF8()});
}

TEST_F(OfflineManifestTest, ManifestOfAtMostOneMebibyteIsRead) {
  const std::string app_id = "app";
  const std::string manifest = Manifest(app_id, "run=\"setup.exe\"");
  const base::FilePath path = offline_dir_.Append(kOfflineManifestFileName);
  // White space after the document element pads it to the size.
  ASSERT_TRUE(WriteText(
      path,
      manifest + std::string(kMaxOfflineManifestSize - manifest.size(), ' ')));
  // Exactly at the limit of 1048576 bytes the manifest is still read, and the version proves that
  // it was parsed.
  EXPECT_EQ(Read(app_id).installer_version, "1.2.3.4");

  // One more space makes 1048577 bytes, the smallest size that is refused. The XML is otherwise
  // the same, so size alone decides.
  ASSERT_TRUE(WriteText(path, manifest + std::string(kMaxOfflineManifestSize +
                                                         1 - manifest.size(),
                                                     ' ')));
  std::vector<std::string> log;
  ExpectUntouched(Read(app_id, "", &log));
  EXPECT_EQ(log, std::vector<std::string>{"Manifest file is too large."});
}

// The manifest spells the id in upper case and the caller in lower case. The entry must match all
// the same, while the path keeps the caller's spelling.
TEST_F(OfflineManifestTest, AppIdMatchesInAnyCaseButNamesItsDirectoryAsGiven) {
  ASSERT_TRUE(WriteText(
      offline_dir_.Append(kOfflineManifestFileName),
      Manifest("{ABCDEF01-0000-0000-0000-000000000000}", "run=\"setup.exe\"")));
  const std::string app_id = "{abcdef01-0000-0000-0000-000000000000}";
  const base::FilePath app_dir = AppDir(app_id);
  ASSERT_TRUE(WriteText(app_dir.Append(L"setup.exe"), "x"));
  const Outputs out = Read(app_id);
  EXPECT_EQ(out.installer_path, app_dir.Append(L"setup.exe"));
  // Compared as a string, so a path built from the manifest's upper-case id would fail here.
  EXPECT_EQ(out.installer_path.DirName().BaseName().ToUTF8(), app_id);
}

TEST_F(OfflineManifestTest, UnsafeRunGivesNoInstallerButTheRest) {
  const std::string app_id = "app";
  const base::FilePath app_dir = AppDir(app_id);
  // A usable program is present, so an empty installer path shows that the fallback to the first
  // file was not taken.
  ASSERT_TRUE(WriteText(app_dir.Append(L"setup.exe"), "x"));
  // Covers a leading parent step, a parent step hidden behind a subdirectory, a drive path and a
  // network share. The second climbs out only after going down: "sub\..\..\setup.exe" ends one
  // level above the application directory.
  for (const std::string run :
       {"..\\setup.exe", "sub\\..\\..\\setup.exe", "C:\\Windows\\setup.exe",
        "\\\\server\\share\\setup.exe"}) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(WriteText(offline_dir_.Append(kOfflineManifestFileName),
                          Manifest(app_id, "run=\"" + run + "\"")));
    std::vector<std::string> log;
    const Outputs out = Read(app_id, "first", &log);
    EXPECT_TRUE(out.installer_path.empty());
    EXPECT_EQ(log, std::vector<std::string>{
                       "Manifest run path is unsafe (absolute or traversal): " +
                       run});
    // Refusing the path does not end the read: the version was set before it, and the arguments
    // and install data still follow.
    EXPECT_EQ(out.installer_version, "1.2.3.4");
    EXPECT_EQ(out.install_args, "--silent --x");
    EXPECT_EQ(out.install_data, "first data");
  }
}

TEST_F(OfflineManifestTest, RunThatIsNotThereGivesTheFirstFile) {
  const std::string app_id = "app";
  const base::FilePath app_dir = AppDir(app_id);
  ASSERT_TRUE(WriteText(offline_dir_.Append(kOfflineManifestFileName),
                        Manifest(app_id, "run=\"missing.exe\"")));
  // Empty: no installer.
  EXPECT_TRUE(Read(app_id).installer_path.empty());

  // Directories are no installers.
  ASSERT_TRUE(base::CreateDirectory(app_dir.Append(L"a_directory")));
  EXPECT_TRUE(Read(app_id).installer_path.empty());
  // The directory "a_directory" is still there, so the search has to pass over it to reach this
  // file.
  ASSERT_TRUE(WriteText(app_dir.Append(L"found.exe"), "x"));
  EXPECT_EQ(Read(app_id).installer_path, app_dir.Append(L"found.exe"));

  // A manifest without an install action names no program: the
  // application directory itself is not taken for one.
  ASSERT_TRUE(
      WriteText(offline_dir_.Append(kOfflineManifestFileName),
                "<response protocol=\"3.0\"><app appid=\"app\"/></response>"));
  EXPECT_EQ(Read(app_id).installer_path, app_dir.Append(L"found.exe"));
}

// The extra entry repeats the index "first" with other text, so the first read below also checks
// that the earlier entry wins.
TEST_F(OfflineManifestTest, InstallDataIndex) {
  const std::string app_id = "app";
  ASSERT_TRUE(WriteText(offline_dir_.Append(kOfflineManifestFileName),
                        Manifest(app_id, "run=\"setup.exe\"",
                                 "<data index=\"first\">again</data>")));
  const base::FilePath app_dir = AppDir(app_id);
  ASSERT_TRUE(WriteText(app_dir.Append(L"setup.exe"), "x"));
  EXPECT_EQ(Read(app_id, "first").install_data, "first data");
  // An empty index means that no data is wanted, so the output keeps its sentinel instead of being
  // cleared.
  EXPECT_EQ(Read(app_id, "").install_data, kSentinel);

  // "third" does not exist, and "First" differs from an entry only in case, which is not enough to
  // match. Neither affects the other outputs, which are filled before the data lookup.
  for (const std::string index : {"third", "First"}) {
    std::vector<std::string> log;
    const Outputs out = Read(app_id, index, &log);
    EXPECT_EQ(out.install_data, kSentinel);
    EXPECT_EQ(out.installer_path, app_dir.Append(L"setup.exe"));
    EXPECT_EQ(out.install_args, "--silent --x");
    EXPECT_EQ(log, std::vector<std::string>{"Install data index not found: " +
                                            index});
  }
}

TEST_F(OfflineManifestTest, ManifestThatDoesNotParseOrLacksTheApp) {
  const base::FilePath manifest = offline_dir_.Append(kOfflineManifestFileName);
  // Well-formed XML, but the parser turns down this protocol value, so the read ends before the
  // requirements are assigned.
  ASSERT_TRUE(WriteText(manifest, "<response protocol=\"2.0\"/>"));
  std::vector<std::string> log;
  ExpectUntouched(Read("app", "", &log));
  // Only the last line is checked, which leaves room for lines logged while parsing.
  EXPECT_EQ(log.back(),
            "Failed to parse XML manifest file: " + manifest.ToUTF8());

  // This manifest parses but describes another app. Requirements belong to the whole response and
  // are filled, while the per-app outputs keep their sentinels.
  ASSERT_TRUE(WriteText(manifest, Manifest("other", "run=\"setup.exe\"")));
  log.clear();
  const Outputs out = Read("app", "", &log);
  EXPECT_EQ(out.requirements, (SystemRequirements{"win", "x64", "10.0"}));
  EXPECT_EQ(out.installer_version, kSentinel);
  EXPECT_EQ(out.installer_path, base::FilePath(kSentinelPath));
  EXPECT_EQ(log, std::vector<std::string>{"No manifest data for app: app"});
}

TEST_F(OfflineManifestTest, RefusesBadOfflineDirectoriesAndAppIds) {
  // A manifest that would be found for any id.
  ASSERT_TRUE(WriteText(offline_dir_.Append(kOfflineManifestFileName),
                        Manifest("..\\x", "run=\"setup.exe\"")));
  const std::wstring empty;
  // Drops the first and last character, the braces, leaving a GUID in a form that the reader does
  // not accept.
  const std::wstring unbraced = guid_.substr(1, guid_.size() - 2);
  // Starts with a valid GUID but would lead out of its directory if only the beginning were
  // checked.
  const std::wstring with_tail = guid_ + L"\\..\\x";
  // The GUIDs are held by pointer to the strings above and to the fixture's own, which all outlive
  // the loop.
  const struct {
    const std::wstring* guid;
    std::string app_id;
    std::string message;
  } cases[] = {
      {&empty, "app",
       "Unexpected: offline install without an offline directory."},
      {&unbraced, "app",
       "Unexpected: offline directory needs to be a GUID: " +
           base::ConvertWideToUTF8(unbraced)},
      {&with_tail, "app",
       "Unexpected: offline directory needs to be a GUID: " +
           base::ConvertWideToUTF8(with_tail)},
      {&guid_, "..\\x",
       "Unexpected: offline install for an invalid app id: ..\\x"},
      {&guid_, "a/b", "Unexpected: offline install for an invalid app id: a/b"},
      {&guid_, "a\\..\\..\\b",
       "Unexpected: offline install for an invalid app id: a\\..\\..\\b"},
      {&guid_, "", "Unexpected: offline install for an invalid app id: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> log;
    // The manifest on disk lists the id "..\x", so for that case a missing check would show up as
    // filled outputs rather than as a failed lookup.
    ExpectUntouched(Read(c.app_id, "first", &log, c.guid));
    // Exactly one line is expected, which pins the check that stopped the read.
    EXPECT_EQ(log, std::vector<std::string>{c.message});
  }
}

}  // namespace
}  // namespace updater
