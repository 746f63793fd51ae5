/*
 * Pins the contents and the rules of the shared flag table. kExpectedFlags lists the keys and
 * kinds, and the tests walk it to check presence, defaults and the readers' answers, while
 * separate tests cover chosen attributes, handles, repeated registration and the CHECKs. These
 * tests share one table per process and don't reset it, so they lean on the rule that a registered
 * key can't be replaced. The ff-908 decision can't be undone within a process either, so it is
 * tested in child processes that get their case through command-line switches.
 */
#include "ferrow/common/feature_flags/feature_flags.h"

#include <map>
#include <set>
#include <string>

#include "base/command_line.h"
#include "base/test/check_death.h"
#include "base/test/run_test_in_child.h"
#include "base/test/scoped_log_capture.h"
#include "ferrow/common/feature_flags/feature_flag_definitions.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

// One row of the expected table. Adding, removing or retyping a shared flag means changing its row
// here as well as the totals in the tests below.
struct ExpectedFlag {
  // The literal key, not a handle, so that a wrong key behind a handle can't hide itself.
  const char* key;
  // Also used to ask for the value, so it has to match the registered kind exactly;
  // GetFeatureFlagValue ends the process on a mismatch.
  FeatureFlagKind kind;
};

// Every shared flag in registration order, with its kind.
constexpr ExpectedFlag kExpectedFlags[] = {
    {"kvxn-7638.ff-2971.data", FeatureFlagKind::kDictionary},
    {"secure_key_tpm_provider", FeatureFlagKind::kBoolean},
    {"secure_key_os_provider", FeatureFlagKind::kBoolean},
    {"kv-43022.ff-2881.enabled", FeatureFlagKind::kBoolean},
    {"kv-41739.ff-2863.enabled", FeatureFlagKind::kBoolean},
    {"kv-41739.ff-2651.enabled", FeatureFlagKind::kBoolean},
    {"kv-41739.ff-2810.enabled", FeatureFlagKind::kBoolean},
    {"kv-41739.ff-2932.enabled", FeatureFlagKind::kBoolean},
    {"kv-48345.ff-2954.enabled", FeatureFlagKind::kBoolean},
    {"datadog_logging", FeatureFlagKind::kDictionary},
    {"kv-23043.ff-2620.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-5372.ff-2965.enabled", FeatureFlagKind::kBoolean},
    {"use_ferrow_sync", FeatureFlagKind::kBoolean},
    {"encrypt_extensions_value_store", FeatureFlagKind::kBoolean},
    {"encrypt_extensions_value_store_migration", FeatureFlagKind::kBoolean},
    {"xn-1983.keylogging_protection_enhanced_mode.enabled",
     FeatureFlagKind::kBoolean},
    {"xn-1983.ff-758.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-1983.ff-1910.enabled", FeatureFlagKind::kBoolean},
    {"kv-23463.ff-1676.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-7516.ff-2090.enabled", FeatureFlagKind::kBoolean},
    {"kv-30360.ff-2508.enabled", FeatureFlagKind::kBoolean},
    {"kv-23463.ff-1866.enabled", FeatureFlagKind::kBoolean},
    {"kv-23463.ff-1843.enabled", FeatureFlagKind::kBoolean},
    {"kv-23463.ff-1902.enabled", FeatureFlagKind::kBoolean},
    {"kv-23463.ff-1957.enabled", FeatureFlagKind::kBoolean},
    {"kv-29035.ff-2017.enabled", FeatureFlagKind::kBoolean},
    {"kv-29035.ff-2048.enabled", FeatureFlagKind::kBoolean},
    {"xn-2651.ff-1404.enabled", FeatureFlagKind::kBoolean},
    {"xn-2651.ff-1533.enabled", FeatureFlagKind::kBoolean},
    {"kv-5077.memory-protect-windows.enabled", FeatureFlagKind::kBoolean},
    {"xn-2976.kv-5228-extensions.data", FeatureFlagKind::kList},
    {"kv-6283.kv-6311", FeatureFlagKind::kString},
    {"kv-7082.ff-492.enabled", FeatureFlagKind::kBoolean},
    {"xn-1416.ff-520.enabled", FeatureFlagKind::kBoolean},
    {"xn-3215.ff-627.enabled", FeatureFlagKind::kBoolean},
    {"xn-1676.ff-637.enabled", FeatureFlagKind::kBoolean},
    {"kv-5077.ff-658.enabled", FeatureFlagKind::kBoolean},
    {"kv-1193.ff-611.enabled", FeatureFlagKind::kBoolean},
    {"xn-2550.ff-715.enabled", FeatureFlagKind::kBoolean},
    {"kv-42687.ff-2663.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-2550.ff-1932.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-2550.ff-1933.enabled", FeatureFlagKind::kBoolean},
    {"kv-34078.ff-2238.enabled", FeatureFlagKind::kBoolean},
    {"kv-34078.ff-2240.value", FeatureFlagKind::kInteger},
    {"kv-34078.ff-2309.enabled", FeatureFlagKind::kBoolean},
    {"kv-34078.ff-2784.enabled", FeatureFlagKind::kBoolean},
    {"kv-9007.ff-792.data", FeatureFlagKind::kDictionary},
    {"kv-1193.ff-882.enabled", FeatureFlagKind::kBoolean},
    {"kv-1193.ff-945.enabled", FeatureFlagKind::kBoolean},
    {"xn-5057.ff-991.enabled", FeatureFlagKind::kBoolean},
    {"xn-5057.ff-995.data", FeatureFlagKind::kDictionary},
    {"kv-5077.ff-979.enabled", FeatureFlagKind::kBoolean},
    {"kv-5077.ff-2036.enabled", FeatureFlagKind::kBoolean},
    {"xn-4713.ff-908.enabled", FeatureFlagKind::kBoolean},
    {"kv-12099.ff-1039.data", FeatureFlagKind::kDictionary},
    {"kv-1193.ff-1045.enabled", FeatureFlagKind::kBoolean},
    {"kv-1193.ff-1042.enabled", FeatureFlagKind::kBoolean},
    {"kv-1193.ff-1092.enabled", FeatureFlagKind::kBoolean},
    {"xn-2183.ff-1105.enabled", FeatureFlagKind::kBoolean},
    {"kv-9119.ff-1246.enabled", FeatureFlagKind::kBoolean},
    {"kv-8143.ff-649.enabled", FeatureFlagKind::kBoolean},
    {"xn-5621.ff-1264.enabled", FeatureFlagKind::kBoolean},
    {"kv-15162.ff-1326.value", FeatureFlagKind::kInteger},
    {"kv-15162.ff-1340.value", FeatureFlagKind::kInteger},
    {"xn-3321.ff-1587.enabled", FeatureFlagKind::kBoolean},
    {"xn-2555.ff-1338.enabled", FeatureFlagKind::kBoolean},
    {"xn-5301.ff-1400.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-5962.ff-2745.enabled", FeatureFlagKind::kBoolean},
    {"kv-40430.ff-2653.enabled", FeatureFlagKind::kBoolean},
    {"kv-46841.ff-2875.enabled", FeatureFlagKind::kBoolean},
    {"xn-2555.ff-1389.enabled", FeatureFlagKind::kBoolean},
    {"kv-9475.ff-1419.enabled", FeatureFlagKind::kBoolean},
    {"kv-8144.ff-708.enabled", FeatureFlagKind::kBoolean},
    {"kv-8144.ff-1444.enabled", FeatureFlagKind::kBoolean},
    {"kv-21442.ff-1546.enabled", FeatureFlagKind::kBoolean},
    {"kv-20981.ff-1702.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-4310.ff-1927.enabled", FeatureFlagKind::kBoolean},
    {"kv-11365.ff-1527.data", FeatureFlagKind::kList},
    {"xn-306.ff-1459.enabled", FeatureFlagKind::kBoolean},
    {"kv-41739.ff-2912.enabled", FeatureFlagKind::kBoolean},
    {"xn-2555.ff-1489.enabled", FeatureFlagKind::kBoolean},
    {"xn-6330.ff-1642.enabled", FeatureFlagKind::kBoolean},
    {"xn-6330.ff-1643.enabled", FeatureFlagKind::kBoolean},
    {"kv-8143.ff-2117.enabled", FeatureFlagKind::kBoolean},
    {"kv-8143.ff-2118.enabled", FeatureFlagKind::kBoolean},
    {"xn-2643.ff-1619.enabled", FeatureFlagKind::kBoolean},
    {"xn-3026.ff-1557.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-5131.ff-1658.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-7876.ff-2185.enabled", FeatureFlagKind::kBoolean},
    {"xn-3468.ff-1631.value", FeatureFlagKind::kInteger},
    {"xn-3468.ff-1632.value", FeatureFlagKind::kInteger},
    {"xn-3468.ff-1633.value", FeatureFlagKind::kInteger},
    {"xn-3468.ff-1634.value", FeatureFlagKind::kInteger},
    {"kvxn-3468.ff-1673.data", FeatureFlagKind::kList},
    {"kvxn-3468.ff-1674.data", FeatureFlagKind::kList},
    {"kvxn-8202.ff-2333.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8202.ff-2385.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8202.ff-2386.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8202.ff-2491.value", FeatureFlagKind::kInteger},
    {"kvxn-3468.ff-1688.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-3468.ff-1816.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8202.ff-2390.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8202.ff-2391.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8202.ff-2402.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8202.ff-2494.enabled", FeatureFlagKind::kBoolean},
    {"kv-17682.ff-1708.enabled", FeatureFlagKind::kBoolean},
    {"kv-6164.ff-1714.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-2555.ff-1733.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-6374.ff-1756.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-5636.ff-1755.enabled", FeatureFlagKind::kBoolean},
    {"kv-25353.ff-1803.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-6996.ff-1880.data", FeatureFlagKind::kList},
    {"kvxn-5271.ff-2168.enabled", FeatureFlagKind::kBoolean},
    {"kv-28050.ff-1894.enabled", FeatureFlagKind::kBoolean},
    {"kv-25354.ff-1865.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-6634.ff-1995.enabled", FeatureFlagKind::kBoolean},
    {"kv-28310.ff-1953.enabled", FeatureFlagKind::kBoolean},
    {"kv-28492.ff-1973.value", FeatureFlagKind::kInteger},
    {"kvxn-2555.ff-1975.enabled", FeatureFlagKind::kBoolean},
    {"kv-29959.ff-2007.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-3468.ff-2016.enabled", FeatureFlagKind::kBoolean},
    {"kv-12099.ff-2068.enabled", FeatureFlagKind::kBoolean},
    {"kv-1993.ff-2093.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-3468.ff-2080.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-3468.ff-2082.enabled", FeatureFlagKind::kBoolean},
    {"kv-38450.ff-2505.enabled", FeatureFlagKind::kBoolean},
    {"kv-34507.ff-2451.enabled", FeatureFlagKind::kBoolean},
    {"kv-29335.ff-2120.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-6824.ff-2154.value", FeatureFlagKind::kString},
    {"kv-24802.ff-2132.value", FeatureFlagKind::kInteger},
    {"kv-12099.ff-2277.enabled", FeatureFlagKind::kBoolean},
    {"kv-32732.ff-2160.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-7575.ff-2188.enabled", FeatureFlagKind::kBoolean},
    {"kv-32732.ff-2167.enabled", FeatureFlagKind::kBoolean},
    {"kv-34078.ff-2690.enabled", FeatureFlagKind::kBoolean},
    {"kv-46107.ff-2857.enabled", FeatureFlagKind::kBoolean},
    {"kv-33720.ff-2258.enabled", FeatureFlagKind::kBoolean},
    {"kv-34271.ff-2230.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-7126.ff-2234.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-7126.ff-2235.value", FeatureFlagKind::kInteger},
    {"kv-28433.ff-2697.enabled", FeatureFlagKind::kBoolean},
    {"kv-32923.ff-2209.enabled", FeatureFlagKind::kBoolean},
    {"kv-32923.ff-2214.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-6466.ff-2289.enabled", FeatureFlagKind::kBoolean},
    {"kv-26395.ff-2029.enabled", FeatureFlagKind::kBoolean},
    {"kv-34333.ff-2297.enabled", FeatureFlagKind::kBoolean},
    {"kv-40047.ff-2533.enabled", FeatureFlagKind::kBoolean},
    {"kv-34333.ff-2864.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-3468.ff-2293.enabled", FeatureFlagKind::kBoolean},
    {"kv-36408.ff-2324.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-6190.ff-2407.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8409.ff-2443.enabled", FeatureFlagKind::kBoolean},
    {"kv-39086.ff-2460.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-4659.ff-2500.value", FeatureFlagKind::kString},
    {"kv-5077.ff-2472.enabled", FeatureFlagKind::kBoolean},
    {"kv-6164.ff-2485.enabled", FeatureFlagKind::kBoolean},
    {"kv-5077.ff-2517.enabled", FeatureFlagKind::kBoolean},
    {"kv-5077.ff-2518.value", FeatureFlagKind::kInteger},
    {"kv-12099.ff-2529.enabled", FeatureFlagKind::kBoolean},
    {"kv-18426.ff-2544.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8306.ff-2535.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8157.ff-2538.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8157.ff-2793.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8915.ff-2792.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8157.ff-2657.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8157.ff-2930.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8157.ff-3001.enabled", FeatureFlagKind::kBoolean},
    {"kv-25252.ff-2568.value", FeatureFlagKind::kInteger},
    {"kv-42391.ff-2654.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-8575.ff-2710.value", FeatureFlagKind::kInteger},
    {"kvxn-8575.ff-2850.value", FeatureFlagKind::kInteger},
    {"kv-42391.ff-2644.enabled", FeatureFlagKind::kBoolean},
    {"kv-42628.ff-2660.enabled", FeatureFlagKind::kBoolean},
    {"kv-34083.ff-2756.enabled", FeatureFlagKind::kBoolean},
    {"kv-16427.ff-2639.value", FeatureFlagKind::kInteger},
    {"kv-34497.ff-2434.enabled", FeatureFlagKind::kBoolean},
    {"kvxn-6229.ff-2526.enabled", FeatureFlagKind::kBoolean},
    {"kv-34082.ff-2823.value", FeatureFlagKind::kInteger},
    {"kv-34082.ff-3026.enabled", FeatureFlagKind::kBoolean},
    {"kv-16427.ff-2939.enabled", FeatureFlagKind::kBoolean},
    {"kv-48671.ff-2981.enabled", FeatureFlagKind::kBoolean},
    {"kv-48671.ff-2982.enabled", FeatureFlagKind::kBoolean},
    {"kv-48671.ff-2997.enabled", FeatureFlagKind::kBoolean},
};

// Checks the table in both directions. Each listed key has to be found, and the table has to be as
// large as the list; as the listed keys are distinct, a flag registered without a row here makes
// the second count too high.
TEST(FeatureFlagsTest, TableHoldsEveryDefinitionWithItsKind) {
  // Guards the list itself, so that a row dropped here isn't mistaken for a flag missing from the
  // table.
  EXPECT_EQ(std::size(kExpectedFlags), 183u);
  EXPECT_EQ(FeatureFlagDefinitionCountForTesting(), 183u);
  // operator[] starts a kind at zero, so the tallies need no set-up, and a kind with no rows would
  // compare as 0.
  std::map<FeatureFlagKind, int> kinds;
  for (const ExpectedFlag& flag : kExpectedFlags) {
    const FeatureFlagDefinition* definition =
        FindFeatureFlagDefinitionForTesting(flag.key);
    // Has to be an ASSERT: the lines below dereference the pointer, which is null for an
    // unregistered key.
    ASSERT_TRUE(definition) << flag.key;
    // Compares characters, not pointers, since the registered name and this row's key may be
    // separate literals.
    EXPECT_STREQ(definition->name, flag.key);
    EXPECT_EQ(definition->kind, flag.kind) << flag.key;
    // Attribute A takes just two values; the two StringFeatureFlag constructors, for instance,
    // pass 0 and 1.
    EXPECT_EQ(definition->attribute_a == 0 || definition->attribute_a == 1,
              true)
        << flag.key;
    // Only a ceiling for the whole table. Exact numbers are checked for selected rows in the
    // attribute test.
    EXPECT_LE(definition->attribute_b, 28) << flag.key;
    ++kinds[flag.kind];
  }
  // The five tallies add up to the table size: 153 + 3 + 17 + 5 + 5 = 183. A flag whose kind
  // changes moves two of them while the total stays the same.
  EXPECT_EQ(kinds[FeatureFlagKind::kBoolean], 153);
  EXPECT_EQ(kinds[FeatureFlagKind::kString], 3);
  EXPECT_EQ(kinds[FeatureFlagKind::kInteger], 17);
  EXPECT_EQ(kinds[FeatureFlagKind::kDictionary], 5);
  EXPECT_EQ(kinds[FeatureFlagKind::kList], 5);
}

// Reads each flag through the public getter and compares it with its expected default. Only the
// exceptions are written out: booleans that are true, integers that aren't 0, and the one
// dictionary with content. Strings are listed in full.
TEST(FeatureFlagsTest, DefaultsOfEveryKind) {
  // A boolean not named here is expected to be false, which leaves 153 - 40 = 113 of them. A
  // misspelt key doesn't go unnoticed, because the flag it was meant for would then be expected
  // false and fail.
  const std::set<std::string> true_booleans = {
      "kv-1193.ff-611.enabled",
      "kv-16427.ff-2939.enabled",
      "kv-17682.ff-1708.enabled",
      "kv-23043.ff-2620.enabled",
      "kv-25354.ff-1865.enabled",
      "kv-28050.ff-1894.enabled",
      "kv-28433.ff-2697.enabled",
      "kv-32732.ff-2167.enabled",
      "kv-32923.ff-2214.enabled",
      "kv-34078.ff-2309.enabled",
      "kv-34333.ff-2864.enabled",
      "kv-34507.ff-2451.enabled",
      "kv-48671.ff-2981.enabled",
      "kv-48671.ff-2982.enabled",
      "kv-48671.ff-2997.enabled",
      "kv-6164.ff-1714.enabled",
      "kv-7082.ff-492.enabled",
      "kv-8143.ff-2117.enabled",
      "kv-8143.ff-2118.enabled",
      "kv-8143.ff-649.enabled",
      "kvxn-2550.ff-1932.enabled",
      "kvxn-2550.ff-1933.enabled",
      "kvxn-3468.ff-1688.enabled",
      "kvxn-3468.ff-2016.enabled",
      "kvxn-3468.ff-2082.enabled",
      "kvxn-6634.ff-1995.enabled",
      "kvxn-7876.ff-2185.enabled",
      "secure_key_os_provider",
      "secure_key_tpm_provider",
      "use_ferrow_sync",
      "xn-1676.ff-637.enabled",
      "xn-1983.ff-758.enabled",
      "xn-1983.keylogging_protection_enhanced_mode.enabled",
      "xn-2183.ff-1105.enabled",
      "xn-2550.ff-715.enabled",
      "xn-2651.ff-1404.enabled",
      "xn-2651.ff-1533.enabled",
      "xn-3215.ff-627.enabled",
      "xn-6330.ff-1642.enabled",
      "xn-6330.ff-1643.enabled",
  };
  // A set swallows duplicates, so this count also shows that no key was entered twice.
  EXPECT_EQ(true_booleans.size(), 40u);
  // Names 8 of the 17 integer flags; the other 9 are expected to be 0.
  const std::map<std::string, int> integers = {
      {"kv-34078.ff-2240.value", 120}, {"xn-3468.ff-1632.value", 2},
      {"xn-3468.ff-1633.value", 3},    {"xn-3468.ff-1634.value", 3},
      {"kvxn-8202.ff-2491.value", 20}, {"kvxn-7126.ff-2235.value", 300},
      {"kv-5077.ff-2518.value", 1},    {"kv-16427.ff-2639.value", 1},
  };
  // Unlike the integers, strings have no fallback, so an empty default is written out too and a
  // new string flag needs an entry.
  const std::map<std::string, std::string> strings = {
      {"kv-6283.kv-6311", ""},
      {"kvxn-4659.ff-2500.value", ""},
      {"kvxn-6824.ff-2154.value", "omnibox_only"},
  };
  // The list drives the loop, so a flag that has no row in it isn't checked here; the size
  // comparison in the test above catches that case.
  for (const ExpectedFlag& flag : kExpectedFlags) {
    // An unregistered key or a wrong kind fails a CHECK in this call and ends the test process
    // instead of failing one expectation.
    const base::Value value = GetFeatureFlagValue(flag.key, flag.kind);
    switch (flag.kind) {
      case FeatureFlagKind::kBoolean:
        // count() on a set gives 0 or 1, so the comparison turns membership into the expected
        // boolean.
        EXPECT_EQ(value.GetBool(), true_booleans.count(flag.key) == 1)
            << flag.key;
        // The short form has to agree with the general getter, which it calls with kBoolean.
        EXPECT_EQ(IsFeatureFlagEnabled(flag.key), value.GetBool());
        break;
      // The braces give the iterator a scope of its own; without them the later case labels would
      // jump past its initialisation, which C++ rejects.
      case FeatureFlagKind::kInteger: {
        const auto it = integers.find(flag.key);
        // For example, kv-34078.ff-2240.value is found and expects 120, while
        // kv-15162.ff-1326.value isn't in the map and expects 0.
        EXPECT_EQ(value.GetInt(), it == integers.end() ? 0 : it->second)
            << flag.key;
        break;
      }
      case FeatureFlagKind::kString:
        // Stops before at(), which throws for a key that isn't in the map.
        ASSERT_EQ(strings.count(flag.key), 1u) << flag.key;
        EXPECT_EQ(value.GetString(), strings.at(flag.key));
        break;
      case FeatureFlagKind::kDictionary:
        // Converted to std::string because == between the two C strings would compare addresses.
        if (std::string(flag.key) == "datadog_logging") {
          // The whole dictionary is compared, so an extra key fails as well as a missing or
          // changed one.
          EXPECT_EQ(
              value.GetDict(),
              base::Value::Dict().Set("enabled", true).Set("minimum_level", 0));
        } else {
          EXPECT_TRUE(value.GetDict().empty()) << flag.key;
        }
        break;
      case FeatureFlagKind::kList:
        EXPECT_TRUE(value.GetList().empty()) << flag.key;
        break;
    }
  }
}

// Checks exact attribute numbers for a sample of flags. A change to the attributes of a flag
// outside the sample is caught only if it breaks the wider limits in the first test.
TEST(FeatureFlagsTest, AttributesOfTheRowsTheTableNames) {
  // A local type, with the three numbers in the order in which the FeatureFlagDefinition
  // constructor takes them.
  struct Row {
    const char* key;
    // Compared below with attribute_a, attribute_b and attribute_c. Of the rows here, only
    // kvxn-6824.ff-2154.value has 1 as the first number; the other string flags in the sample,
    // kv-6283.kv-6311 and kvxn-4659.ff-2500.value, have 0.
    int a, b, c;
  } kRows[] = {
      {"kvxn-7638.ff-2971.data", 0, 25, 200},
      {"secure_key_tpm_provider", 0, 14, 150},
      {"secure_key_os_provider", 0, 14, 150},
      {"datadog_logging", 0, 25, 200},
      {"kv-6283.kv-6311", 0, 22, 200},
      {"xn-4713.ff-908.enabled", 0, 14, 150},
      {"kvxn-6824.ff-2154.value", 1, 17, 156},
      {"kvxn-4659.ff-2500.value", 0, 25, 151},
      {"kv-42628.ff-2660.enabled", 0, 22, 160},
      {"kv-16427.ff-2939.enabled", 0, 25, 155},
      {"kv-16427.ff-2639.value", 0, 25, 153},
  };
  for (const Row& row : kRows) {
    const FeatureFlagDefinition* definition =
        FindFeatureFlagDefinitionForTesting(row.key);
    // Ends the test at the first missing key, before the null pointer would be read.
    ASSERT_TRUE(definition) << row.key;
    EXPECT_EQ(definition->attribute_a, row.a) << row.key;
    EXPECT_EQ(definition->attribute_b, row.b) << row.key;
    EXPECT_EQ(definition->attribute_c, row.c) << row.key;
  }
}

// Goes through the handle variables where the tests above use literal keys, so it shows that
// registration filled the handles as well as the table.
TEST(FeatureFlagsTest, HandlesNameTheirKeysAndTheUpdatersReadersSeeDefaults) {
  // A handle left null fails here as an ordinary expectation. The reads further down would end the
  // process instead.
  EXPECT_STREQ(kKv16427Ff2939Enabled, "kv-16427.ff-2939.enabled");
  EXPECT_STREQ(kKv42628Ff2660Enabled, "kv-42628.ff-2660.enabled");
  EXPECT_STREQ(kXn4713Ff908Enabled, "xn-4713.ff-908.enabled");
  EXPECT_STREQ(kKvxn6824Ff2154Value, "kvxn-6824.ff-2154.value");
  // The three booleans cover both outcomes: the first is in the list of true defaults, the other
  // two aren't.
  EXPECT_TRUE(IsFeatureFlagEnabled(kKv16427Ff2939Enabled));
  EXPECT_FALSE(IsFeatureFlagEnabled(kKv42628Ff2660Enabled));
  EXPECT_FALSE(IsFeatureFlagEnabled(kXn4713Ff908Enabled));
  // The handle converts to a string_view, so it has to be non-null by now; the null check in
  // IsFeatureFlagEnabled doesn't cover this path.
  EXPECT_EQ(GetFeatureFlagValue(kKv34078Ff2240Value, FeatureFlagKind::kInteger)
                .GetInt(),
            120);
  // Keeps the assumption behind this file explicit: with a provider, values could differ from the
  // defaults, and the ff-908 decision could consult its flag.
  EXPECT_FALSE(HasFeatureFlagProvider());
}

// Registers a key again with different contents, then runs the whole registration again, and
// expects neither to leave a trace. Since the table is shared with the other tests, a replacement
// would also upset those that run later.
TEST(FeatureFlagsTest, ARegisteredKeyKeepsItsFirstDefinition) {
  // Differs from the registered definition in its default and in all three attributes: false
  // against true, and 1, 1, 1 against 0, 25, 155. Whichever part were overwritten would no longer
  // match.
  RegisterFeatureFlagDefinition(FeatureFlagDefinition(
      "kv-16427.ff-2939.enabled", FeatureFlagKind::kBoolean, base::Value(false),
      1, 1, 1));
  // Each key already exists at this point, so the second pass inserts nothing and the count stays
  // at 183.
  RegisterFeatureFlagDefinitions();
  EXPECT_EQ(FeatureFlagDefinitionCountForTesting(), 183u);
  // Would be false if the later definition had won.
  EXPECT_TRUE(IsFeatureFlagEnabled(kKv16427Ff2939Enabled));
  // The default and the attributes live in the same entry, and this shows that the attributes were
  // kept too.
  EXPECT_EQ(
      FindFeatureFlagDefinitionForTesting(kKv16427Ff2939Enabled)->attribute_c,
      155);
}

// Covers three separate CHECKs, one for each way of misusing the readers.
TEST(FeatureFlagsDeathTest, WrongKindUnknownKeyAndMissingKeyEndTheProcess) {
  // The key exists but belongs to an integer flag, so the lookup succeeds and the kind comparison
  // fails.
  EXPECT_CHECK_DEATH(IsFeatureFlagEnabled(kKv34078Ff2240Value));
  // The table is already filled, so this gets past the check for an empty registry and fails on
  // the missing key.
  EXPECT_CHECK_DEATH(
      GetFeatureFlagValue("kv-0.ff-0.enabled", FeatureFlagKind::kBoolean));
  // Fails the null check at the top of IsFeatureFlagEnabled, before a std::string would be built
  // from the null pointer.
  EXPECT_CHECK_DEATH(IsFeatureFlagEnabled(nullptr));
}

// The decision is made once per process, so each case runs in a child.
TEST(FeatureFlagsChildTest, DISABLED_Ff908Decision) {
  // The switches come from the process's own command line, not from these arguments; on Windows
  // Init ignores both. It has to run before HasSwitch and before the first decision.
  base::CommandLine::Init(0, nullptr);
  // The parent states the expected answer in a switch of its own, so this test doesn't derive it
  // from the switch it is testing.
  const bool expected =
      base::CommandLine::Current()->HasSwitch("expect-ff-908");
  // Has to exist before the first IsFf908Enabled call, because that is when the line is logged.
  base::test::ScopedLogCapture log;
  // The first call computes and logs the decision; the second returns the stored value before
  // reaching the log statement.
  EXPECT_EQ(IsFf908Enabled(), expected);
  EXPECT_EQ(IsFf908Enabled(), expected);
  int decisions = 0;
  for (const auto& [severity, text] : log.lines) {
    // rfind with position 0 matches only at the start of the text, which makes it a prefix test.
    // Unrelated log lines are skipped and don't affect the count.
    if (text.rfind("ff-908 decision: ", 0) == 0) {
      ++decisions;
      // Verbose messages carry their level negated as severity, so level 1 arrives as -1.
      EXPECT_EQ(severity, -1);
      // The first number is the decision and the one in brackets tells whether the switch was
      // present. They agree in both cases because no provider can turn the decision on by itself.
      EXPECT_EQ(text,
                expected ? "ff-908 decision: 1 (1)" : "ff-908 decision: 0 (0)");
    }
  }
  // One line for two calls shows that the second one didn't decide again. It also fails if nothing
  // was captured, when the checks inside the loop would have been skipped.
  EXPECT_EQ(decisions, 1);
  // Comes after the last expectation, so that the outcome the parent compares with
  // kChildTestPassed takes in all of them.
  base::test::ExitFromChildTest();
}

// Runs the child test once for each outcome. The DISABLED_ prefix keeps gtest from running that
// test in an ordinary pass, where it would fix the decision for the whole process, so it is
// started by name here.
TEST(FeatureFlagsTest, Ff908FollowsTheSwitchAloneAndIsLoggedOnce) {
  // Without switches the child expects false and the log text "ff-908 decision: 0 (0)".
  EXPECT_EQ(base::test::RunTestInChild(
                L"FeatureFlagsChildTest.DISABLED_Ff908Decision"),
            base::test::kChildTestPassed);
  // Both switches are needed: the first turns the decision on, the second tells the child to
  // expect it. With only the first, the child would expect false and fail.
  EXPECT_EQ(base::test::RunTestInChild(
                L"FeatureFlagsChildTest.DISABLED_Ff908Decision",
                L"--enable-ff-908 --expect-ff-908"),
            base::test::kChildTestPassed);
}

}  // namespace
}  // namespace ferrow
