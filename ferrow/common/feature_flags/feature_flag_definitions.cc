/*
 * Defines the handles by which code names feature flags, and fills them in while registering each
 * flag's kind, default value and attribute numbers. A static initializer calls the registration
 * function, which runs one row per flag. The Boolean, Integer, Dictionary and List helpers wrap
 * the default in a base::Value and go through Register, which sets the handle and hands the
 * definition on; string flags go through StringFeatureFlag instead. A handle is null until its row
 * has run, so an initializer in another source file must not count on it.
 */
#include "ferrow/common/feature_flags/feature_flag_definitions.h"

#include <stdint.h>

#include <utility>

#include "base/values.h"
#include "ferrow/common/feature_flags/feature_flags.h"

namespace ferrow {

// Null is a constant initializer, so it is in place before any dynamic initializer runs. That
// order matters: the registration below writes the handles during dynamic initialization, and a
// value set here after that would wipe out the key. The pointers are not const because of that
// write.
const char* kKvxn7638Ff2971Data = nullptr;
const char* kSecureKeyTpmProvider = nullptr;
const char* kSecureKeyOsProvider = nullptr;
// Handle names follow the key text: kv-43022.ff-2881.enabled becomes kKv43022Ff2881Enabled. The
// compiler does not tie the two together, so a new flag needs its handle here and a row below that
// pairs the right handle with the right key.
const char* kKv43022Ff2881Enabled = nullptr;
const char* kKv41739Ff2863Enabled = nullptr;
const char* kKv41739Ff2651Enabled = nullptr;
const char* kKv41739Ff2810Enabled = nullptr;
const char* kKv41739Ff2932Enabled = nullptr;
const char* kKv48345Ff2954Enabled = nullptr;
const char* kDatadogLogging = nullptr;
const char* kKv23043Ff2620Enabled = nullptr;
const char* kKvxn5372Ff2965Enabled = nullptr;
const char* kUseFerrowSync = nullptr;
const char* kEncryptExtensionsValueStore = nullptr;
const char* kEncryptExtensionsValueStoreMigration = nullptr;
const char* kXn1983KeyloggingProtectionEnhancedModeEnabled = nullptr;
const char* kXn1983Ff758Enabled = nullptr;
const char* kKvxn1983Ff1910Enabled = nullptr;
const char* kKv23463Ff1676Enabled = nullptr;
const char* kKvxn7516Ff2090Enabled = nullptr;
const char* kKv30360Ff2508Enabled = nullptr;
const char* kKv23463Ff1866Enabled = nullptr;
const char* kKv23463Ff1843Enabled = nullptr;
const char* kKv23463Ff1902Enabled = nullptr;
const char* kKv23463Ff1957Enabled = nullptr;
const char* kKv29035Ff2017Enabled = nullptr;
const char* kKv29035Ff2048Enabled = nullptr;
const char* kXn2651Ff1404Enabled = nullptr;
const char* kXn2651Ff1533Enabled = nullptr;
const char* kKv5077MemoryProtectWindowsEnabled = nullptr;
// A Data ending does not tell the kind: this one is a list, while kKv9007Ff792Data is a
// dictionary. The row that registers the flag decides.
const char* kXn2976Kv5228ExtensionsData = nullptr;
// A string flag whose name carries no ending for its kind, unlike kKvxn6824Ff2154Value, the handle
// of another string flag.
const char* kKv6283Kv6311 = nullptr;
const char* kKv7082Ff492Enabled = nullptr;
const char* kXn1416Ff520Enabled = nullptr;
const char* kXn3215Ff627Enabled = nullptr;
const char* kXn1676Ff637Enabled = nullptr;
const char* kKv5077Ff658Enabled = nullptr;
const char* kKv1193Ff611Enabled = nullptr;
const char* kXn2550Ff715Enabled = nullptr;
const char* kKv42687Ff2663Enabled = nullptr;
const char* kKvxn2550Ff1932Enabled = nullptr;
const char* kKvxn2550Ff1933Enabled = nullptr;
const char* kKv34078Ff2238Enabled = nullptr;
// A Value ending goes with an integer here, but kKvxn6824Ff2154Value and kKvxn4659Ff2500Value are
// string flags, so look up the row before reading one of these as a number.
const char* kKv34078Ff2240Value = nullptr;
const char* kKv34078Ff2309Enabled = nullptr;
const char* kKv34078Ff2784Enabled = nullptr;
const char* kKv9007Ff792Data = nullptr;
const char* kKv1193Ff882Enabled = nullptr;
const char* kKv1193Ff945Enabled = nullptr;
const char* kXn5057Ff991Enabled = nullptr;
const char* kXn5057Ff995Data = nullptr;
const char* kKv5077Ff979Enabled = nullptr;
const char* kKv5077Ff2036Enabled = nullptr;
const char* kXn4713Ff908Enabled = nullptr;
const char* kKv12099Ff1039Data = nullptr;
const char* kKv1193Ff1045Enabled = nullptr;
const char* kKv1193Ff1042Enabled = nullptr;
const char* kKv1193Ff1092Enabled = nullptr;
const char* kXn2183Ff1105Enabled = nullptr;
const char* kKv9119Ff1246Enabled = nullptr;
const char* kKv8143Ff649Enabled = nullptr;
const char* kXn5621Ff1264Enabled = nullptr;
const char* kKv15162Ff1326Value = nullptr;
const char* kKv15162Ff1340Value = nullptr;
const char* kXn3321Ff1587Enabled = nullptr;
const char* kXn2555Ff1338Enabled = nullptr;
const char* kXn5301Ff1400Enabled = nullptr;
const char* kKvxn5962Ff2745Enabled = nullptr;
const char* kKv40430Ff2653Enabled = nullptr;
const char* kKv46841Ff2875Enabled = nullptr;
const char* kXn2555Ff1389Enabled = nullptr;
const char* kKv9475Ff1419Enabled = nullptr;
const char* kKv8144Ff708Enabled = nullptr;
const char* kKv8144Ff1444Enabled = nullptr;
const char* kKv21442Ff1546Enabled = nullptr;
const char* kKv20981Ff1702Enabled = nullptr;
const char* kKvxn4310Ff1927Enabled = nullptr;
const char* kKv11365Ff1527Data = nullptr;
const char* kXn306Ff1459Enabled = nullptr;
const char* kKv41739Ff2912Enabled = nullptr;
const char* kXn2555Ff1489Enabled = nullptr;
const char* kXn6330Ff1642Enabled = nullptr;
const char* kXn6330Ff1643Enabled = nullptr;
const char* kKv8143Ff2117Enabled = nullptr;
const char* kKv8143Ff2118Enabled = nullptr;
const char* kXn2643Ff1619Enabled = nullptr;
const char* kXn3026Ff1557Enabled = nullptr;
const char* kKvxn5131Ff1658Enabled = nullptr;
const char* kKvxn7876Ff2185Enabled = nullptr;
const char* kXn3468Ff1631Value = nullptr;
const char* kXn3468Ff1632Value = nullptr;
const char* kXn3468Ff1633Value = nullptr;
const char* kXn3468Ff1634Value = nullptr;
const char* kKvxn3468Ff1673Data = nullptr;
const char* kKvxn3468Ff1674Data = nullptr;
const char* kKvxn8202Ff2333Enabled = nullptr;
const char* kKvxn8202Ff2385Enabled = nullptr;
const char* kKvxn8202Ff2386Enabled = nullptr;
const char* kKvxn8202Ff2491Value = nullptr;
const char* kKvxn3468Ff1688Enabled = nullptr;
const char* kKvxn3468Ff1816Enabled = nullptr;
const char* kKvxn8202Ff2390Enabled = nullptr;
const char* kKvxn8202Ff2391Enabled = nullptr;
const char* kKvxn8202Ff2402Enabled = nullptr;
const char* kKvxn8202Ff2494Enabled = nullptr;
const char* kKv17682Ff1708Enabled = nullptr;
const char* kKv6164Ff1714Enabled = nullptr;
const char* kKvxn2555Ff1733Enabled = nullptr;
const char* kKvxn6374Ff1756Enabled = nullptr;
const char* kKvxn5636Ff1755Enabled = nullptr;
const char* kKv25353Ff1803Enabled = nullptr;
const char* kKvxn6996Ff1880Data = nullptr;
const char* kKvxn5271Ff2168Enabled = nullptr;
const char* kKv28050Ff1894Enabled = nullptr;
const char* kKv25354Ff1865Enabled = nullptr;
const char* kKvxn6634Ff1995Enabled = nullptr;
const char* kKv28310Ff1953Enabled = nullptr;
const char* kKv28492Ff1973Value = nullptr;
const char* kKvxn2555Ff1975Enabled = nullptr;
const char* kKv29959Ff2007Enabled = nullptr;
const char* kKvxn3468Ff2016Enabled = nullptr;
const char* kKv12099Ff2068Enabled = nullptr;
const char* kKv1993Ff2093Enabled = nullptr;
const char* kKvxn3468Ff2080Enabled = nullptr;
const char* kKvxn3468Ff2082Enabled = nullptr;
const char* kKv38450Ff2505Enabled = nullptr;
const char* kKv34507Ff2451Enabled = nullptr;
const char* kKv29335Ff2120Enabled = nullptr;
const char* kKvxn6824Ff2154Value = nullptr;
const char* kKv24802Ff2132Value = nullptr;
const char* kKv12099Ff2277Enabled = nullptr;
const char* kKv32732Ff2160Enabled = nullptr;
const char* kKvxn7575Ff2188Enabled = nullptr;
const char* kKv32732Ff2167Enabled = nullptr;
const char* kKv34078Ff2690Enabled = nullptr;
const char* kKv46107Ff2857Enabled = nullptr;
const char* kKv33720Ff2258Enabled = nullptr;
const char* kKv34271Ff2230Enabled = nullptr;
const char* kKvxn7126Ff2234Enabled = nullptr;
const char* kKvxn7126Ff2235Value = nullptr;
const char* kKv28433Ff2697Enabled = nullptr;
const char* kKv32923Ff2209Enabled = nullptr;
const char* kKv32923Ff2214Enabled = nullptr;
const char* kKvxn6466Ff2289Enabled = nullptr;
const char* kKv26395Ff2029Enabled = nullptr;
const char* kKv34333Ff2297Enabled = nullptr;
const char* kKv40047Ff2533Enabled = nullptr;
const char* kKv34333Ff2864Enabled = nullptr;
const char* kKvxn3468Ff2293Enabled = nullptr;
const char* kKv36408Ff2324Enabled = nullptr;
const char* kKvxn6190Ff2407Enabled = nullptr;
const char* kKvxn8409Ff2443Enabled = nullptr;
const char* kKv39086Ff2460Enabled = nullptr;
const char* kKvxn4659Ff2500Value = nullptr;
const char* kKv5077Ff2472Enabled = nullptr;
const char* kKv6164Ff2485Enabled = nullptr;
const char* kKv5077Ff2517Enabled = nullptr;
const char* kKv5077Ff2518Value = nullptr;
const char* kKv12099Ff2529Enabled = nullptr;
const char* kKv18426Ff2544Enabled = nullptr;
const char* kKvxn8306Ff2535Enabled = nullptr;
const char* kKvxn8157Ff2538Enabled = nullptr;
const char* kKvxn8157Ff2793Enabled = nullptr;
const char* kKvxn8915Ff2792Enabled = nullptr;
const char* kKvxn8157Ff2657Enabled = nullptr;
const char* kKvxn8157Ff2930Enabled = nullptr;
const char* kKvxn8157Ff3001Enabled = nullptr;
const char* kKv25252Ff2568Value = nullptr;
const char* kKv42391Ff2654Enabled = nullptr;
const char* kKvxn8575Ff2710Value = nullptr;
const char* kKvxn8575Ff2850Value = nullptr;
const char* kKv42391Ff2644Enabled = nullptr;
const char* kKv42628Ff2660Enabled = nullptr;
const char* kKv34083Ff2756Enabled = nullptr;
const char* kKv16427Ff2639Value = nullptr;
const char* kKv34497Ff2434Enabled = nullptr;
const char* kKvxn6229Ff2526Enabled = nullptr;
const char* kKv34082Ff2823Value = nullptr;
const char* kKv34082Ff3026Enabled = nullptr;
const char* kKv16427Ff2939Enabled = nullptr;
const char* kKv48671Ff2981Enabled = nullptr;
const char* kKv48671Ff2982Enabled = nullptr;
const char* kKv48671Ff2997Enabled = nullptr;

namespace {

// Puts the key into the handle and hands the full definition to the flag registry. The handle
// keeps the pointer, not a copy, so the key must live as long as the handle is used; string
// literals, which all the rows below pass, do. Each handle must appear in one row only, since a
// second row would overwrite the first key.
void Register(const char** handle,
              const char* key,
              FeatureFlagKind kind,
              base::Value default_value,
              int32_t a,
              int32_t b,
              int32_t c) {
  *handle = key;
  // The default is moved because base::Value has no implicit copy; the parameter is left
  // moved-from and not used again. The three numbers pass through in the order the rows give them,
  // with no check of their range here.
  RegisterFeatureFlagDefinition(
      FeatureFlagDefinition(key, kind, std::move(default_value), a, b, c));
}

// The bool parameter picks the boolean constructor of base::Value, so that the stored type agrees
// with the kind. An int converts to bool silently: a row that called this with 120 would compile
// and register true.
void Boolean(const char** handle,
             const char* key,
             bool default_value,
             int32_t a,
             int32_t b,
             int32_t c) {
  Register(handle, key, FeatureFlagKind::kBoolean, base::Value(default_value),
           a, b, c);
}

// The rows end in four plain numbers: in 120, 0, 0, 150 the first is the default and the other
// three are the attribute numbers. The compiler cannot catch a swap, and a true passed here would
// be stored as the number 1.
void Integer(const char** handle,
             const char* key,
             int default_value,
             int32_t a,
             int32_t b,
             int32_t c) {
  Register(handle, key, FeatureFlagKind::kInteger, base::Value(default_value),
           a, b, c);
}

// Takes the dictionary by value and moves it along, so a row can build it in place and no copy is
// made. Apart from datadog_logging, the rows pass an empty dictionary.
void Dictionary(const char** handle,
                const char* key,
                base::Value::Dict default_value,
                int32_t a,
                int32_t b,
                int32_t c) {
  Register(handle, key, FeatureFlagKind::kDictionary,
           base::Value(std::move(default_value)), a, b, c);
}

// Has no default parameter: a list flag starts out as an empty list. Giving one a filled default
// would need a new parameter here, and the calls would have to change with it.
void List(const char** handle,
          const char* key,
          int32_t a,
          int32_t b,
          int32_t c) {
  Register(handle, key, FeatureFlagKind::kList,
           base::Value(base::Value::List()), a, b, c);
}

// Gives the one dictionary default that is not empty. Each call builds a fresh Dict, which the row
// can then move into its definition.
base::Value::Dict DatadogLoggingDefault() {
  // Set on a temporary returns it as an rvalue, so the chain ends in a move and not a copy. The
  // true is stored as a boolean and the 0 as an integer, and a reader must ask for them by those
  // types.
  return base::Value::Dict().Set("enabled", true).Set("minimum_level", 0);
}

// Before main, on the start-up thread.
[[maybe_unused]] const bool g_registered =
    (RegisterFeatureFlagDefinitions(), true);

}  // namespace

// The attribute numbers of most rows are not known to this program, which
// never interprets them; those rows carry 0, 0, 150.
void RegisterFeatureFlagDefinitions() {
  // Each row pairs a handle with its key text, then gives the default and the attribute numbers. A
  // second call of this function would hand all the definitions over again. This row ends in 0,
  // 25, 200 and not in the usual 0, 0, 150.
  Dictionary(&kKvxn7638Ff2971Data, "kvxn-7638.ff-2971.data",
             base::Value::Dict(), 0, 25, 200);
  // The two secure key rows default to true and carry 0, 14, 150. They are separate flags, each
  // looked up through its own handle.
  Boolean(&kSecureKeyTpmProvider, "secure_key_tpm_provider", true, 0, 14, 150);
  Boolean(&kSecureKeyOsProvider, "secure_key_os_provider", true, 0, 14, 150);
  Boolean(&kKv43022Ff2881Enabled, "kv-43022.ff-2881.enabled", false, 0, 0, 150);
  // Four flags share the kv-41739 prefix here and a fifth, ff-2912, stands further down. They are
  // registered as separate flags; nothing in this function treats a prefix as a group.
  Boolean(&kKv41739Ff2863Enabled, "kv-41739.ff-2863.enabled", false, 0, 0, 150);
  Boolean(&kKv41739Ff2651Enabled, "kv-41739.ff-2651.enabled", false, 0, 0, 150);
  Boolean(&kKv41739Ff2810Enabled, "kv-41739.ff-2810.enabled", false, 0, 0, 150);
  Boolean(&kKv41739Ff2932Enabled, "kv-41739.ff-2932.enabled", false, 0, 0, 150);
  Boolean(&kKv48345Ff2954Enabled, "kv-48345.ff-2954.enabled", false, 0, 0, 150);
  // Registered with enabled true and minimum_level 0, and with 0, 25, 200 as its last three
  // numbers, the same as the first row.
  Dictionary(&kDatadogLogging, "datadog_logging", DatadogLoggingDefault(), 0,
             25, 200);
  Boolean(&kKv23043Ff2620Enabled, "kv-23043.ff-2620.enabled", true, 0, 0, 150);
  Boolean(&kKvxn5372Ff2965Enabled, "kvxn-5372.ff-2965.enabled", false, 0, 0,
          150);
  // This key has no number prefix and uses underscores, as do the secure key, logging and value
  // store rows. The text is what the registry gets, so it must be kept exactly; the handle name
  // matters to C++ code only.
  Boolean(&kUseFerrowSync, "use_ferrow_sync", true, 0, 0, 150);
  // This key and the migration key after it are two flags, both false by default. Nothing here
  // makes one depend on the other, so code that needs both has to check both.
  Boolean(&kEncryptExtensionsValueStore, "encrypt_extensions_value_store",
          false, 0, 0, 150);
  Boolean(&kEncryptExtensionsValueStoreMigration,
          "encrypt_extensions_value_store_migration", false, 0, 0, 150);
  // Defaults to true, as does xn-1983.ff-758 in the next row, but kvxn-1983.ff-1910 after them
  // defaults to false. The prefixes xn and kvxn are different key text, so the shared number does
  // not make them one group.
  Boolean(&kXn1983KeyloggingProtectionEnhancedModeEnabled,
          "xn-1983.keylogging_protection_enhanced_mode.enabled", true, 0, 0,
          150);
  Boolean(&kXn1983Ff758Enabled, "xn-1983.ff-758.enabled", true, 0, 0, 150);
  Boolean(&kKvxn1983Ff1910Enabled, "kvxn-1983.ff-1910.enabled", false, 0, 0,
          150);
  Boolean(&kKv23463Ff1676Enabled, "kv-23463.ff-1676.enabled", false, 0, 0, 150);
  Boolean(&kKvxn7516Ff2090Enabled, "kvxn-7516.ff-2090.enabled", false, 0, 0,
          150);
  Boolean(&kKv30360Ff2508Enabled, "kv-30360.ff-2508.enabled", false, 0, 0, 150);
  Boolean(&kKv23463Ff1866Enabled, "kv-23463.ff-1866.enabled", false, 0, 0, 150);
  Boolean(&kKv23463Ff1843Enabled, "kv-23463.ff-1843.enabled", false, 0, 0, 150);
  Boolean(&kKv23463Ff1902Enabled, "kv-23463.ff-1902.enabled", false, 0, 0, 150);
  Boolean(&kKv23463Ff1957Enabled, "kv-23463.ff-1957.enabled", false, 0, 0, 150);
  Boolean(&kKv29035Ff2017Enabled, "kv-29035.ff-2017.enabled", false, 0, 0, 150);
  Boolean(&kKv29035Ff2048Enabled, "kv-29035.ff-2048.enabled", false, 0, 0, 150);
  Boolean(&kXn2651Ff1404Enabled, "xn-2651.ff-1404.enabled", true, 0, 0, 150);
  Boolean(&kXn2651Ff1533Enabled, "xn-2651.ff-1533.enabled", true, 0, 0, 150);
  Boolean(&kKv5077MemoryProtectWindowsEnabled,
          "kv-5077.memory-protect-windows.enabled", false, 0, 0, 150);
  // The default list is empty. This row has five arguments where the other helpers take six,
  // because List supplies the default itself.
  List(&kXn2976Kv5228ExtensionsData, "xn-2976.kv-5228-extensions.data", 0, 0,
       150);
  // Creates a StringFeatureFlag temporary that is destroyed at the end of the statement, so a
  // lasting effect has to happen within it. It is given the handle's address like the helpers, but
  // two numbers, 22 and 200, where they take three.
  StringFeatureFlag(&kKv6283Kv6311, "kv-6283.kv-6311", "", 22, 200);
  Boolean(&kKv7082Ff492Enabled, "kv-7082.ff-492.enabled", true, 0, 0, 150);
  Boolean(&kXn1416Ff520Enabled, "xn-1416.ff-520.enabled", false, 0, 0, 150);
  Boolean(&kXn3215Ff627Enabled, "xn-3215.ff-627.enabled", true, 0, 0, 150);
  Boolean(&kXn1676Ff637Enabled, "xn-1676.ff-637.enabled", true, 0, 0, 150);
  Boolean(&kKv5077Ff658Enabled, "kv-5077.ff-658.enabled", false, 0, 0, 150);
  Boolean(&kKv1193Ff611Enabled, "kv-1193.ff-611.enabled", true, 0, 0, 150);
  Boolean(&kXn2550Ff715Enabled, "xn-2550.ff-715.enabled", true, 0, 0, 150);
  Boolean(&kKv42687Ff2663Enabled, "kv-42687.ff-2663.enabled", false, 0, 0, 150);
  Boolean(&kKvxn2550Ff1932Enabled, "kvxn-2550.ff-1932.enabled", true, 0, 0,
          150);
  Boolean(&kKvxn2550Ff1933Enabled, "kvxn-2550.ff-1933.enabled", true, 0, 0,
          150);
  Boolean(&kKv34078Ff2238Enabled, "kv-34078.ff-2238.enabled", false, 0, 0, 150);
  // Registers 120 as the default; no unit is stated here, and the definition carries none either.
  Integer(&kKv34078Ff2240Value, "kv-34078.ff-2240.value", 120, 0, 0, 150);
  Boolean(&kKv34078Ff2309Enabled, "kv-34078.ff-2309.enabled", true, 0, 0, 150);
  Boolean(&kKv34078Ff2784Enabled, "kv-34078.ff-2784.enabled", false, 0, 0, 150);
  Dictionary(&kKv9007Ff792Data, "kv-9007.ff-792.data", base::Value::Dict(), 0,
             0, 150);
  Boolean(&kKv1193Ff882Enabled, "kv-1193.ff-882.enabled", false, 0, 0, 150);
  Boolean(&kKv1193Ff945Enabled, "kv-1193.ff-945.enabled", false, 0, 0, 150);
  Boolean(&kXn5057Ff991Enabled, "xn-5057.ff-991.enabled", false, 0, 0, 150);
  Dictionary(&kXn5057Ff995Data, "xn-5057.ff-995.data", base::Value::Dict(), 0,
             0, 150);
  Boolean(&kKv5077Ff979Enabled, "kv-5077.ff-979.enabled", false, 0, 0, 150);
  Boolean(&kKv5077Ff2036Enabled, "kv-5077.ff-2036.enabled", false, 0, 0, 150);
  // One of three rows with 0, 14, 150; the other two are the secure key rows at the top.
  Boolean(&kXn4713Ff908Enabled, "xn-4713.ff-908.enabled", false, 0, 14, 150);
  Dictionary(&kKv12099Ff1039Data, "kv-12099.ff-1039.data", base::Value::Dict(),
             0, 0, 150);
  Boolean(&kKv1193Ff1045Enabled, "kv-1193.ff-1045.enabled", false, 0, 0, 150);
  Boolean(&kKv1193Ff1042Enabled, "kv-1193.ff-1042.enabled", false, 0, 0, 150);
  Boolean(&kKv1193Ff1092Enabled, "kv-1193.ff-1092.enabled", false, 0, 0, 150);
  Boolean(&kXn2183Ff1105Enabled, "xn-2183.ff-1105.enabled", true, 0, 0, 150);
  Boolean(&kKv9119Ff1246Enabled, "kv-9119.ff-1246.enabled", false, 0, 0, 150);
  Boolean(&kKv8143Ff649Enabled, "kv-8143.ff-649.enabled", true, 0, 0, 150);
  Boolean(&kXn5621Ff1264Enabled, "xn-5621.ff-1264.enabled", false, 0, 0, 150);
  // Here 0, 0, 0, 150 is the default 0 followed by the attribute numbers 0, 0 and 150. The leading
  // zero is easily taken for an attribute.
  Integer(&kKv15162Ff1326Value, "kv-15162.ff-1326.value", 0, 0, 0, 150);
  Integer(&kKv15162Ff1340Value, "kv-15162.ff-1340.value", 0, 0, 0, 150);
  Boolean(&kXn3321Ff1587Enabled, "xn-3321.ff-1587.enabled", false, 0, 0, 150);
  Boolean(&kXn2555Ff1338Enabled, "xn-2555.ff-1338.enabled", false, 0, 0, 150);
  Boolean(&kXn5301Ff1400Enabled, "xn-5301.ff-1400.enabled", false, 0, 0, 150);
  Boolean(&kKvxn5962Ff2745Enabled, "kvxn-5962.ff-2745.enabled", false, 0, 0,
          150);
  Boolean(&kKv40430Ff2653Enabled, "kv-40430.ff-2653.enabled", false, 0, 0, 150);
  Boolean(&kKv46841Ff2875Enabled, "kv-46841.ff-2875.enabled", false, 0, 0, 150);
  Boolean(&kXn2555Ff1389Enabled, "xn-2555.ff-1389.enabled", false, 0, 0, 150);
  Boolean(&kKv9475Ff1419Enabled, "kv-9475.ff-1419.enabled", false, 0, 0, 150);
  Boolean(&kKv8144Ff708Enabled, "kv-8144.ff-708.enabled", false, 0, 0, 150);
  Boolean(&kKv8144Ff1444Enabled, "kv-8144.ff-1444.enabled", false, 0, 0, 150);
  Boolean(&kKv21442Ff1546Enabled, "kv-21442.ff-1546.enabled", false, 0, 0, 150);
  Boolean(&kKv20981Ff1702Enabled, "kv-20981.ff-1702.enabled", false, 0, 0, 150);
  Boolean(&kKvxn4310Ff1927Enabled, "kvxn-4310.ff-1927.enabled", false, 0, 0,
          150);
  List(&kKv11365Ff1527Data, "kv-11365.ff-1527.data", 0, 0, 150);
  Boolean(&kXn306Ff1459Enabled, "xn-306.ff-1459.enabled", false, 0, 0, 150);
  Boolean(&kKv41739Ff2912Enabled, "kv-41739.ff-2912.enabled", false, 0, 0, 150);
  Boolean(&kXn2555Ff1489Enabled, "xn-2555.ff-1489.enabled", false, 0, 0, 150);
  Boolean(&kXn6330Ff1642Enabled, "xn-6330.ff-1642.enabled", true, 0, 0, 150);
  Boolean(&kXn6330Ff1643Enabled, "xn-6330.ff-1643.enabled", true, 0, 0, 150);
  Boolean(&kKv8143Ff2117Enabled, "kv-8143.ff-2117.enabled", true, 0, 0, 150);
  Boolean(&kKv8143Ff2118Enabled, "kv-8143.ff-2118.enabled", true, 0, 0, 150);
  Boolean(&kXn2643Ff1619Enabled, "xn-2643.ff-1619.enabled", false, 0, 0, 150);
  Boolean(&kXn3026Ff1557Enabled, "xn-3026.ff-1557.enabled", false, 0, 0, 150);
  Boolean(&kKvxn5131Ff1658Enabled, "kvxn-5131.ff-1658.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn7876Ff2185Enabled, "kvxn-7876.ff-2185.enabled", true, 0, 0,
          150);
  // The four rows look alike but differ in the default: 0, 2, 3 and 3 for ff-1631 to ff-1634. Only
  // the first number after the key is the default, so changing another one alters an attribute
  // instead.
  Integer(&kXn3468Ff1631Value, "xn-3468.ff-1631.value", 0, 0, 0, 150);
  Integer(&kXn3468Ff1632Value, "xn-3468.ff-1632.value", 2, 0, 0, 150);
  Integer(&kXn3468Ff1633Value, "xn-3468.ff-1633.value", 3, 0, 0, 150);
  Integer(&kXn3468Ff1634Value, "xn-3468.ff-1634.value", 3, 0, 0, 150);
  // Two list flags with the same number as the integer rows above but under another prefix:
  // kvxn-3468, not xn-3468.
  List(&kKvxn3468Ff1673Data, "kvxn-3468.ff-1673.data", 0, 0, 150);
  List(&kKvxn3468Ff1674Data, "kvxn-3468.ff-1674.data", 0, 0, 150);
  Boolean(&kKvxn8202Ff2333Enabled, "kvxn-8202.ff-2333.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn8202Ff2385Enabled, "kvxn-8202.ff-2385.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn8202Ff2386Enabled, "kvxn-8202.ff-2386.enabled", false, 0, 0,
          150);
  // Default 20, an integer between boolean rows, three of them above with the same kvxn-8202
  // prefix. A reader must ask for it as a number.
  Integer(&kKvxn8202Ff2491Value, "kvxn-8202.ff-2491.value", 20, 0, 0, 150);
  Boolean(&kKvxn3468Ff1688Enabled, "kvxn-3468.ff-1688.enabled", true, 0, 0,
          150);
  Boolean(&kKvxn3468Ff1816Enabled, "kvxn-3468.ff-1816.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn8202Ff2390Enabled, "kvxn-8202.ff-2390.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn8202Ff2391Enabled, "kvxn-8202.ff-2391.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn8202Ff2402Enabled, "kvxn-8202.ff-2402.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn8202Ff2494Enabled, "kvxn-8202.ff-2494.enabled", false, 0, 0,
          150);
  Boolean(&kKv17682Ff1708Enabled, "kv-17682.ff-1708.enabled", true, 0, 0, 150);
  Boolean(&kKv6164Ff1714Enabled, "kv-6164.ff-1714.enabled", true, 0, 0, 150);
  Boolean(&kKvxn2555Ff1733Enabled, "kvxn-2555.ff-1733.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn6374Ff1756Enabled, "kvxn-6374.ff-1756.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn5636Ff1755Enabled, "kvxn-5636.ff-1755.enabled", false, 0, 0,
          150);
  Boolean(&kKv25353Ff1803Enabled, "kv-25353.ff-1803.enabled", false, 0, 0, 150);
  List(&kKvxn6996Ff1880Data, "kvxn-6996.ff-1880.data", 0, 0, 150);
  Boolean(&kKvxn5271Ff2168Enabled, "kvxn-5271.ff-2168.enabled", false, 0, 0,
          150);
  Boolean(&kKv28050Ff1894Enabled, "kv-28050.ff-1894.enabled", true, 0, 0, 150);
  Boolean(&kKv25354Ff1865Enabled, "kv-25354.ff-1865.enabled", true, 0, 0, 150);
  Boolean(&kKvxn6634Ff1995Enabled, "kvxn-6634.ff-1995.enabled", true, 0, 0,
          150);
  Boolean(&kKv28310Ff1953Enabled, "kv-28310.ff-1953.enabled", false, 0, 0, 150);
  Integer(&kKv28492Ff1973Value, "kv-28492.ff-1973.value", 0, 0, 0, 150);
  Boolean(&kKvxn2555Ff1975Enabled, "kvxn-2555.ff-1975.enabled", false, 0, 0,
          150);
  Boolean(&kKv29959Ff2007Enabled, "kv-29959.ff-2007.enabled", false, 0, 0, 150);
  // Defaults differ within kvxn-3468: ff-1688, ff-2016 and ff-2082 are true, while ff-1816,
  // ff-2080 and ff-2293 are false. Check the row itself and do not infer a default from its
  // neighbours.
  Boolean(&kKvxn3468Ff2016Enabled, "kvxn-3468.ff-2016.enabled", true, 0, 0,
          150);
  Boolean(&kKv12099Ff2068Enabled, "kv-12099.ff-2068.enabled", false, 0, 0, 150);
  Boolean(&kKv1993Ff2093Enabled, "kv-1993.ff-2093.enabled", false, 0, 0, 150);
  Boolean(&kKvxn3468Ff2080Enabled, "kvxn-3468.ff-2080.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn3468Ff2082Enabled, "kvxn-3468.ff-2082.enabled", true, 0, 0,
          150);
  Boolean(&kKv38450Ff2505Enabled, "kv-38450.ff-2505.enabled", false, 0, 0, 150);
  Boolean(&kKv34507Ff2451Enabled, "kv-34507.ff-2451.enabled", true, 0, 0, 150);
  Boolean(&kKv29335Ff2120Enabled, "kv-29335.ff-2120.enabled", false, 0, 0, 150);
  // The only string row here with a further argument, StringFeatureFlag::kAttributeA; the other
  // two leave it out. The default is the text omnibox_only, so code that compares the flag's value
  // with that text has to change together with this row.
  StringFeatureFlag(&kKvxn6824Ff2154Value, "kvxn-6824.ff-2154.value",
                    "omnibox_only", 17, 156, StringFeatureFlag::kAttributeA);
  Integer(&kKv24802Ff2132Value, "kv-24802.ff-2132.value", 0, 0, 0, 150);
  Boolean(&kKv12099Ff2277Enabled, "kv-12099.ff-2277.enabled", false, 0, 0, 150);
  Boolean(&kKv32732Ff2160Enabled, "kv-32732.ff-2160.enabled", false, 0, 0, 150);
  Boolean(&kKvxn7575Ff2188Enabled, "kvxn-7575.ff-2188.enabled", false, 0, 0,
          150);
  Boolean(&kKv32732Ff2167Enabled, "kv-32732.ff-2167.enabled", true, 0, 0, 150);
  Boolean(&kKv34078Ff2690Enabled, "kv-34078.ff-2690.enabled", false, 0, 0, 150);
  Boolean(&kKv46107Ff2857Enabled, "kv-46107.ff-2857.enabled", false, 0, 0, 150);
  Boolean(&kKv33720Ff2258Enabled, "kv-33720.ff-2258.enabled", false, 0, 0, 150);
  Boolean(&kKv34271Ff2230Enabled, "kv-34271.ff-2230.enabled", false, 0, 0, 150);
  Boolean(&kKvxn7126Ff2234Enabled, "kvxn-7126.ff-2234.enabled", false, 0, 0,
          150);
  // Default 300. The boolean kvxn-7126.ff-2234 just above is false by default; the two are
  // registered independently, so the number has its default whether or not the boolean is on.
  Integer(&kKvxn7126Ff2235Value, "kvxn-7126.ff-2235.value", 300, 0, 0, 150);
  Boolean(&kKv28433Ff2697Enabled, "kv-28433.ff-2697.enabled", true, 0, 0, 150);
  Boolean(&kKv32923Ff2209Enabled, "kv-32923.ff-2209.enabled", false, 0, 0, 150);
  Boolean(&kKv32923Ff2214Enabled, "kv-32923.ff-2214.enabled", true, 0, 0, 150);
  Boolean(&kKvxn6466Ff2289Enabled, "kvxn-6466.ff-2289.enabled", false, 0, 0,
          150);
  Boolean(&kKv26395Ff2029Enabled, "kv-26395.ff-2029.enabled", false, 0, 0, 150);
  Boolean(&kKv34333Ff2297Enabled, "kv-34333.ff-2297.enabled", false, 0, 0, 150);
  Boolean(&kKv40047Ff2533Enabled, "kv-40047.ff-2533.enabled", false, 0, 0, 150);
  Boolean(&kKv34333Ff2864Enabled, "kv-34333.ff-2864.enabled", true, 0, 0, 150);
  Boolean(&kKvxn3468Ff2293Enabled, "kvxn-3468.ff-2293.enabled", false, 0, 0,
          150);
  Boolean(&kKv36408Ff2324Enabled, "kv-36408.ff-2324.enabled", false, 0, 0, 150);
  Boolean(&kKvxn6190Ff2407Enabled, "kvxn-6190.ff-2407.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn8409Ff2443Enabled, "kvxn-8409.ff-2443.enabled", false, 0, 0,
          150);
  Boolean(&kKv39086Ff2460Enabled, "kv-39086.ff-2460.enabled", false, 0, 0, 150);
  StringFeatureFlag(&kKvxn4659Ff2500Value, "kvxn-4659.ff-2500.value", "", 25,
                    151);
  Boolean(&kKv5077Ff2472Enabled, "kv-5077.ff-2472.enabled", false, 0, 0, 150);
  Boolean(&kKv6164Ff2485Enabled, "kv-6164.ff-2485.enabled", false, 0, 0, 150);
  Boolean(&kKv5077Ff2517Enabled, "kv-5077.ff-2517.enabled", false, 0, 0, 150);
  Integer(&kKv5077Ff2518Value, "kv-5077.ff-2518.value", 1, 0, 0, 150);
  Boolean(&kKv12099Ff2529Enabled, "kv-12099.ff-2529.enabled", false, 0, 0, 150);
  Boolean(&kKv18426Ff2544Enabled, "kv-18426.ff-2544.enabled", false, 0, 0, 150);
  Boolean(&kKvxn8306Ff2535Enabled, "kvxn-8306.ff-2535.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn8157Ff2538Enabled, "kvxn-8157.ff-2538.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn8157Ff2793Enabled, "kvxn-8157.ff-2793.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn8915Ff2792Enabled, "kvxn-8915.ff-2792.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn8157Ff2657Enabled, "kvxn-8157.ff-2657.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn8157Ff2930Enabled, "kvxn-8157.ff-2930.enabled", false, 0, 0,
          150);
  Boolean(&kKvxn8157Ff3001Enabled, "kvxn-8157.ff-3001.enabled", false, 0, 0,
          150);
  Integer(&kKv25252Ff2568Value, "kv-25252.ff-2568.value", 0, 0, 0, 150);
  Boolean(&kKv42391Ff2654Enabled, "kv-42391.ff-2654.enabled", false, 0, 0, 150);
  Integer(&kKvxn8575Ff2710Value, "kvxn-8575.ff-2710.value", 0, 0, 0, 150);
  Integer(&kKvxn8575Ff2850Value, "kvxn-8575.ff-2850.value", 0, 0, 0, 150);
  Boolean(&kKv42391Ff2644Enabled, "kv-42391.ff-2644.enabled", false, 0, 0, 150);
  // The only row with 0, 22, 160. The numbers are passed on as they stand, so do not even them out
  // to 0, 0, 150.
  Boolean(&kKv42628Ff2660Enabled, "kv-42628.ff-2660.enabled", false, 0, 22,
          160);
  Boolean(&kKv34083Ff2756Enabled, "kv-34083.ff-2756.enabled", false, 0, 0, 150);
  // Default 1 with 0, 25, 153. The boolean kv-16427.ff-2939 further down shares the prefix and the
  // 25 but ends in 155, so the two sets of numbers must be kept apart.
  Integer(&kKv16427Ff2639Value, "kv-16427.ff-2639.value", 1, 0, 25, 153);
  Boolean(&kKv34497Ff2434Enabled, "kv-34497.ff-2434.enabled", false, 0, 0, 150);
  Boolean(&kKvxn6229Ff2526Enabled, "kvxn-6229.ff-2526.enabled", false, 0, 0,
          150);
  Integer(&kKv34082Ff2823Value, "kv-34082.ff-2823.value", 0, 0, 0, 150);
  Boolean(&kKv34082Ff3026Enabled, "kv-34082.ff-3026.enabled", false, 0, 0, 150);
  Boolean(&kKv16427Ff2939Enabled, "kv-16427.ff-2939.enabled", true, 0, 25, 155);
  // A flag added after these needs a null handle above and a row here, using the helper that fits
  // its kind. Without the row its handle stays null and no definition is registered for it.
  Boolean(&kKv48671Ff2981Enabled, "kv-48671.ff-2981.enabled", true, 0, 0, 150);
  Boolean(&kKv48671Ff2982Enabled, "kv-48671.ff-2982.enabled", true, 0, 0, 150);
  Boolean(&kKv48671Ff2997Enabled, "kv-48671.ff-2997.enabled", true, 0, 0, 150);
}

}  // namespace ferrow
