/*
 * Tests the package's custom actions at several levels. Tests of the actions' own logic run them
 * against FakeSession, which answers property reads from a map and records what was set and shown,
 * so a test fills in the inputs, runs one action and inspects the records. MsiTagTest adds package
 * files that end in a tag block, and the result test adds registry values. MorvishPackageTest
 * instead installs a real package through msiexec and searches the verbose log, and the last test
 * runs a child program and reads what it prints when it terminates.
 */
#include "brisel/updater/win/installer/msi_custom_action.h"

#include <map>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/process/launch.h"
#include "base/test/launch_with_retry.h"
#include "base/test/sample_app_id.h"
#include "base/test/scoped_log_capture.h"
#include "brisel/updater/tag/signed_binary.h"
#include "brisel/updater/test/python3_script.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/util/app_registry.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Answers as the installer does, and records what the actions asked of it.
class FakeSession : public MsiSession {
 public:
  // The length counts the terminator on the way in but not on the way out, as with MsiGetProperty.
  // A length equal to the value's is therefore too small: for "x" a length of 1 gives
  // ERROR_MORE_DATA with 1 written back, and a second call needs at least 2.
  UINT GetProperty(const std::wstring& name,
                   wchar_t* buffer,
                   DWORD* length) override {
    ++get_calls;
    auto it = properties.find(name);
    // An unknown property reads as an empty string with success, so an action sees no difference
    // between a missing property and an empty one.
    const std::wstring value = it == properties.end() ? L"" : it->second;
    if (*length <= value.size()) {
      *length = static_cast<DWORD>(value.size());
      return ERROR_MORE_DATA;
    }
    // copy() writes no terminator, so the next line adds it. The index is within the buffer
    // because the check above left a length greater than the value's size.
    value.copy(buffer, value.size());
    buffer[value.size()] = L'\0';
    *length = static_cast<DWORD>(value.size());
    return ERROR_SUCCESS;
  }
  UINT SetProperty(const std::wstring& name,
                   const std::wstring& value) override {
    // The key is recorded even for an empty value, so tests can tell a property that was set to
    // nothing from one that was never set.
    set[name] = value;
    return ERROR_SUCCESS;
  }
  MSIHANDLE CreateRecord(UINT fields) override {
    // A record needs no installation session, so the fake hands out real ones and the text is
    // stored through a real handle.
    return ::MsiCreateRecord(fields);
  }
  UINT RecordSetString(MSIHANDLE record,
                       UINT field,
                       const std::wstring& value) override {
    // Only the text is kept, not the field it was meant for.
    record_texts.push_back(value);
    return ::MsiRecordSetStringW(record, field, value.c_str());
  }
  int ProcessMessage(INSTALLMESSAGE type, MSIHANDLE record) override {
    // The record is not read here; its text was already noted when it was set. IDOK answers as if
    // the user had closed the message box.
    messages.push_back(type);
    return IDOK;
  }

  std::map<std::wstring, std::wstring> properties;
  std::map<std::wstring, std::wstring> set;
  std::vector<std::wstring> record_texts;
  std::vector<INSTALLMESSAGE> messages;
  int get_calls = 0;
};

TEST(MsiCustomActionTest, ReadsPropertiesOfAnyLengthBelowTheLimit) {
  FakeSession session;
  session.properties[L"Empty"] = L"";
  session.properties[L"Short"] = L"x";
  // The longest value that must be read: 65535 characters and the terminator fill a buffer of
  // 65536. One more character must give nothing rather than a shortened value.
  session.properties[L"Longest"] = std::wstring(65535, L'a');
  session.properties[L"TooLong"] = std::wstring(65536, L'a');
  EXPECT_EQ(GetMsiProperty(session, L"Empty"), L"");
  EXPECT_EQ(GetMsiProperty(session, L"Short"), L"x");
  EXPECT_EQ(GetMsiProperty(session, L"Longest"), std::wstring(65535, L'a'));
  EXPECT_EQ(GetMsiProperty(session, L"TooLong"), std::nullopt);
}

class MsiTagTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }

  base::FilePath WritePackage(const std::string& tag) {
    std::vector<uint8_t> data(3000, 0x11);
    if (!tag.empty()) {
      const std::vector<uint8_t> block = tag::EncodeTagBlock(tag);
      data.insert(data.end(), block.begin(), block.end());
      // Zeros follow the block, so the tag must be found without being the last thing in the file.
      data.resize(data.size() + 512, 0);
    }
    const base::FilePath path = dir_.GetPath().Append(L"Setup.msi");
    EXPECT_TRUE(base::WriteFile(path, data));
    return path;
  }

  base::TempDirScope dir_;
};

TEST_F(MsiTagTest, SetsTheTagStringOnlyForAValidTag) {
  const std::string valid = "appguid=" ZEMBLA_SAMPLE_APP_ID
                            "&appname=Brisel&"
                            "needsadmin=true";
  {
    FakeSession session;
    session.properties[L"OriginalDatabase"] = WritePackage(valid).value();
    ExtractTagInfoImpl(session);
    ASSERT_EQ(session.set.count(L"TAGSTRING"), 1u);
    // The tag is ASCII, so widening it character by character gives the expected wide string.
    EXPECT_EQ(session.set[L"TAGSTRING"],
              std::wstring(valid.begin(), valid.end()));
  }
  {
    FakeSession session;
    session.properties[L"OriginalDatabase"] = WritePackage("").value();
    ExtractTagInfoImpl(session);
    EXPECT_TRUE(session.set.empty());
  }
  {
    // No database: nothing read, nothing set.
    FakeSession session;
    ExtractTagInfoImpl(session);
    EXPECT_TRUE(session.set.empty());
  }
}

// The property's value is meant to stand between quotes on a command line. A quote anywhere would
// close the argument early, and a backslash at the very end would escape the closing quote, so
// both must leave the property unset.
TEST_F(MsiTagTest, RefusesATagThatWouldEndAQuotedArgument) {
  const struct {
    const char* tag;
    bool set;
  } cases[] = {
      {"appguid=" ZEMBLA_SAMPLE_APP_ID "&appname=Say \"hi\" "
       "--silent&needsadmin=true",
       false},
      {"appguid=" ZEMBLA_SAMPLE_APP_ID "&needsadmin=true&"
       "appname=x\"",
       false},
      {"appguid=" ZEMBLA_SAMPLE_APP_ID "&needsadmin=true&"
       "appname=x\\",
       false},
      // A backslash anywhere else is only text.
      {"appguid=" ZEMBLA_SAMPLE_APP_ID "&appname=a\\b&"
       "needsadmin=true",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    FakeSession session;
    session.properties[L"OriginalDatabase"] = WritePackage(c.tag).value();
    base::test::ScopedLogCapture log;
    ExtractTagInfoImpl(session);
    EXPECT_EQ(session.set.count(L"TAGSTRING"), c.set ? 1u : 0u);
    // The refusal must be logged exactly when the property is not set, so an accepted tag that
    // logs the line fails too.
    bool logged = false;
    for (const auto& [severity, line] : log.lines) {
      if (line.starts_with(
              "ExtractTagInfoImpl: Tag string unfit for a command line: ")) {
        logged = true;
      }
    }
    EXPECT_EQ(logged, !c.set);
  }
}

TEST_F(MsiTagTest, LogsAnInvalidTagWithItsSecretsMasked) {
  FakeSession session;
  // The app id and the needsadmin value are malformed as well, but the error expected below is the
  // one for the enrollment token, which pins what the parser reports for this tag.
  session.properties[L"OriginalDatabase"] =
      WritePackage("appguid=not-a-guid&etoken=SECRET-TOKEN&needsadmin=maybe")
          .value();
  base::test::ScopedLogCapture log;
  ExtractTagInfoImpl(session);
  EXPECT_TRUE(session.set.empty());
  bool logged = false;
  for (const auto& [severity, line] : log.lines) {
    // Checked on each captured line and not only on the expected one, so the token may not slip
    // out through another message.
    EXPECT_EQ(line.find("SECRET-TOKEN"), std::string::npos) << line;
    if (line.starts_with("BinaryReadTag: Invalid tag string: ")) {
      logged = true;
      EXPECT_EQ(severity, logging::LOGGING_ERROR);
      // The parser's error by its name.
      EXPECT_TRUE(
          line.ends_with(": ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid"))
          << line;
    }
  }
  EXPECT_TRUE(logged);
}

TEST(MsiResultTest, ShowsTheInstallersTextOnlyForACustomError) {
  // The backslash is there on purpose: it would split a registry path into two keys, and the last
  // part of the test checks that it is replaced.
  const std::wstring app_id = L"{4C1B1E33-Morvish\\Test}";
  struct Case {
    const char* name;
    // Chooses where the values are written: the application's own client state key, or the
    // updater's key, from which the action must still find them.
    bool under_client_state;
    std::optional<DWORD> result;
    std::wstring text;
    bool shown;
  };
  const Case cases[] = {
      {"custom error", true, 1, L"Disk on fire", true},
      {"fallback key", false, 1, L"Disk on fire", true},
      {"success", true, 0, L"Disk on fire", false},
      {"no result", true, std::nullopt, L"Disk on fire", false},
      {"empty text", true, 1, L"", false},
  };
  for (const Case& c : cases) {
    // Created inside the loop so that each case has a registry scope of its own.
    test::ScopedUpdaterRegistry registry;
    const std::wstring key =
        c.under_client_state ? GetAppClientStateKey(app_id) : kUpdaterKey;
    // Without a result the value is not written at all, which differs from the success case, where
    // it is present and 0.
    if (c.result)
      test::WriteDword(HKEY_LOCAL_MACHINE, key, L"LastInstallerResult",
                       *c.result);
    test::WriteString(HKEY_LOCAL_MACHINE, key, L"LastInstallerResultUIString",
                      c.text);
    FakeSession session;
    session.properties[L"CustomActionData"] = app_id;
    ShowInstallerResultImpl(session);
    if (c.shown) {
      EXPECT_EQ(session.record_texts, std::vector<std::wstring>{c.text})
          << c.name;
      EXPECT_EQ(session.messages,
                std::vector<INSTALLMESSAGE>{INSTALLMESSAGE_ERROR})
          << c.name;
    } else {
      EXPECT_TRUE(session.messages.empty()) << c.name;
    }
  }
  // The key replaces "\" in the id.
  EXPECT_NE(GetAppClientStateKey(app_id).find(L"Morvish_Test"),
            std::wstring::npos);
  // No id: nothing is read.
  test::ScopedUpdaterRegistry registry;
  FakeSession session;
  ShowInstallerResultImpl(session);
  EXPECT_TRUE(session.messages.empty());
}

// The action in a real package, run by the Windows Installer.
class MorvishPackageTest : public testing::Test {
 protected:
  // The script builds signed.msi around the custom action library in the temporary directory. It
  // gets both paths in the form test::HostPath gives, so the directory must exist before they are
  // converted, and any answer but "ok" ends the test here.
  void SetUp() override {
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    const std::optional<std::string> dir = test::HostPath(dir_.GetPath());
    const std::optional<std::string> dll =
        test::HostPath(base::FilePath(MORVISH_DLL_PATH));
    ASSERT_TRUE(dir && dll);
    ASSERT_EQ(test::RunPython3Script("../tag/test/tag_fixtures.py",
                                     {"make-msi", *dir, *dll},
                                     dir_.GetPath().Append(L"answer.txt")),
              "ok");
  }

  // Installs `package` quietly with a verbose log, uninstalls it again and
  // returns the install log.
  std::string Install(const base::FilePath& package) {
    const base::FilePath log = dir_.GetPath().Append(L"install.log");
    // An earlier log is removed first, so the text returned can only come from this run.
    base::DeleteFile(log);
    EXPECT_EQ(RunMsiexec(L"/i \"" + package.value() + L"\" /qn /l*v \"" +
                         log.value() + L"\""),
              0u);
    // Without the uninstall the package would still be installed when a test calls this again, and
    // the next run would not be a first installation.
    EXPECT_EQ(RunMsiexec(L"/x \"" + package.value() + L"\" /qn"), 0u);
    std::string text;
    EXPECT_TRUE(base::ReadFileContents(log, &text));
    // The log may be UTF-16; keep its ASCII.
    std::string ascii;
    // Dropping the zero bytes turns UTF-16 text such as 'T' 0 'A' 0 into "TA", so one search works
    // for both encodings.
    for (char c : text) {
      if (c != '\0')
        ascii += c;
    }
    return ascii;
  }

  DWORD RunMsiexec(const std::wstring& arguments) {
    PROCESS_INFORMATION process = {};
    const testing::AssertionResult started = base::test::CreateProcessWithRetry(
        L"msi_custom_action_unittest", L"msiexec.exe " + arguments, 0, process);
    // The error is returned as well as reported, so the caller's comparison with 0 sees it as
    // msiexec's exit code.
    if (!started) {
      const DWORD error = ::GetLastError();
      ADD_FAILURE() << started.message();
      return error;
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    // Starts as a failure, so a failed query of the exit code is not taken for a successful
    // installation.
    DWORD code = 1;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    return code;
  }

  // Puts a tag into a copy of signed.msi and returns the copy's path. The checks here do not stop
  // the function, so each later step copes with a missing result: no binary gives no copy, and no
  // copy gives an empty file, which the installation then rejects.
  base::FilePath Tagged(const std::string& tag) {
    std::string image;
    EXPECT_TRUE(
        base::ReadFileContents(dir_.GetPath().Append(L"signed.msi"), &image));
    auto binary = tag::MsiSignedBinary::Create(std::span(
        reinterpret_cast<const uint8_t*>(image.data()), image.size()));
    EXPECT_TRUE(binary);
    std::vector<uint8_t> block = tag::EncodeTagBlock(tag);
    // Pads the block with zeros to a fixed 8192 bytes; the tags used here are far shorter, so
    // nothing is cut off.
    block.resize(8192, 0);
    const std::optional<std::vector<uint8_t>> copy =
        binary ? binary->BuildTaggedCopy(block) : std::nullopt;
    EXPECT_TRUE(copy);
    const base::FilePath path = dir_.GetPath().Append(L"tagged.msi");
    EXPECT_TRUE(base::WriteFile(path, copy.value_or(std::vector<uint8_t>())));
    return path;
  }

  base::TempDirScope dir_;
};

TEST_F(MorvishPackageTest, HandsTheSignedPackagesTagToTheInstallation) {
  const std::string tag = "appguid=" ZEMBLA_SAMPLE_APP_ID "&appname=Brisel";
  EXPECT_NE(Install(Tagged(tag)).find("TAGSTRING = " + tag), std::string::npos);

  // The same package without a tag is the control for the search above. The action's name in the
  // log shows that it was run, so the missing property is its decision.
  const std::string untagged = Install(dir_.GetPath().Append(L"signed.msi"));
  // The action ran, and left the property unset.
  EXPECT_NE(untagged.find("ExtractTag"), std::string::npos);
  EXPECT_EQ(untagged.find("TAGSTRING"), std::string::npos);

  // An invalid tag also leaves the property unset, and the exit code checks in Install() show that
  // the installation still succeeds.
  EXPECT_EQ(Install(Tagged("appguid=" ZEMBLA_SAMPLE_APP_ID "&"
                           "needsadmin=maybe"))
                .find("TAGSTRING"),
            std::string::npos);
}

// The library's terminate handler writes the lines the runtime's default
// one writes (standard error is in text mode), with the exception type's
// name as the compiler wrote it, and aborts as it does.
TEST(MorvishTerminateHandlerTest, NamesTheUncaughtExceptionAndAborts) {
  struct Case {
    const wchar_t* argument;
    std::string lines;
  };
  // In the type's name "St" stands for std:: and 12 is the length of "length_error".
  const Case cases[] = {
      {L"throw",
       "terminate called after throwing an instance of 'St12length_error'\r\n"
       "  what():  the child's message\r\n"},
      {L"", "terminate called without an active exception\r\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.argument);
    std::string output;
    // Neither the expected 3 nor a success, so a child that never ran cannot pass the last check.
    int exit_code = -1;
    const std::wstring command = std::wstring(L"\"") +
                                 MORVISH_TERMINATE_TEST_CHILD_PATH + L"\" " +
                                 test.argument;
    EXPECT_TRUE(base::test::GetAppOutputWithRetry(
        L"msi_custom_action_unittest", command,
        /*include_standard_error=*/true, &output, &exit_code,
        base::TimeDelta::Max(), base::ProcessLaunchOptions(), {}, nullptr))
        << command << ": error " << ::GetLastError();
    // Only the start is compared, since abort may print lines of its own. Output that is too short
    // is compared whole and fails.
    EXPECT_EQ(output.substr(0, test.lines.size()), test.lines) << output;
    // The C runtime's abort.
    EXPECT_EQ(exit_code, 3) << output;
  }
}

}  // namespace
}  // namespace updater
