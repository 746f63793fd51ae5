/*
 * Checks the metainstaller step by step, from the bounded strings and the child's command line to
 * the launch, the unpacking of the resource and the install-error ping. Most functions are called
 * directly in this process; what depends on a program's own signature or exit code runs in a
 * helper program, which RunUpdaterFromTemp starts, environment variables steer, and an exit code
 * or output file answers for. The two fixtures give each of their tests a fresh temporary
 * directory, so nothing left by one test can satisfy another. The ping is sent to a test server
 * and judged by what that server logged.
 */
#include "brisel/updater/win/installer/installer.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/task/thread_pool.h"
#include "base/test/sample_app_id.h"
#include "base/test/scoped_thread_pool.h"
#include "base/time/time.h"
#include "brisel/updater/configuration/ping_configurator.h"
#include "brisel/updater/test/python3_script.h"
#include "brisel/updater/test/test_external_constants.h"
#include "brisel/updater/win/installer/splash_window.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace updater {
namespace {

TEST(BoundedStringTest, NeverWritesPastTheBuffer) {
  wchar_t buffer[6];
  EXPECT_EQ(BoundedLength(nullptr, 10), 0u);
  EXPECT_EQ(BoundedLength(L"abc", 1), 0u);
  // The capacity counts the terminator: a capacity of 4 leaves at most 3 characters, though the
  // text has 6.
  EXPECT_EQ(BoundedLength(L"abcdef", 4), 3u);
  EXPECT_EQ(BoundedLength(L"ab", 4), 2u);

  EXPECT_TRUE(BoundedCopy(buffer, 6, L"abcde"));
  EXPECT_STREQ(buffer, L"abcde");
  // Six characters and the terminator need 7 places. The copy must fail and leave an empty string,
  // not a cut-off one that could pass for a valid path or argument.
  EXPECT_FALSE(BoundedCopy(buffer, 6, L"abcdef"));
  EXPECT_STREQ(buffer, L"");

  EXPECT_TRUE(BoundedCopy(buffer, 6, L"ab"));
  // 2 + 3 characters and the terminator fill the 6 places exactly, so this is the longest append
  // that still fits.
  EXPECT_TRUE(BoundedAppend(buffer, 6, L"cde"));
  EXPECT_STREQ(buffer, L"abcde");
  // Not fitting keeps what was there.
  EXPECT_FALSE(BoundedAppend(buffer, 6, L"f"));
  EXPECT_STREQ(buffer, L"abcde");

  EXPECT_TRUE(StartsWithAsciiCaseInsensitive(L"UPDATER.PACKED.7Z", L"updater"));
  EXPECT_TRUE(StartsWithAsciiCaseInsensitive(L"updater", L"UpDaTeR"));
  // The text ends before the prefix does, so it must not match although each of its characters
  // agrees.
  EXPECT_FALSE(StartsWithAsciiCaseInsensitive(L"updat", L"updater"));
  // Only A to Z fold: no other letter matches its capital.
  EXPECT_FALSE(StartsWithAsciiCaseInsensitive(L"\u00C4x", L"\u00E4"));
}

// Runs the builder on `command_line` behind a made-up program name, since the parser takes the
// first word for the program and not for an argument. Returning the array copies it up to its
// first terminator, so the builder has to leave the buffer terminated even when it fails.
std::wstring Build(const std::wstring& command_line,
                   MetainstallerResult* result) {
  wchar_t buffer[kCommandLineBufferSize];
  *result = BuildUpdaterCommandLine(
      base::CommandLine::FromString(L"vantrel.exe " + command_line), buffer,
      kCommandLineCapacity);
  return buffer;
}

TEST(BuildUpdaterCommandLineTest, PassesSwitchesOnWithLoggingAdded) {
  MetainstallerResult result;
  // The test program carries no tag: nothing to install.
  EXPECT_EQ(Build(L"", &result), L"");
  EXPECT_EQ(result, (MetainstallerResult{kInvalidOption, 0}));
  // A lone "--" counts as no argument and ends in the same error as an empty command line.
  Build(L"--", &result);
  EXPECT_EQ(result.exit_code, kInvalidOption);

  const std::wstring built = Build(L"--install=appguid=x --silent", &result);
  EXPECT_EQ(result, MetainstallerResult{});
  // The builder returns arguments without a program name. One is put in front before parsing them
  // back, or the first switch would be taken for the program.
  const base::CommandLine child =
      base::CommandLine::FromString(L"updater.exe " + built);
  // Only the first "=" parts the switch from its value, so the value keeps its own "=".
  EXPECT_EQ(child.GetSwitchValueWide("install"), L"appguid=x");
  EXPECT_TRUE(child.HasSwitch("silent"));
  EXPECT_TRUE(child.HasSwitch("enable-logging"));
  EXPECT_EQ(child.GetSwitchValueWide("vmodule"),
            L"*/components/winhttp/*=1,*/components/update_client/*=2,"
            L"*/brisel/enterprise_companion/*=2,*/brisel/updater/*=2");

  // Given ones are kept.
  const base::CommandLine own = base::CommandLine::FromString(
      L"updater.exe " + Build(L"--vmodule=x=1 plain", &result));
  EXPECT_EQ(own.GetSwitchValueWide("vmodule"), L"x=1");
  EXPECT_EQ(own.GetArgs(), std::vector<std::wstring>{L"plain"});

  // The 8200 letters alone exceed the capacity of 8191, so this overflows whatever else the
  // builder adds.
  Build(L"--install=" + std::wstring(8200, L'a'), &result);
  EXPECT_EQ(result, (MetainstallerResult{kCommandStringOverflow, 0}));
}

class MetainstallerChildTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }

  // Runs `exe` with `arguments` and the environment `name`=`value`; its
  // exit code.
  MetainstallerResult Run(const base::FilePath& exe,
                          const std::wstring& arguments,
                          const wchar_t* name,
                          const std::wstring& value) {
    ::SetEnvironmentVariableW(name, value.c_str());
    // The child inherits this process's environment, so the variable has to be set before the
    // launch. The call returns only after the child has ended, so the variable can then be removed
    // and does not leak into the next run.
    const MetainstallerResult result =
        RunUpdaterFromTemp(exe.value().c_str(), arguments.c_str());
    ::SetEnvironmentVariableW(name, nullptr);
    return result;
  }

  base::TempDirScope dir_;
};

TEST_F(MetainstallerChildTest, TheSignaturesTagArrivesAsOneValue) {
  // The signing script is given a copy, so the built helper program itself stays as it is for the
  // other tests.
  const base::FilePath child = dir_.GetPath().Append(L"child.exe");
  ASSERT_TRUE(
      base::CopyFilePath(base::FilePath(METAINSTALLER_TEST_CHILD_PATH), child));
  // Quotes, blanks and a would-be switch inside the tag.
  const std::string tag = "appguid=" ZEMBLA_SAMPLE_APP_ID
                          "&appname=Say \"hi\" "
                          "--silent&needsadmin=false";
  const std::optional<std::string> host_child = test::HostPath(child);
  const std::optional<std::string> host_dir = test::HostPath(dir_.GetPath());
  ASSERT_TRUE(host_child && host_dir);
  ASSERT_EQ(test::RunPython3Script("../tag/test/tag_fixtures.py",
                                   {"sign-exe", *host_child, *host_dir, tag},
                                   dir_.GetPath().Append(L"answer.txt")),
            "ok");
  // The script leaves the signed program under this name in the directory it was given; nothing in
  // this test creates it.
  const base::FilePath tagged = dir_.GetPath().Append(L"tagged.exe");
  const base::FilePath output = dir_.GetPath().Append(L"built.txt");

  struct Case {
    std::wstring arguments;
    std::string expected_install;
  };
  // The first command line has no "install", so the tag from the signature must fill it. The
  // second brings its own value, which must win although the same tagged program runs.
  const Case cases[] = {
      // The child leaves a stale last error before building: the tag must
      // still be read. (Wine gap: Wine's GetModuleFileNameW clears the last
      // error on success, which Windows leaves alone, so only Windows can
      // show the stale error dropping the tag.)
      {L"--enable-logging", tag},
      {L"--install=appguid=explicit", "appguid=explicit"},
  };
  for (const Case& c : cases) {
    // The helper exits with 2 when no output file is named and with 3 when it cannot open it, so
    // an extra code of 0 shows that the file read below was written by this run.
    ASSERT_EQ(
        Run(tagged, c.arguments, L"METAINSTALLER_TEST_OUTPUT", output.value()),
        (MetainstallerResult{kPassThrough, 0}));
    std::string raw;
    ASSERT_TRUE(base::ReadFileContents(output, &raw));
    // The helper writes its wchar_t characters as raw bytes without a byte order mark, so the byte
    // count is divided by the character size: the 4 bytes of "0" and a newline are 2 characters on
    // Windows.
    const std::wstring text(reinterpret_cast<const wchar_t*>(raw.data()),
                            raw.size() / sizeof(wchar_t));
    // The first line is the builder's exit code in decimal; all that follows is the argument
    // string.
    const size_t newline = text.find(L'\n');
    ASSERT_NE(newline, std::wstring::npos);
    EXPECT_EQ(text.substr(0, newline), L"0");
    const base::CommandLine built = base::CommandLine::FromString(
        L"updater.exe " + text.substr(newline + 1));
    EXPECT_EQ(built.GetSwitchValueUTF8("install"), c.expected_install);
    // The tag holds a blank and "--silent" behind quotes. If the builder's quoting broke the value
    // apart, it would turn up here as a switch of its own.
    EXPECT_FALSE(built.HasSwitch("silent"));
  }
}

TEST_F(MetainstallerChildTest, PassesTheExitCodeThroughAndNamesLaunchFailures) {
  const base::FilePath child(METAINSTALLER_TEST_CHILD_PATH);
  // The child's code moves to the extra code, so a child ending with 5 is not mistaken for a
  // failure of the metainstaller itself.
  EXPECT_EQ(Run(child, L"--x", L"METAINSTALLER_TEST_EXIT_CODE", L"5"),
            (MetainstallerResult{kPassThrough, 5}));
  EXPECT_EQ(Run(child, L"--x", L"METAINSTALLER_TEST_EXIT_CODE", L"0"),
            (MetainstallerResult{kPassThrough, 0}));
  // The directory exists but the file does not, which gives the file-not-found code. Below, the
  // directory "none" is missing too, which gives the path-not-found code. No process ran in either
  // case, so the extra code is INVALID_FILE_ATTRIBUTES and not an exit code.
  const base::FilePath missing = dir_.GetPath().Append(L"updater.exe");
  EXPECT_EQ(RunUpdaterFromTemp(missing.value().c_str(), L"--x"),
            (MetainstallerResult{kRunSetupFailedFileNotFound,
                                 INVALID_FILE_ATTRIBUTES}));
  const base::FilePath no_dir =
      dir_.GetPath().Append(L"none").Append(L"updater.exe");
  EXPECT_EQ(RunUpdaterFromTemp(no_dir.value().c_str(), L"--x"),
            (MetainstallerResult{kRunSetupFailedPathNotFound,
                                 INVALID_FILE_ATTRIBUTES}));
  // The program is missing here as well, yet the overflow is what gets reported: the length of the
  // command line is settled before the missing file matters.
  EXPECT_EQ(RunUpdaterFromTemp(missing.value().c_str(),
                               std::wstring(8200, L'a').c_str()),
            (MetainstallerResult{kCommandStringOverflow, 0}));
}

TEST_F(MetainstallerChildTest, FindsTheOfflineBundleNamedByAGuid) {
  const base::FilePath offline =
      dir_.GetPath().Append(L"bin").Append(L"Offline");
  EXPECT_EQ(FindOfflineAppDirectory(dir_.GetPath()), std::nullopt);
  ASSERT_TRUE(base::CreateDirectory(offline.Append(L"not-a-guid")));
  ASSERT_TRUE(
      base::CreateDirectory(offline.Append(L"" ZEMBLA_SAMPLE_APP_GUID)));
  EXPECT_EQ(FindOfflineAppDirectory(dir_.GetPath()), std::nullopt);
  const base::FilePath bundle = offline.Append(L"" ZEMBLA_SAMPLE_APP_ID);
  ASSERT_TRUE(base::CreateDirectory(bundle));
  // The two rejected directories still stand beside the bundle, so the search has to pass over
  // them and not just take the first entry.
  EXPECT_EQ(FindOfflineAppDirectory(dir_.GetPath()), bundle);
}

// Loads the built test metainstaller as a data file, which makes its resources readable without
// running any of its code.
class UpdaterResourceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    // The callback puts the resource name right behind the directory, so the separator has to be
    // there already.
    directory_ = dir_.GetPath().value() + L"\\";
    module_ =
        ::LoadLibraryExW(TEST_VANTREL_PATH, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_TRUE(module_) << ::GetLastError();
  }
  // gtest calls this even after a fatal failure in SetUp, when the module may not have been
  // loaded.
  void TearDown() override {
    if (module_)
      ::FreeLibrary(module_);
  }

  base::TempDirScope dir_;
  std::wstring directory_;
  HMODULE module_ = nullptr;
};

TEST_F(UpdaterResourceTest, WritesThePackedUpdaterOutWhole) {
  wchar_t written[kPathBufferSize] = {};
  // The context only points at the directory string and the buffer, so both have to outlive the
  // enumeration.
  UpdaterResourceContext context{directory_.c_str(), written, kPathBufferSize};
  ASSERT_TRUE(::EnumResourceNamesW(module_, L"B7", &FindUpdaterResourceProc,
                                   reinterpret_cast<LONG_PTR>(&context)));
  EXPECT_EQ(std::wstring(written), directory_ + L"UPDATER.PACKED.7Z");
  std::string ours;
  std::string built;
  ASSERT_TRUE(base::ReadFileContents(base::FilePath(written), &ours));
  ASSERT_TRUE(base::ReadFileContents(base::FilePath(TEST_VANTREL_ARCHIVE_PATH),
                                     &built));
  EXPECT_EQ(ours.size(), built.size());
  // EXPECT_EQ on the contents would print both binary archives if they differed.
  EXPECT_TRUE(ours == built);
}

TEST_F(UpdaterResourceTest, OnlyNamedResourcesStartingWithUpdaterMatch) {
  wchar_t written[kPathBufferSize] = {};
  UpdaterResourceContext context{directory_.c_str(), written, kPathBufferSize};
  const LONG_PTR raw = reinterpret_cast<LONG_PTR>(&context);
  wchar_t other[] = L"OTHER.7Z";
  EXPECT_FALSE(FindUpdaterResourceProc(module_, L"B7", other, raw));
  // An integer resource name is a small number in a pointer's place. The callback has to notice
  // that before it reads the name as text, or it would access invalid memory.
  EXPECT_FALSE(
      FindUpdaterResourceProc(module_, L"B7", MAKEINTRESOURCEW(1), raw));
  // The prefix fits, but the module has no such resource, so the lookup fails after the name was
  // accepted.
  wchar_t missing[] = L"updater.missing";
  EXPECT_FALSE(FindUpdaterResourceProc(module_, L"B7", missing, raw));
  wchar_t name[] = L"Updater.Packed.7z";
  // A null context is refused even for a name that is accepted further down.
  EXPECT_FALSE(FindUpdaterResourceProc(module_, L"B7", name, 0));
  EXPECT_EQ(written[0], L'\0');
  // The lookup itself ignores case, so this name finds the resource.
  EXPECT_TRUE(FindUpdaterResourceProc(module_, L"B7", name, raw));
  // The path takes the spelling handed to the callback, not the upper-case one stored in the
  // module.
  EXPECT_EQ(std::wstring(written), directory_ + L"Updater.Packed.7z");

  // A directory that leaves no room for the name writes nothing.
  const std::wstring long_directory(kPathBufferSize - 4, L'd');
  // The directory's 256 characters leave room for 3 more and the terminator, while the name needs
  // 17.
  UpdaterResourceContext too_long{long_directory.c_str(), written,
                                  kPathBufferSize};
  EXPECT_FALSE(FindUpdaterResourceProc(module_, L"B7", name,
                                       reinterpret_cast<LONG_PTR>(&too_long)));

  // A program without the resource type: the enumeration fails.
  EXPECT_FALSE(::EnumResourceNamesW(::GetModuleHandleW(nullptr), L"B7",
                                    &FindUpdaterResourceProc, raw));
  EXPECT_EQ(::GetLastError(),
            static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
}

TEST(InstallErrorPingTest, ReportsTheExitAndExtraCodeAsAnInstallEvent) {
  const winhttp::test::TestServer* server = winhttp::test::TestServer::Get();
  ASSERT_TRUE(server);
  base::test::ScopedThreadPool pool;
  // The token stands in both the update URL and the log query, so requests from other tests on the
  // same server stay out of this log.
  const std::string token = winhttp::test::UniqueToken();
  ExternalConstantsOverrides overrides;
  overrides.update_urls = std::vector<url::Url>{
      url::Url(server->HttpUrl("/update?token=" + token))};
  base::SharedRef<PingDoneEvent> done = base::MakeSharedRef<PingDoneEvent>();
  // On a pool sequence, as the program sends it.
  base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())
      ->PostTask(
          FROM_HERE,
          base::BindOnce(&SendInstallErrorPingWith,
                         CreatePingConfigurator(
                             CreateTestExternalConstants(std::move(overrides))),
                         done, kUnpackingFailed, 5u));
  // The log is read only after the signal, as the request may not have arrived before it. The time
  // limit turns a lost ping into a failure instead of a hang.
  ASSERT_TRUE(done->event.TimedWait(base::Seconds(60), FROM_HERE));
  std::string log;
  ASSERT_TRUE(server->Fetch("/update-log?token=" + token, &log));
  // One request, for the updater's own id, with the install event.
  EXPECT_NE(log.find("{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}"),
            std::string::npos)
      << log;
  // The log holds the request with its quotes escaped, so the backslashes are part of the text
  // searched for. Below, 73057 is kUnpackingFailed and 5 the extra code posted above.
  EXPECT_NE(log.find("\\\"eventtype\\\":2"), std::string::npos) << log;
  EXPECT_NE(log.find("\\\"errorcode\\\":73057"), std::string::npos) << log;
  EXPECT_NE(log.find("\\\"extracode1\\\":5"), std::string::npos) << log;
  EXPECT_NE(log.find("\\\"eventresult\\\":0"), std::string::npos) << log;
}

// A program without the splash bitmap (this test program has none) gets no
// window, and its splash thread ends instead of waiting for a quit message
// that would never come: the pool's join returns.
TEST(SplashWithoutBitmapTest, LeavesNoThreadWaiting) {
  {
    base::test::ScopedThreadPool pool;
    base::OnceClosure dismiss = CreateSplashScreen(FROM_HERE);
    // FindWindowW looks at the top-level windows of other processes too, so a metainstaller
    // showing its splash at the same moment would fail this check.
    EXPECT_FALSE(::FindWindowW(kSplashClassName, nullptr));
    std::move(dismiss).Run();
  }
}

}  // namespace
}  // namespace updater
