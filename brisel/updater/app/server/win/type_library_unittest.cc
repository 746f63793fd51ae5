// The type libraries that the updater program carries, read back through
// oleaut32 and compared with the catalogue written out here by hand: every
// library attribute, interface, member, dispatch id, parameter and coclass.
#include <oaidl.h>
#include <oleauto.h>
#include <windows.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file_path.h"
#include "base/files/path_registry.h"
#include "base/win/scoped_bstr.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/win/setup/setup_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Loads six type library copies from numbered resources of updater.exe through oleaut32 and
// compares what they declare with tables written out here. Catalogue, kLibraries and kCoclasses
// hold the expectations; VariantsOf turns the families of one library into the concrete interfaces
// that its user or system copy must declare, and ExpectInterface checks one of those member by
// member. TypeName renders a type read from a library and Written renders the catalogue's type, so
// that both sides meet as strings. The parameterised fixture opens one library per test and
// releases it afterwards, while the last test opens all six to check the index table. Type infos
// and libraries are raw COM pointers, so each successful getter is paired with a Release, and each
// attribute or function description goes back to the object that gave it.
enum class Kind { kMethod, kGet, kPut };
// Decides two things about a parameter: the flags expected of it, through FlagsOf, and whether
// Written adds a pointer level. kNone stands for a parameter that carries none of the in, out,
// retval or optional flags but is still a pointer.
enum class Direction { kIn, kOut, kRetval, kInOptional, kNone };

// One expected parameter. A return value is listed as a parameter too, because the members return
// HRESULT and hand their result back through a retval pointer.
struct Param {
  // Also settles the pointer level: a kRet LONG is compared as "LONG*", a kIn LONG as plain
  // "LONG".
  Direction direction;
  // The type as the catalogue writes it, with "User" names for the
  // interfaces of the same library; a pointer level that the direction
  // implies is not written.
  const wchar_t* type;
  // Null where the library carries no name of ours (setters, unnamed
  // getter results).
  const wchar_t* name;
};

// Members numbered by the rule (0x60000000, the depth below IUnknown
// shifted by 16, the position) carry kRule.
constexpr MEMBERID kRule = -1;

// One expected function of an interface. A property with both a getter and a setter takes two
// entries, since each has a vtable slot of its own.
struct Member {
  const wchar_t* name;
  Kind kind;
  // Either the literal id or kRule, which ExpectInterface replaces by a value computed from the
  // family's depth and the member's position. Literal ids are needed where position and id differ:
  // createApp is at position 0 with id 0x2, and the displayLanguage setter at position 4 has the
  // getter's id 0x60020003.
  MEMBERID id;
  std::vector<Param> params;
};

// One interface with up to three identities: unscoped, per-user and per-system. The members are
// written once and hold for every identity; only the IID, the name suffix and the interface types
// it refers to change.
struct Family {
  const wchar_t* name;
  int library;  // 1 UpdaterLib, 2 UpdaterInternalLib, 3 UpdaterLegacyLib.
  // Null when the interface exists only under suffixed names. When set, VariantsOf adds a variant
  // with the bare name beside the suffixed one.
  const wchar_t* unscoped_iid;
  // Null when the user copy of the library has no "User" variant, as for the process launchers and
  // IFerrowControl.
  const wchar_t* user_iid;
  // The counterpart for "System" variants. IFerrowControl has neither scoped IID, so it appears
  // under its bare name alone in both copies.
  const wchar_t* system_iid;
  // True where the library describes the interface as a dispatch interface with a vtable interface
  // behind it. It selects the expected type kind and flags, and goes with a base chain that ends
  // in IDispatch.
  bool dual;
  // IUnknown, IDispatch or the family it derives from.
  const wchar_t* base;
  // Written by hand and not derived from base, so the two must be kept in step: 1 on IUnknown, 2
  // on IDispatch, and one more than the base family otherwise, as in IPolicyStatus4 with 4. It
  // enters the ids of kRule members only.
  int depth;  // Below IUnknown.
  // Only the members that the interface adds to its base, in vtable order. The position gives the
  // expected slot and, for kRule, the id, so an entry put in the middle shifts the expectations of
  // all that follow.
  std::vector<Member> members;
};

// Short names that keep the rows of the catalogue readable.
constexpr Direction kIn = Direction::kIn;
constexpr Direction kOut = Direction::kOut;
constexpr Direction kRet = Direction::kRetval;
constexpr Direction kOpt = Direction::kInOptional;
constexpr Kind kMethod = Kind::kMethod;
constexpr Kind kGet = Kind::kGet;
constexpr Kind kPut = Kind::kPut;

// Builds the common property getter: no inputs and a single retval. Getter(L"state", kRule,
// L"LONG") gives a kGet member with one kRet parameter of type LONG and no name to check. Getters
// that take an argument, such as appWeb, are spelled out in full instead.
Member Getter(const wchar_t* name,
              MEMBERID id,
              const wchar_t* type,
              const wchar_t* result_name = nullptr) {
  // The inner braces make a parameter list with exactly one entry, so the library must report one
  // parameter for the function.
  return {name, kGet, id, {{kRet, type, result_name}}};
}

// The expectations for all interfaces, whichever library or scope they belong to. References to
// interfaces of the same library are written with the "User" suffix and converted by InScope for
// the variant under test, so a "System" name must not be written here.
const std::vector<Family>& Catalogue() {
  // Built once, on the first call, and kept until the process ends. Variant and FindFamily hand
  // out pointers into this vector, which relies on it not being changed or rebuilt.
  static const std::vector<Family> catalogue = {
      {L"IUpdateState",
       1,
       nullptr,
       L"{7E1FD448-878C-5863-9D59-BA1D10B836AB}",
       L"{9F5A42C1-8B57-57FF-B6DF-49C4B5D72079}",
       false,
       L"IUnknown",
       1,
       {Getter(L"state", kRule, L"LONG"), Getter(L"appId", kRule, L"BSTR"),
        Getter(L"nextVersion", kRule, L"BSTR"),
        Getter(L"downloadedBytes", kRule, L"LONGLONG"),
        Getter(L"totalBytes", kRule, L"LONGLONG"),
        Getter(L"installProgress", kRule, L"LONG"),
        Getter(L"errorCategory", kRule, L"LONG"),
        Getter(L"errorCode", kRule, L"LONG"),
        Getter(L"extraCode1", kRule, L"LONG"),
        Getter(L"installerText", kRule, L"BSTR"),
        Getter(L"installerCommandLine", kRule, L"BSTR")}},
      {L"ICompleteStatus",
       1,
       nullptr,
       L"{3148F6AE-343A-5052-BB65-6676F1C93F9C}",
       L"{81E67549-11FA-50DB-A213-66FAB8209A5B}",
       false,
       L"IUnknown",
       1,
       {Getter(L"statusCode", kRule, L"LONG"),
        Getter(L"statusMessage", kRule, L"BSTR")}},
      {L"IUpdaterObserver",
       1,
       nullptr,
       L"{0ECEFE03-9474-5FFB-BB3F-7E7D833F2C3E}",
       L"{4F076A76-9782-5F93-87B3-09ED1CD19C27}",
       false,
       L"IUnknown",
       1,
       {{L"OnStateChange",
         kMethod,
         kRule,
         {{kIn, L"IUpdateStateUser", L"update_state"}}},
        {L"OnComplete",
         kMethod,
         kRule,
         {{kIn, L"ICompleteStatusUser", L"status"}}}}},
      {L"IUpdaterCallback",
       1,
       nullptr,
       L"{17BC2EEC-5BE4-5C81-B01B-53A5EB018A48}",
       L"{443233BF-38DE-5AF9-B0BB-7B4A29881145}",
       false,
       L"IUnknown",
       1,
       {{L"Run", kMethod, kRule, {{kIn, L"LONG", L"result"}}}}},
      {L"IUpdaterAppState",
       1,
       L"{F191AAC0-C1BD-5EC1-8BEF-A47BC85AE11A}",
       L"{C8457A47-6FED-5A3A-BED7-0746396F98D3}",
       L"{96E8D6FA-C684-5DFB-9401-F8127E055710}",
       true,
       L"IDispatch",
       2,
       {Getter(L"appId", 0x60020000, L"BSTR"),
        Getter(L"version", 0x60020001, L"BSTR"),
        Getter(L"ap", 0x60020002, L"BSTR"),
        Getter(L"brandCode", 0x60020003, L"BSTR"),
        Getter(L"brandPath", 0x60020004, L"BSTR"),
        Getter(L"ecp", 0x60020005, L"BSTR")}},
      {L"IUpdaterAppStatesCallback",
       1,
       nullptr,
       L"{3169BD33-4170-56FF-8318-D8C07C16A7D9}",
       L"{38A4C61B-7288-5095-A19F-54CC90AB361A}",
       false,
       L"IUnknown",
       1,
       {{L"Run", kMethod, kRule, {{kIn, L"VARIANT", L"app_states"}}}}},
      {L"IUpdater",
       1,
       nullptr,
       L"{E655C15D-FB48-526A-8875-F81AACEAF31A}",
       L"{1D25BC39-9FB1-5F96-8FCD-1427B4938373}",
       false,
       L"IUnknown",
       1,
       {{L"GetVersion", kMethod, kRule, {{kRet, L"BSTR", L"version"}}},
        {L"FetchPolicies",
         kMethod,
         kRule,
         {{kIn, L"IUpdaterCallbackUser", L"callback"}}},
        {L"RegisterApp",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"app_id"},
          {kIn, L"LPWSTR", L"brand_code"},
          {kIn, L"LPWSTR", L"brand_path"},
          {kIn, L"LPWSTR", L"tag"},
          {kIn, L"LPWSTR", L"version"},
          {kIn, L"LPWSTR", L"existence_checker_path"},
          {kIn, L"IUpdaterCallbackUser", L"callback"}}},
        {L"RunPeriodicTasks",
         kMethod,
         kRule,
         {{kIn, L"IUpdaterCallbackUser", L"callback"}}},
        {L"CheckForUpdate",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"app_id"},
          {kIn, L"LONG", L"priority"},
          {kIn, L"LONG", L"same_version_update_allowed"},
          {kIn, L"IUpdaterObserverUser", L"observer"}}},
        {L"Update",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"app_id"},
          {kIn, L"LPWSTR", L"install_data_index"},
          {kIn, L"LONG", L"priority"},
          {kIn, L"LONG", L"same_version_update_allowed"},
          {kIn, L"IUpdaterObserverUser", L"observer"}}},
        {L"UpdateAll",
         kMethod,
         kRule,
         {{kIn, L"IUpdaterObserverUser", L"observer"}}},
        {L"Install",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"app_id"},
          {kIn, L"LPWSTR", L"brand_code"},
          {kIn, L"LPWSTR", L"brand_path"},
          {kIn, L"LPWSTR", L"tag"},
          {kIn, L"LPWSTR", L"version"},
          {kIn, L"LPWSTR", L"existence_checker_path"},
          {kIn, L"LPWSTR", L"client_install_data"},
          {kIn, L"LPWSTR", L"install_data_index"},
          {kIn, L"LONG", L"priority"},
          {kIn, L"IUpdaterObserverUser", L"observer"}}},
        {L"CancelInstalls", kMethod, kRule, {{kIn, L"LPWSTR", L"app_id"}}},
        {L"RunInstaller",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"app_id"},
          {kIn, L"LPWSTR", L"installer_path"},
          {kIn, L"LPWSTR", L"install_args"},
          {kIn, L"LPWSTR", L"install_data"},
          {kIn, L"LPWSTR", L"install_settings"},
          {kIn, L"IUpdaterObserverUser", L"observer"}}},
        {L"GetAppStates",
         kMethod,
         kRule,
         {{kIn, L"IUpdaterAppStatesCallbackUser", L"callback"}}}}},
      {L"IUpdater2",
       1,
       nullptr,
       L"{23770C46-A92F-5B5B-9AAC-ABF62F6BA4B7}",
       L"{C3643246-D8FE-5CF1-A235-E20EBB113313}",
       false,
       L"IUpdater",
       2,
       {{L"RegisterApp2",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"app_id"},
          {kIn, L"LPWSTR", L"brand_code"},
          {kIn, L"LPWSTR", L"brand_path"},
          {kIn, L"LPWSTR", L"tag"},
          {kIn, L"LPWSTR", L"version"},
          {kIn, L"LPWSTR", L"existence_checker_path"},
          {kIn, L"LPWSTR", L"install_id"},
          {kIn, L"IUpdaterCallbackUser", L"callback"}}},
        {L"CheckForUpdate2",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"app_id"},
          {kIn, L"LONG", L"priority"},
          {kIn, L"LONG", L"same_version_update_allowed"},
          {kIn, L"LPWSTR", L"language"},
          {kIn, L"IUpdaterObserverUser", L"observer"}}},
        {L"Update2",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"app_id"},
          {kIn, L"LPWSTR", L"install_data_index"},
          {kIn, L"LONG", L"priority"},
          {kIn, L"LONG", L"same_version_update_allowed"},
          {kIn, L"LPWSTR", L"language"},
          {kIn, L"IUpdaterObserverUser", L"observer"}}},
        {L"Install2",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"app_id"},
          {kIn, L"LPWSTR", L"brand_code"},
          {kIn, L"LPWSTR", L"brand_path"},
          {kIn, L"LPWSTR", L"tag"},
          {kIn, L"LPWSTR", L"version"},
          {kIn, L"LPWSTR", L"existence_checker_path"},
          {kIn, L"LPWSTR", L"client_install_data"},
          {kIn, L"LPWSTR", L"install_data_index"},
          {kIn, L"LPWSTR", L"install_id"},
          {kIn, L"LONG", L"priority"},
          {kIn, L"LPWSTR", L"language"},
          {kIn, L"IUpdaterObserverUser", L"observer"}}},
        {L"RunInstaller2",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"app_id"},
          {kIn, L"LPWSTR", L"installer_path"},
          {kIn, L"LPWSTR", L"install_args"},
          {kIn, L"LPWSTR", L"install_data"},
          {kIn, L"LPWSTR", L"install_settings"},
          {kIn, L"LPWSTR", L"language"},
          {kIn, L"IUpdaterObserverUser", L"observer"}}}}},
      {L"IFerrowUpdater",
       1,
       nullptr,
       L"{EF4417EA-BE9B-56D0-86CF-F035444DE627}",
       L"{174AEBF0-86EF-514D-8B6F-620CF6139F3D}",
       false,
       L"IUnknown",
       1,
       {{L"SetPrefs",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"prefs"},
          {kIn, L"IUpdaterCallbackUser", L"callback"}}},
        {L"SendLogMessages",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"messages"},
          {kIn, L"IUpdaterCallbackUser", L"callback"}}}}},
      {L"IUpdaterInternalCallback",
       2,
       nullptr,
       L"{9DA742BA-8F98-5B9A-BE34-1825984D5F63}",
       L"{33E8D147-8791-5D4A-B414-83E268AF579F}",
       false,
       L"IUnknown",
       1,
       {{L"Run", kMethod, kRule, {{kIn, L"LONG", L"result"}}}}},
      {L"IUpdaterInternal",
       2,
       nullptr,
       L"{B262B909-EB8C-5CFD-ACDA-8D89FDED1E0E}",
       L"{D63F0632-BD76-5BB4-AF87-C1E8FF791545}",
       false,
       L"IUnknown",
       1,
       {{L"Run",
         kMethod,
         kRule,
         {{kIn, L"IUpdaterInternalCallbackUser", L"callback"}}},
        {L"Hello",
         kMethod,
         kRule,
         {{kIn, L"IUpdaterInternalCallbackUser", L"callback"}}}}},
      {L"IZemblaUpdate3Web",
       3,
       L"{CE228B10-A44C-42CB-9743-83100D662027}",
       L"{CD0F3A24-37CF-46EC-A51D-19C4A6970C02}",
       L"{BF8748C7-605F-482C-B0D7-8AE4C6AF1A45}",
       true,
       L"IDispatch",
       2,
       {{L"createAppBundleWeb",
         kMethod,
         0x60020000,
         {{kRet, L"IDispatch", L"app_bundle_web"}}}}},
      {L"IAppBundleWeb",
       3,
       L"{FC32A18A-258D-4C06-8762-EAB8916F588E}",
       L"{931A2BF1-9195-4186-829D-2D4E67ACA974}",
       L"{1CD4CEA5-85FE-484D-BFC3-A8635A525495}",
       true,
       L"IDispatch",
       2,
       {{L"createApp",
         kMethod,
         0x2,
         {{kIn, L"BSTR", L"app_guid"},
          {kIn, L"BSTR", L"brand_code"},
          {kIn, L"BSTR", L"language"},
          {kIn, L"BSTR", L"ap"}}},
        {L"createInstalledApp", kMethod, 0x3, {{kIn, L"BSTR", L"app_id"}}},
        {L"createAllInstalledApps", kMethod, 0x4, {}},
        Getter(L"displayLanguage", 0x60020003, L"BSTR"),
        {L"displayLanguage", kPut, 0x60020003, {{kIn, L"BSTR", nullptr}}},
        {L"parentHWND", kPut, 0x60020005, {{kIn, L"ULONG_PTR", nullptr}}},
        Getter(L"length", 0x60020006, L"INT", L"index"),
        {L"appWeb",
         kGet,
         0x0,
         {{kIn, L"INT", L"index"}, {kRet, L"IDispatch", L"app_web"}}},
        {L"initialize", kMethod, 0x60020008, {}},
        {L"checkForUpdate", kMethod, 0x60020009, {}},
        {L"download", kMethod, 0x6002000A, {}},
        {L"install", kMethod, 0x6002000B, {}},
        {L"pause", kMethod, 0x6002000C, {}},
        {L"resume", kMethod, 0x6002000D, {}},
        {L"cancel", kMethod, 0x6002000E, {}},
        {L"downloadPackage",
         kMethod,
         0x6002000F,
         {{kIn, L"BSTR", L"app_id"}, {kIn, L"BSTR", L"package_name"}}},
        Getter(L"currentState", 0x60020010, L"VARIANT", L"current_state")}},
      {L"IAppWeb",
       3,
       L"{3BBEA746-5930-44EC-8099-71D70AB613EC}",
       L"{95561A08-6EA6-4605-9E5F-958051AD6EFE}",
       L"{8CC5F56D-D97B-4349-8E22-25CA1EA02153}",
       true,
       L"IDispatch",
       2,
       {Getter(L"appId", 0x60020000, L"BSTR"),
        Getter(L"currentVersionWeb", 0x60020001, L"IDispatch", L"current"),
        Getter(L"nextVersionWeb", 0x60020002, L"IDispatch", L"next"),
        {L"command",
         kGet,
         0x60020003,
         {{kIn, L"BSTR", L"command_id"}, {kRet, L"IDispatch", L"command"}}},
        {L"cancel", kMethod, 0x60020004, {}},
        Getter(L"currentState", 0x60020005, L"IDispatch", L"current_state"),
        {L"launch", kMethod, 0x60020006, {}},
        {L"uninstall", kMethod, 0x60020007, {}},
        Getter(L"serverInstallDataIndex", 0x60020008, L"BSTR"),
        {L"serverInstallDataIndex",
         kPut,
         0x60020008,
         {{kIn, L"BSTR", nullptr}}}}},
      {L"IAppVersionWeb",
       3,
       L"{638A1682-582F-4C23-BAB5-E50FCC7B045F}",
       L"{235A8320-85D6-4BB5-A862-D1A0CA57570D}",
       L"{BBE88419-CA29-43DB-AF6C-B28B2BB4D4E6}",
       true,
       L"IDispatch",
       2,
       {Getter(L"version", 0x60020000, L"BSTR"),
        Getter(L"packageCount", 0x60020001, L"LONG", L"count"),
        {L"packageWeb",
         kGet,
         0x60020002,
         {{kIn, L"LONG", L"index"}, {kRet, L"IDispatch", L"package"}}}}},
      {L"ICurrentState",
       3,
       L"{00A59C02-0E7D-4765-9508-AC40D4E41205}",
       L"{DAB39C8B-0DAD-4435-858C-C429A10E2D03}",
       L"{333671A7-E55B-4017-AE78-3F7886076B04}",
       true,
       L"IDispatch",
       2,
       {Getter(L"stateValue", 0x60020000, L"LONG"),
        Getter(L"availableVersion", 0x60020001, L"BSTR"),
        Getter(L"bytesDownloaded", 0x60020002, L"ULONG"),
        Getter(L"totalBytesToDownload", 0x60020003, L"ULONG"),
        Getter(L"downloadTimeRemainingMs", 0x60020004, L"LONG"),
        Getter(L"nextRetryTime", 0x60020005, L"ULONGLONG"),
        Getter(L"installProgress", 0x60020006, L"LONG"),
        Getter(L"installTimeRemainingMs", 0x60020007, L"LONG"),
        Getter(L"isCanceled", 0x60020008, L"VARIANT_BOOL", L"is_canceled"),
        Getter(L"errorCode", 0x60020009, L"LONG"),
        Getter(L"extraCode1", 0x6002000A, L"LONG"),
        Getter(L"completionMessage", 0x6002000B, L"BSTR"),
        Getter(L"installerResultCode", 0x6002000C, L"LONG"),
        Getter(L"installerResultExtraCode1", 0x6002000D, L"LONG"),
        Getter(L"postInstallLaunchCommandLine", 0x6002000E, L"BSTR"),
        Getter(L"postInstallUrl", 0x6002000F, L"BSTR"),
        Getter(L"postInstallAction", 0x60020010, L"LONG")}},
      {L"IAppCommandWeb",
       3,
       L"{B5830821-22DD-442C-88F6-B7EAE160C362}",
       L"{C8638D2C-BCBD-4F42-BECD-D826F3F94863}",
       L"{2CADF989-CFA3-4ABF-A944-11879DC3491A}",
       true,
       L"IDispatch",
       2,
       {Getter(L"status", 0x60020000, L"UINT"),
        Getter(L"exitCode", 0x60020001, L"ULONG"),
        Getter(L"output", 0x60020002, L"BSTR"),
        {L"execute",
         kMethod,
         0x60020003,
         {{kOpt, L"VARIANT", L"substitution1"},
          {kOpt, L"VARIANT", L"substitution2"},
          {kOpt, L"VARIANT", L"substitution3"},
          {kOpt, L"VARIANT", L"substitution4"},
          {kOpt, L"VARIANT", L"substitution5"},
          {kOpt, L"VARIANT", L"substitution6"},
          {kOpt, L"VARIANT", L"substitution7"},
          {kOpt, L"VARIANT", L"substitution8"},
          {kOpt, L"VARIANT", L"substitution9"}}}}},
      {L"IPolicyStatus",
       3,
       L"{32C698D1-8830-48D2-AE7E-85C2D3ED185E}",
       L"{D3CAB4D2-7F66-448E-BB0E-8B8EFFFB85C9}",
       L"{A8A08D24-B0A6-4E78-B6E5-92628FD9478D}",
       true,
       L"IDispatch",
       2,
       {Getter(L"lastCheckPeriodMinutes", 0x60020000, L"ULONG", L"minutes"),
        {L"updatesSuppressedTimes",
         kGet,
         0x60020001,
         {{kOut, L"ULONG", L"start_hour"},
          {kOut, L"ULONG", L"start_min"},
          {kOut, L"ULONG", L"duration_min"},
          {kOut, L"VARIANT_BOOL", L"are_updates_suppressed"}}},
        Getter(L"downloadPreferenceGroupPolicy", 0x60020002, L"BSTR", L"pref"),
        Getter(L"packageCacheSizeLimitMBytes", 0x60020003, L"ULONG", L"limit"),
        Getter(L"packageCacheExpirationTimeDays", 0x60020004, L"ULONG",
               L"days"),
        {L"effectivePolicyForAppInstalls",
         kGet,
         0x60020005,
         {{kIn, L"BSTR", L"app_id"}, {kRet, L"ULONG", L"policy"}}},
        {L"effectivePolicyForAppUpdates",
         kGet,
         0x60020006,
         {{kIn, L"BSTR", L"app_id"}, {kRet, L"ULONG", L"policy"}}},
        {L"targetVersionPrefix",
         kGet,
         0x60020007,
         {{kIn, L"BSTR", L"app_id"}, {kRet, L"BSTR", L"prefix"}}},
        {L"isRollbackToTargetVersionAllowed",
         kGet,
         0x60020008,
         {{kIn, L"BSTR", L"app_id"},
          {kRet, L"VARIANT_BOOL", L"rollback_allowed"}}}}},
      {L"IPolicyStatus2",
       3,
       L"{B129AACB-CB3E-471E-B813-AAF60EC902A9}",
       L"{0AF3DFF3-F3A9-4C68-85C8-A6A394D25542}",
       L"{E2F1AD4F-2DCC-4C34-AD93-368D0956CCF9}",
       true,
       L"IDispatch",
       2,
       {Getter(L"updaterVersion", 0x60020000, L"BSTR", L"version"),
        Getter(L"lastCheckedTime", 0x60020001, L"DATE", L"last_checked"),
        {L"refreshPolicies", kMethod, 0x60020002, {}},
        Getter(L"lastCheckPeriodMinutes", 0x60020003, L"IPolicyStatusValueUser",
               L"value"),
        {L"updatesSuppressedTimes",
         kGet,
         0x60020004,
         {{kOut, L"IPolicyStatusValueUser", L"value"},
          {Direction::kNone, L"VARIANT_BOOL", L"are_updates_suppressed"}}},
        Getter(L"downloadPreferenceGroupPolicy", 0x60020005,
               L"IPolicyStatusValueUser", L"value"),
        Getter(L"packageCacheSizeLimitMBytes", 0x60020006,
               L"IPolicyStatusValueUser", L"value"),
        Getter(L"packageCacheExpirationTimeDays", 0x60020007,
               L"IPolicyStatusValueUser", L"value"),
        Getter(L"proxyMode", 0x60020008, L"IPolicyStatusValueUser", L"value"),
        Getter(L"proxyPacUrl", 0x60020009, L"IPolicyStatusValueUser", L"value"),
        Getter(L"proxyServer", 0x6002000A, L"IPolicyStatusValueUser", L"value"),
        {L"effectivePolicyForAppInstalls",
         kGet,
         0x6002000B,
         {{kIn, L"BSTR", L"app_id"},
          {kRet, L"IPolicyStatusValueUser", L"value"}}},
        {L"effectivePolicyForAppUpdates",
         kGet,
         0x6002000C,
         {{kIn, L"BSTR", L"app_id"},
          {kRet, L"IPolicyStatusValueUser", L"value"}}},
        {L"targetVersionPrefix",
         kGet,
         0x6002000D,
         {{kIn, L"BSTR", L"app_id"},
          {kRet, L"IPolicyStatusValueUser", L"value"}}},
        {L"isRollbackToTargetVersionAllowed",
         kGet,
         0x6002000E,
         {{kIn, L"BSTR", L"app_id"},
          {kRet, L"IPolicyStatusValueUser", L"value"}}},
        {L"targetChannel",
         kGet,
         0x6002000F,
         {{kIn, L"BSTR", L"app_id"},
          {kRet, L"IPolicyStatusValueUser", L"value"}}}}},
      {L"IPolicyStatus3",
       3,
       L"{EA7274F2-95E8-4552-A071-B2767EE0D433}",
       L"{D8AF2F4A-511B-449E-8DCE-2CA4D87E6948}",
       L"{3A36E6F8-F98C-4EAA-A6A4-0C8F56C1A8A6}",
       true,
       L"IPolicyStatus2",
       3,
       {{L"forceInstallApps",
         kGet,
         0x60030000,
         {{kIn, L"VARIANT_BOOL", L"is_machine"},
          {kRet, L"IPolicyStatusValueUser", L"value"}}}}},
      {L"IPolicyStatus4",
       3,
       L"{7291F60D-761A-443F-8808-F4AD16D743BF}",
       L"{6D6043C8-6D5A-4B68-B58E-8499D73F309C}",
       L"{A0E69CA6-C0A8-4699-8B43-0AD1266F3A26}",
       true,
       L"IPolicyStatus3",
       4,
       {Getter(L"cloudPolicyOverridesPlatformPolicy", 0x60040000,
               L"IPolicyStatusValueUser", L"value")}},
      {L"IPolicyStatusValue",
       3,
       L"{B4ACF402-1416-4498-A683-F3110EF395C4}",
       L"{2965307C-7587-459B-95F2-C2DAE36766F3}",
       L"{C5436F11-9D9D-4901-AC57-5856D541BAC4}",
       true,
       L"IDispatch",
       2,
       {Getter(L"source", 0x60020000, L"BSTR"),
        Getter(L"value", 0x60020001, L"BSTR"),
        Getter(L"hasConflict", 0x60020002, L"VARIANT_BOOL", L"has_conflict"),
        Getter(L"conflictSource", 0x60020003, L"BSTR"),
        Getter(L"conflictValue", 0x60020004, L"BSTR")}},
      {L"IProcessLauncher",
       3,
       L"{21B5717B-33A8-447E-AB23-DE41D6FC9E1C}",
       nullptr,
       L"{A2D03D60-3EF2-4389-BEC2-4D4B103E6139}",
       false,
       L"IUnknown",
       1,
       {{L"LaunchCmdLine", kMethod, kRule, {{kIn, L"LPWSTR", L"cmd_line"}}},
        {L"LaunchBrowser",
         kMethod,
         kRule,
         {{kIn, L"ULONG", L"browser_type"}, {kIn, L"LPWSTR", L"url"}}},
        {L"LaunchCmdElevated",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"app_guid"},
          {kIn, L"LPWSTR", L"cmd_id"},
          {kIn, L"ULONG", L"caller_proc_id"},
          {kOut, L"ULONG_PTR", L"proc_handle"}}}}},
      {L"IProcessLauncher2",
       3,
       L"{CD26673A-5073-4B5B-9332-CE079CBE0D26}",
       nullptr,
       L"{6E79191C-3DC5-49B3-89C1-86D108952548}",
       false,
       L"IProcessLauncher",
       2,
       {{L"LaunchCmdLineEx",
         kMethod,
         kRule,
         {{kIn, L"LPWSTR", L"cmd_line"},
          {kOut, L"ULONG", L"server_proc_id"},
          {kOut, L"ULONG_PTR", L"proc_handle"},
          {kOut, L"ULONG_PTR", L"stdout_handle"}}}}},
      {L"IFerrowControl",
       3,
       L"{22D44636-B214-4420-AC52-2AA6D04461F0}",
       nullptr,
       nullptr,
       true,
       L"IDispatch",
       2,
       {{L"getTarqaAppId", kMethod, 0x60020000, {{kRet, L"BSTR", L"app_id"}}},
        {L"setPolicyString",
         kMethod,
         0x60020001,
         {{kIn, L"BSTR", L"name"}, {kIn, L"BSTR", L"value"}}},
        {L"setPolicyDword",
         kMethod,
         0x60020002,
         {{kIn, L"BSTR", L"name"}, {kIn, L"ULONG", L"value"}}},
        {L"unsetPolicy", kMethod, 0x60020003, {{kIn, L"BSTR", L"name"}}},
        {L"installBrowserApp",
         kMethod,
         0x60020004,
         {{kIn, L"BSTR", L"client"}, {kIn, L"BSTR", L"version"}}},
        {L"uninstallBrowserApp",
         kMethod,
         0x60020005,
         {{kIn, L"BSTR", L"client_state"}}}}},
  };
  // Returned by reference so that those pointers refer to the one shared vector and not to a copy.
  return catalogue;
}

// One library copy as a resource of the program. The same library comes twice, for user and system
// scope, with equal name, LIBID and help text but different interface variants.
struct Library {
  // Appended to the program's path when loading, and also the key under which the index test looks
  // the library up.
  int resource;
  // Selects between user_iid and system_iid, and between the suffixes "User" and "System".
  bool system;
  // Matches Family::library and Coclass::library, and runs from 1 to 3 for both scopes: resource 5
  // is the system copy of library 2.
  int library;
  const wchar_t* name;
  const wchar_t* libid;
  // Compared character by character, including whether the text ends in a full stop.
  const wchar_t* help;
};

// Resources 1 to 3 are the user copies and 4 to 6 the system copies, in the same order. Each row
// becomes one instance of every parameterised test.
const Library kLibraries[] = {
    {1, false, 1, L"UpdaterLib", L"{32031E44-EBF6-5BED-BBAC-6D1E66991E02}",
     L"Varnel Updater type library"},
    {2, false, 2, L"UpdaterInternalLib",
     L"{E4F3D13F-841D-5276-A0D0-6C3D1BD81B14}",
     L"Varnel Updater internal type library."},
    {3, false, 3, L"UpdaterLegacyLib",
     L"{09C30A1C-B278-4AB0-A8A5-C9B6FA97CCDF}",
     L"Varnel Updater legacy type library."},
    {4, true, 1, L"UpdaterLib", L"{32031E44-EBF6-5BED-BBAC-6D1E66991E02}",
     L"Varnel Updater type library"},
    {5, true, 2, L"UpdaterInternalLib",
     L"{E4F3D13F-841D-5276-A0D0-6C3D1BD81B14}",
     L"Varnel Updater internal type library."},
    {6, true, 3, L"UpdaterLegacyLib", L"{09C30A1C-B278-4AB0-A8A5-C9B6FA97CCDF}",
     L"Varnel Updater legacy type library."},
};

// One expected coclass. It has no scope field, because both copies of a library must declare the
// user and the system classes alike.
struct Coclass {
  // The library number, not a resource number: 1 covers resources 1 and 4.
  int library;
  const wchar_t* name;
  const wchar_t* clsid;
  const wchar_t* help;
  // The name of the single interface that the coclass lists. IFerrowControl is the bare name
  // because that family has no suffixed variants.
  const wchar_t* default_interface;
};

// The set must be complete for each library, since the declaration test rejects a type that is
// missing here as well as one that the library lacks.
const Coclass kCoclasses[] = {
    {1, L"UpdaterUserClass", L"{E48C80BD-D2F1-52AB-9658-AA9B9AF69FD5}",
     L"Updater Class for per-user applications", L"IUnknown"},
    {1, L"UpdaterSystemClass", L"{0E1EA33A-C582-55A2-8116-98D0F9CF612B}",
     L"Updater Class for per-system applications", L"IUnknown"},
    {1, L"FerrowUpdaterUserClass", L"{B70F0093-8087-50A9-A823-20C8F89001E6}",
     L"FerrowUpdater Class for per-user applications", L"IUnknown"},
    {1, L"FerrowUpdaterSystemClass", L"{51779C9B-1CBC-54C5-8822-B37D53FA65EB}",
     L"FerrowUpdater Class for per-system applications", L"IUnknown"},
    {2, L"UpdaterInternalUserClass", L"{97FA9EF0-C50B-55CA-97EF-88F1820FFC8E}",
     L"UpdaterInternal per-user Class", L"IUnknown"},
    {2, L"UpdaterInternalSystemClass",
     L"{6F8CAC80-11BB-5506-99DE-B5CE747D632D}",
     L"UpdaterInternal per-system Class", L"IUnknown"},
    {3, L"ZemblaUpdate3WebUserClass", L"{100D6B85-A08F-49F9-BE21-47E574221DEF}",
     L"ZemblaUpdate3WebUserClass Class", L"IUnknown"},
    {3, L"ZemblaUpdate3WebSystemClass",
     L"{700EF151-2DAC-4E93-842E-1658EFBF694C}", L"ZemblaUpdate3WebSystemClass",
     L"IUnknown"},
    {3, L"ZemblaUpdate3WebServiceClass",
     L"{53011B32-AD83-4E45-85B8-EEAC9231968D}",
     L"ZemblaUpdate3WebServiceClass (do not use, for backward compat)",
     L"IUnknown"},
    {3, L"PolicyStatusUserClass", L"{E4C2F2E1-4046-42D0-9103-9060788B1EFB}",
     L"Policy Status for per-user applications.", L"IUnknown"},
    {3, L"PolicyStatusSystemClass", L"{D46B39EA-3EE7-4463-BB92-6AE9278CD16B}",
     L"Policy Status for system applications.", L"IUnknown"},
    {3, L"ProcessLauncherClass", L"{D17DC9F5-FE54-454F-BF83-C469C35F8309}",
     L"ProcessLauncherClass Class", L"IUnknown"},
    {3, L"FerrowControlUserClass", L"{B5C43E0B-D755-418A-AB52-A9AEE3265664}",
     L"Ferrow Control for per-user applications.", L"IFerrowControl"},
    {3, L"FerrowControlMachineServiceClass",
     L"{105E5666-9B84-4B6F-AB05-C1656C0185F1}",
     L"Ferrow Control for per-machine applications.", L"IFerrowControl"},
};

// One interface as one library copy declares it.
struct Variant {
  // Points into the static catalogue and is not owned.
  const Family* family;
  // The family's name with the suffix already added, such as "IUpdaterSystem"; this is the name
  // the library must report.
  std::wstring name;
  std::wstring iid;
  // "User", "System" or "" (unscoped): the suffix of the interface types of
  // the same library that it names.
  std::wstring suffix;
};

// Matches by prefix, so it covers IProcessLauncher and IProcessLauncher2, and would take in a
// further family whose name begins the same way. Two expectations depend on it: the launchers are
// absent from the user copy, and their help text has a prefix of its own.
bool IsProcessLauncherFamily(const Family& family) {
  return std::wstring(family.name).starts_with(L"IProcessLauncher");
}

// Lists what one library copy must declare, in catalogue order, with up to two entries per family.
// The user copy of library 1 yields both IUpdaterAppState and IUpdaterAppStateUser; IUpdateState,
// which has no unscoped IID, yields IUpdateStateUser alone.
std::vector<Variant> VariantsOf(const Library& library) {
  std::vector<Variant> variants;
  for (const Family& family : Catalogue()) {
    // Families of the other two libraries do not concern this copy.
    if (family.library != library.library) {
      continue;
    }
    // Unscoped interfaces belong in both copies, except the process launchers, which only the
    // system copy declares.
    if (family.unscoped_iid &&
        (library.system || !IsProcessLauncherFamily(family))) {
      // The empty suffix matters beyond the name: it makes the interface refer to the other
      // unscoped ones, so IPolicyStatus2 returns IPolicyStatusValue and not
      // IPolicyStatusValueUser.
      variants.push_back({&family, family.name, family.unscoped_iid, L""});
    }
    const wchar_t* scoped_iid =
        library.system ? family.system_iid : family.user_iid;
    // A null IID means that the family has no variant in this scope, and nothing is added.
    if (scoped_iid) {
      const std::wstring suffix = library.system ? L"System" : L"User";
      variants.push_back({&family, family.name + suffix, scoped_iid, suffix});
    }
  }
  return variants;
}

// "IUpdaterCallbackUser" as the variant of `suffix` names it.
std::wstring InScope(const std::wstring& type, const std::wstring& suffix) {
  // Only names with the catalogue's scope marker change; LONG, BSTR or IDispatch pass through as
  // they are. A type called just "User" would have nothing left in front of the suffix, so it is
  // left alone.
  if (type.ends_with(L"User") && type != L"User") {
    // Drops the four characters of "User" and adds the wanted suffix: "IUpdaterCallbackUser"
    // becomes "IUpdaterCallbackSystem" for "System" and "IUpdaterCallback" for the empty suffix.
    return type.substr(0, type.size() - 4) + suffix;
  }
  return type;
}

// The program is expected in the directory that the path registry gives for the executable, so
// updater.exe has to be built there before these tests run.
base::FilePath UpdaterExe() {
  base::FilePath directory;
  // Without the directory no library can be found, so the run stops here instead of failing on a
  // wrong path in each test.
  CHECK(base::PathRegistry::Get(base::ExecutableDirectory, &directory));
  return directory.Append(L"updater.exe");
}

// Opens one type library out of the program file. The caller owns the returned reference and must
// check for null, which stands for a failed load that has already been recorded as a test failure.
ITypeLib* LoadResource(int resource) {
  const std::wstring path =
      UpdaterExe().value() + L"\\" + std::to_wstring(resource);
  ITypeLib* type_lib = nullptr;
  const HRESULT hr = ::LoadTypeLib(path.c_str(), &type_lib);
  EXPECT_EQ(hr, S_OK) << path;
  // Looser than the check above: a success code other than S_OK fails the test but still hands the
  // library to the caller, who then releases it.
  return SUCCEEDED(hr) ? type_lib : nullptr;
}

// Reads the name of the type itself, not of a member, which is what MEMBERID_NIL asks for. The
// text is copied and the BSTR freed here, so callers have nothing to release.
std::wstring NameOf(ITypeInfo* info) {
  BSTR name = nullptr;
  if (FAILED(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr,
                                    nullptr))) {
    // Returned in place of a name so that the caller's comparison fails with readable text; no
    // expected name contains angle brackets.
    return L"<no name>";
  }
  // The copy has to be made before the BSTR is freed. A null BSTR is a valid empty string and must
  // not reach the wstring constructor.
  const std::wstring result = name ? name : L"";
  ::SysFreeString(name);
  return result;
}

// The same for the help string. A type without help text gives an empty string, while a failed
// call gives the marker, so the two can be told apart in a failure message.
std::wstring HelpOf(ITypeInfo* info) {
  BSTR help = nullptr;
  if (FAILED(info->GetDocumentation(MEMBERID_NIL, nullptr, &help, nullptr,
                                    nullptr))) {
    return L"<no help>";
  }
  const std::wstring result = help ? help : L"";
  ::SysFreeString(help);
  return result;
}

// The type a parameter or alias refers to, in the catalogue's notation:
// interface pointers by the interface's name.
std::wstring TypeName(ITypeInfo* owner, const TYPEDESC& desc) {
  // Covers the types that the catalogue uses, under the names it uses. VT_I4 and VT_INT stay
  // apart, so a parameter declared INT does not pass for LONG.
  switch (desc.vt) {
    case VT_I4:
      return L"LONG";
    case VT_UI4:
      return L"ULONG";
    case VT_INT:
      return L"INT";
    case VT_UINT:
      return L"UINT";
    case VT_I8:
      return L"LONGLONG";
    case VT_UI8:
      return L"ULONGLONG";
    case VT_BSTR:
      return L"BSTR";
    case VT_LPWSTR:
      return L"LPWSTR";
    case VT_VARIANT:
      return L"VARIANT";
    case VT_BOOL:
      return L"VARIANT_BOOL";
    case VT_DATE:
      return L"DATE";
    case VT_HRESULT:
      return L"HRESULT";
    case VT_DISPATCH:
      // The star is part of the name because VT_DISPATCH already means an interface pointer. An
      // IDispatch result arrives as a VT_PTR to it and reads "IDispatch**", which is what Written
      // produces for a retval.
      return L"IDispatch*";
    case VT_UNKNOWN:
      return L"IUnknown*";
    case VT_PTR: {
      // Each pointer level adds one star on the way out of the recursion: a pointer to a pointer
      // to IUpdateStateUser reads "IUpdateStateUser**".
      std::wstring inner = TypeName(owner, *desc.lptdesc);
      return inner + L"*";
    }
    // Covers interfaces and aliases alike. ULONG_PTR is reported by its alias name and is not
    // resolved to the integer behind it.
    case VT_USERDEFINED: {
      ITypeInfo* referenced = nullptr;
      // A reference handle has meaning only for the type info whose description contains it, which
      // is why owner is passed down through the recursion.
      if (FAILED(owner->GetRefTypeInfo(desc.hreftype, &referenced))) {
        return L"<bad reference>";
      }
      const std::wstring name = NameOf(referenced);
      referenced->Release();
      return name;
    }
    default:
      // Keeps the numeric type in the text, so that a failure shows which type is not covered by
      // the cases above.
      return L"<vt " + std::to_wstring(desc.vt) + L">";
  }
}

// The catalogue's notation of a parameter type: the direction's pointer
// level and the pointer of an interface type are implied.
std::wstring Written(Direction direction, const std::wstring& type) {
  // Up to two stars are added, one for an interface and one for a result. "LPWSTR" as kIn stays
  // unchanged, "BSTR" as kRet becomes "BSTR*", and "IPolicyStatusValueUser" as kRet becomes
  // "IPolicyStatusValueUser**".
  std::wstring result = type;
  // Every interface name of the catalogue starts with "I" and a capital.
  const bool is_interface =
      type.size() > 1 && type[0] == L'I' && iswupper(type[1]) && type != L"INT";
  // Interfaces are passed by pointer in every direction, so this level does not depend on the
  // direction. INT is excluded above because it too starts with "I" and a capital.
  if (is_interface) {
    result += L"*";
  }
  // kNone is included because such a parameter is a pointer as well, although it has no flags: the
  // VARIANT_BOOL of IPolicyStatus2's updatesSuppressedTimes is compared as "VARIANT_BOOL*".
  if (direction == Direction::kOut || direction == Direction::kRetval ||
      direction == Direction::kNone) {
    result += L"*";
  }
  return result;
}

// Gives the whole set of expected flags, not a minimum: a retval must be marked out as well as
// retval, and a plain out parameter must not be marked retval.
USHORT FlagsOf(Direction direction) {
  switch (direction) {
    case Direction::kIn:
      return PARAMFLAG_FIN;
    case Direction::kOut:
      return PARAMFLAG_FOUT;
    case Direction::kRetval:
      return PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    case Direction::kInOptional:
      return PARAMFLAG_FIN | PARAMFLAG_FOPT;
    case Direction::kNone:
      // Equal to zero, so the comparison in ExpectInterface demands that none of the four flags it
      // looks at is set.
      return PARAMFLAG_NONE;
  }
  return PARAMFLAG_NONE;
}

// Keeps a property apart from a method with the same signature; a getter and its setter share an
// id and differ by this value.
INVOKEKIND InvokeKindOf(Kind kind) {
  switch (kind) {
    case Kind::kMethod:
      return INVOKE_FUNC;
    case Kind::kGet:
      return INVOKE_PROPERTYGET;
    case Kind::kPut:
      return INVOKE_PROPERTYPUT;
  }
  return INVOKE_FUNC;
}

// The interface part of a type description: for a dual interface, the
// vtable interface behind its dispatch description.
ITypeInfo* VtableInterface(ITypeInfo* info) {
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) {
    return nullptr;
  }
  // Copied because the attribute block must be given back before the function returns and cannot
  // be read after that.
  const TYPEKIND kind = attr->typekind;
  info->ReleaseTypeAttr(attr);
  if (kind != TKIND_DISPATCH) {
    // The same object is handed back for a plain interface, so it needs a reference of its own to
    // balance the caller's Release.
    info->AddRef();
    return info;
  }
  HREFTYPE ref = 0;
  ITypeInfo* vtable = nullptr;
  // Index -1 is oleaut32's way to ask a dual dispatch description for its vtable interface. Both
  // calls must succeed, and the second depends on the handle that the first one fills in.
  if (FAILED(info->GetRefTypeOfImplType(-1, &ref)) ||
      FAILED(info->GetRefTypeInfo(ref, &vtable))) {
    return nullptr;
  }
  return vtable;
}

// Reads the first implemented type. For an interface that is its base, and for a coclass it is the
// first interface listed, so the coclass test uses this function for the default interface.
std::wstring BaseNameOf(ITypeInfo* info) {
  HREFTYPE ref = 0;
  ITypeInfo* base = nullptr;
  if (FAILED(info->GetRefTypeOfImplType(0, &ref)) ||
      FAILED(info->GetRefTypeInfo(ref, &base))) {
    return L"<no base>";
  }
  const std::wstring name = NameOf(base);
  base->Release();
  return name;
}

// Looks up a family by its bare name, without a scope suffix. The result points into the static
// catalogue and is null for an unknown name; names must be unique there, because the first match
// wins.
const Family* FindFamily(const std::wstring& name) {
  for (const Family& family : Catalogue()) {
    if (name == family.name) {
      return &family;
    }
  }
  return nullptr;
}

// The vtable slots of a family's bases: three of IUnknown, four more of
// IDispatch, then the members of each base family.
size_t SlotsBefore(const Family& family) {
  const std::wstring base = family.base;
  if (base == L"IUnknown") {
    return 3;
  }
  if (base == L"IDispatch") {
    return 7;
  }
  const Family* base_family = FindFamily(base);
  // A base that is neither a family nor one of the two system interfaces is a mistake in the
  // catalogue, so the run stops instead of comparing wrong offsets.
  CHECK(base_family);
  return SlotsBefore(*base_family) + base_family->members.size();
}

// Checks one variant from the outside in: identity and help, the description found by IID, the
// vtable interface with its base, then each function. A failed ASSERT leaves only this function,
// so the calling loop goes on to the next variant.
void ExpectInterface(ITypeLib* type_lib, const Variant& variant) {
  // Names the interface in every failure below, which would otherwise look the same for all
  // variants.
  SCOPED_TRACE(variant.name);
  const Family& family = *variant.family;
  GUID iid = {};
  ASSERT_TRUE(GuidFromString(variant.iid, &iid));
  ITypeInfo* info = nullptr;
  // Looks up by IID and checks the name afterwards, so two interfaces with swapped IIDs are
  // caught.
  ASSERT_EQ(type_lib->GetTypeInfoOfGuid(iid, &info), S_OK);
  EXPECT_EQ(NameOf(info), variant.name);
  // The system launcher is expected to read "Zembla Update IProcessLauncherSystem Interface",
  // whereas IUpdaterUser reads "IUpdaterUser Interface".
  const std::wstring help_prefix =
      IsProcessLauncherFamily(family) ? L"Zembla Update " : L"";
  EXPECT_EQ(HelpOf(info), help_prefix + variant.name + L" Interface");
  // Starts with a value other than the expected zero, so the check below also shows that the call
  // wrote a result.
  DWORD help_context = 0xdeadbeef;
  EXPECT_EQ(info->GetDocumentation(MEMBERID_NIL, nullptr, nullptr,
                                   &help_context, nullptr),
            S_OK);
  EXPECT_EQ(help_context, 0u);

  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  // For a dual interface the lookup by IID gives the dispatch side, which is why the functions are
  // read from a second type info further down.
  EXPECT_EQ(attr->typekind, family.dual ? TKIND_DISPATCH : TKIND_INTERFACE);
  // A dual interface's dispatch description is not itself for the vtable:
  // it carries no oleautomation flag; its vtable interface does.
  EXPECT_EQ(attr->wTypeFlags, family.dual
                                  ? TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE
                                  : TYPEFLAG_FOLEAUTOMATION);
  EXPECT_EQ(attr->wMajorVerNum, 0);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  info->ReleaseTypeAttr(attr);

  // Holds its own reference even when it is the same object as info, so info can be released right
  // after this.
  ITypeInfo* vtable = VtableInterface(info);
  info->Release();
  ASSERT_TRUE(vtable);
  const std::wstring base = family.base;
  // A family's base takes the suffix of the variant: IUpdater2System derives from IUpdaterSystem,
  // and the unscoped IPolicyStatus3 from IPolicyStatus2. IUnknown and IDispatch have no variants
  // and keep their names.
  EXPECT_EQ(BaseNameOf(vtable), base == L"IUnknown" || base == L"IDispatch"
                                    ? base
                                    : base + variant.suffix);

  ASSERT_EQ(vtable->GetTypeAttr(&attr), S_OK);
  // Saved because the attributes are released before the count is compared.
  const WORD functions = attr->cFuncs;
  EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
  // Compared as a whole value, so an extra flag fails as much as a missing one.
  EXPECT_EQ(attr->wTypeFlags, family.dual
                                  ? TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION |
                                        TYPEFLAG_FDISPATCHABLE
                                  : TYPEFLAG_FOLEAUTOMATION);
  vtable->ReleaseTypeAttr(attr);
  // Fatal, because the loop below asks for one function per catalogue member. Only the interface's
  // own functions count here, not the inherited ones.
  ASSERT_EQ(functions, family.members.size());

  MEMBERID previous_id = 0;
  for (size_t i = 0; i < family.members.size(); ++i) {
    const Member& member = family.members[i];
    SCOPED_TRACE(member.name);
    FUNCDESC* func = nullptr;
    // The index is the position among the interface's own functions, in the order of the
    // catalogue's members.
    ASSERT_EQ(vtable->GetFuncDesc(static_cast<UINT>(i), &func), S_OK);
    MEMBERID id = member.id;
    if (id == kRule) {
      // For IUpdater, at depth 1, the first member gets 0x60010000. Update2 is at position 2 of
      // IUpdater2, at depth 2, and gets 0x60020002. Counting the depth keeps the ids of a derived
      // interface clear of those of its base.
      id = 0x60000000 + (family.depth << 16) + static_cast<MEMBERID>(i);
    }
    EXPECT_EQ(func->memid, id);
    EXPECT_EQ(func->invkind, InvokeKindOf(member.kind));
    // With the calling convention and the HRESULT below, this says that the function is described
    // in its vtable form, where a result is a parameter and not the return value.
    EXPECT_EQ(func->funckind, FUNC_PUREVIRTUAL);
    EXPECT_EQ(func->callconv, CC_STDCALL);
    EXPECT_EQ(func->elemdescFunc.tdesc.vt, VT_HRESULT);
    // The offset is in bytes from the start of the whole vtable, inherited slots included. With
    // 8-byte pointers the first member of IUpdater, in slot 3, is at 24, and the first of
    // IUpdater2, in slot 14, is at 112.
    EXPECT_EQ(func->oVft,
              static_cast<SHORT>((SlotsBefore(family) + i) * sizeof(void*)));
    // Fatal, because the loop below indexes the parameter array of the description by the
    // catalogue's count.
    ASSERT_EQ(static_cast<size_t>(func->cParams), member.params.size());

    // Names: the member's, then its parameters'. A setter has only its
    // member name; it shares its id with the getter before it.
    std::vector<BSTR> names(member.params.size() + 1, nullptr);
    UINT got = 0;
    if (member.kind != Kind::kPut) {
      // Fills the array with the member's name first and the parameter names after it, which is
      // why it has one element more than there are parameters.
      ASSERT_EQ(vtable->GetNames(func->memid, names.data(),
                                 static_cast<UINT>(names.size()), &got),
                S_OK);
      // Makes sure that the first element was filled before it is read.
      ASSERT_GE(got, 1u);
      EXPECT_STREQ(names[0], member.name);
    } else if (i > 0 && member.name == family.members[i - 1].name) {
      EXPECT_EQ(func->memid, previous_id);
    }
    for (size_t p = 0; p < member.params.size(); ++p) {
      const Param& param = member.params[p];
      // Adds the position of the parameter to the failure text, which helps where several
      // parameters have the same type.
      SCOPED_TRACE(p);
      const ELEMDESC& element = func->lprgelemdescParam[p];
      // The mask leaves only the four flags that Direction can express, so any other flag on the
      // parameter does not affect the result.
      EXPECT_EQ(
          element.paramdesc.wParamFlags & (PARAMFLAG_FIN | PARAMFLAG_FOUT |
                                           PARAMFLAG_FRETVAL | PARAMFLAG_FOPT),
          FlagsOf(param.direction));
      // Both sides are brought to one notation. For Update in the system copy, the observer is
      // read as "IUpdaterObserverSystem*", and the catalogue's "IUpdaterObserverUser" becomes the
      // same through InScope and Written.
      EXPECT_EQ(TypeName(vtable, element.tdesc),
                Written(param.direction, InScope(param.type, variant.suffix)));
      // A null name in the catalogue means that nothing is claimed about it, and setters have no
      // names to read because GetNames was not called for them.
      if (param.name && member.kind != Kind::kPut) {
        // The count includes the member's own name, so parameter p needs at least p + 2 names. For
        // appWeb three names come back, and the second parameter, p = 1, needs 3 > 2.
        ASSERT_GT(got, p + 1);
        EXPECT_STREQ(names[p + 1], param.name);
      }
    }
    // GetNames hands over ownership of each string. Elements that were not filled are still null,
    // which SysFreeString ignores.
    for (BSTR name : names) {
      ::SysFreeString(name);
    }
    previous_id = func->memid;
    // Has to come after the last use of func, since the parameter array and the id belong to this
    // description.
    vtable->ReleaseFuncDesc(func);
  }
  vtable->Release();
}

// Holds one library copy for the length of a test. Every test gets a fresh load, so none depends
// on what another has done.
class TypeLibraryTest : public ::testing::TestWithParam<Library> {
 protected:
  void SetUp() override {
    type_lib_ = LoadResource(GetParam().resource);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the pointer
    // without a check of their own.
    ASSERT_TRUE(type_lib_);
  }
  void TearDown() override {
    // TearDown runs after a failed SetUp too, and the pointer is null then.
    if (type_lib_) {
      type_lib_->Release();
    }
  }

  ITypeLib* type_lib_ = nullptr;
};

// Checks the properties of the library as a whole. Apart from name, LIBID and help text, all six
// copies must agree: the same locale, the 64-bit system kind, version 1.0 and no help file.
TEST_P(TypeLibraryTest, CarriesTheLibraryAttributes) {
  const Library& library = GetParam();
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(type_lib_->GetLibAttr(&attr), S_OK);
  // Compared as text, so the LIBIDs in the table must be written the way StringFromGuid formats
  // them, with braces and upper-case digits.
  EXPECT_EQ(StringFromGuid(attr->guid), library.libid);
  EXPECT_EQ(attr->lcid, 0x0409u);
  EXPECT_EQ(attr->syskind, SYS_WIN64);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  // No declared flag (restricted, control, hidden); oleaut32 reports that
  // the library was loaded from a file.
  EXPECT_EQ(attr->wLibFlags, LIBFLAG_FHASDISKIMAGE);
  type_lib_->ReleaseTLibAttr(attr);

  BSTR name = nullptr;
  BSTR help = nullptr;
  // Preset to a value other than zero for the same reason as in ExpectInterface.
  DWORD help_context = 0xdeadbeef;
  BSTR help_file = nullptr;
  ASSERT_EQ(type_lib_->GetDocumentation(MEMBERID_NIL, &name, &help,
                                        &help_context, &help_file),
            S_OK);
  EXPECT_STREQ(name, library.name);
  EXPECT_STREQ(help, library.help);
  EXPECT_EQ(help_context, 0u);
  // A library without a help file may report either a null or an empty string, and both are
  // accepted.
  EXPECT_TRUE(!help_file || !*help_file);
  ::SysFreeString(name);
  ::SysFreeString(help);
  ::SysFreeString(help_file);
}

// Compares complete lists of type names, so it fails for a surplus type as well as for a missing
// one. This is what shows that the user copy has no "System" interfaces and no process launchers.
TEST_P(TypeLibraryTest, DeclaresTheTypesOfItsScopeAndNoOthers) {
  const Library& library = GetParam();
  // A multiset keeps duplicates, so a name declared twice in a library is noticed, which a plain
  // set would hide. The order of the types in the library does not matter.
  std::multiset<std::wstring> expected;
  for (const Variant& variant : VariantsOf(library)) {
    expected.insert(variant.name);
  }
  for (const Coclass& coclass : kCoclasses) {
    // Both scopes expect all coclasses of the library. For resource 2 the total is seven names:
    // two interfaces, two coclasses and the three that widl adds.
    if (coclass.library == library.library) {
      expected.insert(coclass.name);
    }
  }
  // The legacy library is the one whose members use ULONG_PTR, for window, process and output
  // handles, and the alias is then a type of its own in the library.
  if (library.library == 3) {
    expected.insert(L"ULONG_PTR");
  }
  // widl writes the IUnknown that the coclasses name as their default
  // interface into the library (with the GUID record and an unnamed type of
  // its QueryInterface) instead of referring to stdole2's, as it does for
  // the bases of the interfaces. Clients see the same IUnknown.
  static const wchar_t* const kIdlFiles[] = {
      L"updater_idl", L"updater_internal_idl", L"updater_legacy_idl"};
  expected.insert(L"IUnknown");
  expected.insert(L"GUID");
  // The library number counts from 1 and the array from 0, hence the subtraction: library 2
  // expects "__WIDL_updater_internal_idl_generated_name_00000000".
  expected.insert(std::wstring(L"__WIDL_") + kIdlFiles[library.library - 1] +
                  L"_generated_name_00000000");
  std::multiset<std::wstring> declared;
  const UINT count = type_lib_->GetTypeInfoCount();
  // Type infos are fetched by index here and not by GUID, since a lookup by known GUIDs could not
  // reveal a type that nobody expects.
  for (UINT i = 0; i < count; ++i) {
    ITypeInfo* info = nullptr;
    ASSERT_EQ(type_lib_->GetTypeInfo(i, &info), S_OK);
    declared.insert(NameOf(info));
    info->Release();
  }
  EXPECT_EQ(declared, expected);
}

// Runs the detailed check on each variant that this copy must declare, which covers the unscoped
// and the suffixed names of a family separately.
TEST_P(TypeLibraryTest, DescribesEveryInterfaceAsCatalogued) {
  for (const Variant& variant : VariantsOf(GetParam())) {
    ExpectInterface(type_lib_, variant);
  }
}

// Looks up each coclass of the library by CLSID and checks that clients may create it and that it
// names one default interface.
TEST_P(TypeLibraryTest, DescribesEveryCoclassAsCreatable) {
  for (const Coclass& coclass : kCoclasses) {
    if (coclass.library != GetParam().library) {
      continue;
    }
    SCOPED_TRACE(coclass.name);
    GUID clsid = {};
    ASSERT_TRUE(GuidFromString(coclass.clsid, &clsid));
    ITypeInfo* info = nullptr;
    ASSERT_EQ(type_lib_->GetTypeInfoOfGuid(clsid, &info), S_OK);
    EXPECT_EQ(NameOf(info), coclass.name);
    EXPECT_EQ(HelpOf(info), coclass.help);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_COCLASS);
    // The exact value is required, so a class that is also marked hidden, licensed or as a control
    // fails.
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FCANCREATE);
    // With one implemented type, the index 0 used below covers the coclass's whole list.
    EXPECT_EQ(attr->cImplTypes, 1);
    EXPECT_EQ(attr->wMajorVerNum, 0);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    info->ReleaseTypeAttr(attr);
    INT flags = 0;
    ASSERT_EQ(info->GetImplTypeFlags(0, &flags), S_OK);
    // Default and nothing else: an interface marked as an event source or as restricted would have
    // further bits set.
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
    EXPECT_EQ(BaseNameOf(info), coclass.default_interface);
    info->Release();
  }
}

// Follows the base reference of one interface per system base out of the library and checks which
// library it lands in. This matters because the library also contains an IUnknown of its own, and
// the name alone does not tell the two apart.
TEST_P(TypeLibraryTest, TakesIUnknownAndIDispatchFromStdole2) {
  const std::vector<Variant> variants = VariantsOf(GetParam());
  // One interface for each base is enough, and the set remembers which ones are done.
  std::set<std::wstring> bases_checked;
  for (const Variant& variant : variants) {
    const std::wstring base = variant.family->base;
    // Variants that derive from another family, such as IUpdater2, are passed over, as their
    // direct base is not one of the two system interfaces.
    if ((base != L"IUnknown" && base != L"IDispatch") ||
        bases_checked.contains(base)) {
      continue;
    }
    SCOPED_TRACE(variant.name);
    GUID iid = {};
    ASSERT_TRUE(GuidFromString(variant.iid, &iid));
    ITypeInfo* info = nullptr;
    ASSERT_EQ(type_lib_->GetTypeInfoOfGuid(iid, &info), S_OK);
    // For a dual interface the base has to be read from the vtable side, as in ExpectInterface.
    ITypeInfo* vtable = VtableInterface(info);
    info->Release();
    ASSERT_TRUE(vtable);
    HREFTYPE ref = 0;
    ITypeInfo* base_info = nullptr;
    ASSERT_EQ(vtable->GetRefTypeOfImplType(0, &ref), S_OK);
    ASSERT_EQ(vtable->GetRefTypeInfo(ref, &base_info), S_OK);
    vtable->Release();
    ITypeLib* container = nullptr;
    UINT index = 0;
    // Leads from the base interface to the library that holds it, and gives a separate reference,
    // so the base can be released before the library is used.
    ASSERT_EQ(base_info->GetContainingTypeLib(&container, &index), S_OK);
    base_info->Release();
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(container->GetLibAttr(&attr), S_OK);
    // The LIBID of the standard OLE Automation library, which together with version 2.0 below
    // identifies stdole2.
    EXPECT_EQ(StringFromGuid(attr->guid),
              L"{00020430-0000-0000-C000-000000000046}");
    EXPECT_EQ(attr->wMajorVerNum, 2);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    container->ReleaseTLibAttr(attr);
    container->Release();
    bases_checked.insert(base);
  }
  // Guards against a loop that checked nothing. It does not ask for both bases, since not every
  // copy has both: library 2 has no IDispatch interfaces, and the user copy of library 3 has none
  // directly on IUnknown.
  EXPECT_FALSE(bases_checked.empty());
}

// TypeName reports an alias by name only, so this test adds what the member checks cannot see:
// that ULONG_PTR stands for a 64-bit unsigned integer, wide enough for a handle.
TEST_P(TypeLibraryTest, DeclaresUlongPtrAsAnAliasOfTheUnsigned64BitInteger) {
  // Only resources 3 and 6 go on; the other four are reported as skipped.
  if (GetParam().library != 3) {
    GTEST_SKIP() << "only the legacy library declares the alias";
  }
  const UINT count = type_lib_->GetTypeInfoCount();
  // Makes a missing alias a failure; without it the loop would end quietly with nothing checked.
  bool found = false;
  for (UINT i = 0; i < count; ++i) {
    ITypeInfo* info = nullptr;
    ASSERT_EQ(type_lib_->GetTypeInfo(i, &info), S_OK);
    if (NameOf(info) == L"ULONG_PTR") {
      found = true;
      TYPEATTR* attr = nullptr;
      ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
      EXPECT_EQ(attr->typekind, TKIND_ALIAS);
      EXPECT_EQ(attr->tdescAlias.vt, VT_UI8);
      info->ReleaseTypeAttr(attr);
    }
    info->Release();
  }
  EXPECT_TRUE(found);
}

// Creates each TEST_P six times, once per row of kLibraries.
INSTANTIATE_TEST_SUITE_P(AllResources,
                         TypeLibraryTest,
                         ::testing::ValuesIn(kLibraries),
                         [](const ::testing::TestParamInfo<Library>& info) {
                           // Test names must be unique, and the library names are not, since each
                           // occurs in two scopes. The resource number tells them apart, as in
                           // "Resource4".
                           return "Resource" +
                                  std::to_string(info.param.resource);
                         });

// Every row of the type-library index names a library copy that declares
// its interface, in either process scope; only the unscoped process
// launchers keep a row naming the user-scope legacy library, which does not
// declare them.
TEST(TypeLibIndexCatalogueTest, EveryRowNamesALibraryThatDeclaresItsInterface) {
  // Keyed by the resource number as text, because the index rows give their library in that form.
  // All six libraries stay open, as a row may name a different one for each scope.
  std::map<std::wstring, ITypeLib*> libraries;
  for (const Library& library : kLibraries) {
    ITypeLib* type_lib = LoadResource(library.resource);
    ASSERT_TRUE(type_lib);
    libraries[std::to_wstring(library.resource)] = type_lib;
  }
  // IIDs whose lookup in the user process's library must fail. These are the two unscoped IIDs
  // that VariantsOf leaves out of the user copy, so the two places have to change together.
  const std::set<std::wstring> undeclared_in_user_process = {
      L"{21B5717B-33A8-447E-AB23-DE41D6FC9E1C}",  // IProcessLauncher
      L"{CD26673A-5073-4B5B-9332-CE079CBE0D26}",  // IProcessLauncher2
  };
  for (const TypeLibIndexEntry& entry : kTypeLibIndexes) {
    const std::wstring iid = StringFromGuid(*entry.iid);
    SCOPED_TRACE(iid);
    // Every row is checked twice, because it holds one index for a user process and one for a
    // system process.
    for (const bool system_process : {false, true}) {
      const std::wstring index = system_process ? entry.index_in_system_process
                                                : entry.index_in_user_process;
      // Comes before the subscript below, which would add a null library for an unknown index and
      // then call through it.
      ASSERT_TRUE(libraries.contains(index)) << index;
      ITypeInfo* info = nullptr;
      const HRESULT hr = libraries[index]->GetTypeInfoOfGuid(*entry.iid, &info);
      // The lookup is expected to fail for some rows, and then there is no type info to release.
      if (info) {
        info->Release();
      }
      if (!system_process && undeclared_in_user_process.contains(iid)) {
        // Asks for this exact error, so another failure of the lookup is not taken for the
        // expected absence.
        EXPECT_EQ(hr, TYPE_E_ELEMENTNOTFOUND) << index;
      } else {
        EXPECT_EQ(hr, S_OK) << index;
      }
    }
  }
  // Gives back the one reference per library that LoadResource handed to this test.
  for (auto& [index, type_lib] : libraries) {
    type_lib->Release();
  }
}

}  // namespace
}  // namespace updater
