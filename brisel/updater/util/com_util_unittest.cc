/*
 * Exercises the COM helpers within one process: GUID text both ways, the caller log line, and the
 * lifetime of a kept marshal. No real COM call is served here, so the lookup of a caller is tested
 * only for its failure, and the text of a successful line through CallerProcessLogText. The
 * marshal test watches the reference count of a small object to see when the marshal holds it.
 */
#include "brisel/updater/util/com_util.h"

#include <windows.h>

#include <string>
#include <utility>

#include "base/logging.h"
#include "base/test/check_death.h"
#include "base/test/scoped_log_capture.h"
#include "base/win/com_apartment_scope.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(GuidTextTest, RoundTripsTheBracedForm) {
  constexpr GUID kGuid = {0x6655ec75,
                          0xdfcc,
                          0x4cf6,
                          {0x8d, 0x9c, 0x43, 0xe1, 0x49, 0x5f, 0xaa, 0x81}};
  // Output is in upper case, while the lower-case form below parses to the same GUID.
  EXPECT_EQ(StringFromGuid(kGuid), L"{6655EC75-DFCC-4CF6-8D9C-43E1495FAA81}");
  GUID parsed = {};
  ASSERT_TRUE(
      GuidFromString(L"{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}", &parsed));
  EXPECT_TRUE(IsEqualGUID(parsed, kGuid));
  // A null output only validates the text.
  EXPECT_TRUE(GuidFromString(StringFromGuid(kGuid), nullptr));
  // In turn: no braces, too short, no GUID at all, and a last digit that is not hexadecimal.
  for (const wchar_t* bad :
       {L"6655ec75-dfcc-4cf6-8d9c-43e1495faa81", L"{6655ec75}", L"x",
        L"{6655ec75-dfcc-4cf6-8d9c-43e1495faa8g}"}) {
    EXPECT_FALSE(GuidFromString(bad, nullptr)) << static_cast<const void*>(bad);
  }
}

TEST(GuidTextDeathTest, EmptyTextIsAProgrammingError) {
  EXPECT_CHECK_DEATH(GuidFromString(std::wstring(), nullptr));
}

TEST(OpenCallerProcessTest, OutsideACallLogsWhyNoCallerIsKnown) {
  // COM is initialised so that the lookup fails for want of a call in progress.
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  const logging::LogSeverity old_level = logging::GetMinLogLevel();
  // Verbose level 2 is severity -2. The old level is restored before the checks, so a failing one
  // cannot leave it changed.
  logging::SetMinLogLevel(-2);
  base::test::ScopedLogCapture capture;
  OpenCallerProcess("CheckForUpdate");
  logging::SetMinLogLevel(old_level);
  // The first failing step ends the lookup, hence a single line.
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_TRUE(capture.lines[0].second.starts_with(
      "CheckForUpdate: Unable to get ICallingProcessInfo interface: 0x"))
      << capture.lines[0].second;
}

// The caller line is written at a level the shipped log settings keep, in
// a log every user can read: a tag's secrets never show in it.
TEST(OpenCallerProcessTest, CallerLineMasksTheTagsSecrets) {
  // A masked value ends at the next "&" or at the closing quote. The second case also needs the
  // name matched without regard to case and with spaces around "=".
  struct Case {
    const wchar_t* command_line;
    const char* shown;
  } cases[] = {
      {LR"("C:\Vantrel.exe" --install="appguid={A}&etoken=5ecret-t0ken&lang=en" --system)",
       R"("C:\Vantrel.exe" --install="appguid={A}&etoken=*****&lang=en" --system)"},
      {LR"(updater.exe "--install=appguid={A}&installerdata=%7Bpw%7D&ETOKEN = 5ecret-t0ken")",
       R"(updater.exe "--install=appguid={A}&installerdata=*****&ETOKEN = *****")"},
      {L"updater.exe --server --system", "updater.exe --server --system"},
      {L"", ""},
  };
  for (const Case& c : cases) {
    const std::string line =
        CallerProcessLogText("Install", 4242, c.command_line);
    EXPECT_EQ(line, std::string("Install: COM client for this COM server has "
                                "PID: 4242, and has command line: ") +
                        c.shown);
    EXPECT_EQ(line.find("5ecret"), std::string::npos) << line;
    EXPECT_EQ(line.find("pw"), std::string::npos) << line;
  }
}

// An object that counts its references and answers IUnknown only.
class CountedObject : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (::IsEqualIID(iid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Never deletes, because the test keeps the object on its stack.
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  ULONG refs() const { return refs_; }

 private:
  // The one reference is the test's own, so a count of 1 means that nobody else holds the object.
  ULONG refs_ = 1;
};

TEST(ScopedTableStrongMarshalTest, HoldsTheObjectUntilReleased) {
  // Declared first and so destroyed last: COM must still be initialised when the marshals are
  // released.
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  CountedObject object;
  {
    ScopedTableStrongMarshal marshal;
    ASSERT_EQ(marshal.Marshal(&object, IID_IUnknown), S_OK);
    EXPECT_TRUE(marshal.is_marshalled());
    // How many references a marshal takes is COM's affair, so only "more than one" is checked.
    EXPECT_GT(object.refs(), 1u);
    ScopedTableStrongMarshal moved(std::move(marshal));
    EXPECT_FALSE(marshal.is_marshalled());
    EXPECT_TRUE(moved.is_marshalled());
    moved.Reset();
    EXPECT_FALSE(moved.is_marshalled());
    EXPECT_EQ(object.refs(), 1u);
    // After Reset the same holder can marshal again.
    ASSERT_EQ(moved.Marshal(&object, IID_IUnknown), S_OK);
    EXPECT_GT(object.refs(), 1u);
  }
  // Its end releases it too.
  EXPECT_EQ(object.refs(), 1u);
  ScopedTableStrongMarshal refused;
  // The object does not answer this interface, so the marshal must fail without keeping a
  // reference.
  EXPECT_EQ(refused.Marshal(&object, IID_IClassFactory), E_NOINTERFACE);
  EXPECT_FALSE(refused.is_marshalled());
  EXPECT_EQ(object.refs(), 1u);
}

}  // namespace
}  // namespace updater
