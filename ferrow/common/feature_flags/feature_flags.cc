/*
 * Stores flag definitions in a process-wide map and answers lookups from their defaults.
 * RegisterFeatureFlagDefinition, which the StringFeatureFlag constructors also go through, creates
 * the map on its first call; GetFeatureFlagValue checks key and kind against it, and
 * IsFeatureFlagEnabled is its boolean front. Registration has to be finished before other threads
 * read, because the map has no lock. IsFf908Enabled settles one answer for the process and keeps
 * it in two atomics.
 */
#include "ferrow/common/feature_flags/feature_flags.h"

#include <atomic>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/check.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "base/notreached.h"
#include "ferrow/common/feature_flags/feature_flag_definitions.h"

namespace ferrow {
namespace {

using DefinitionTable = std::unordered_map<std::string, FeatureFlagDefinition>;

// Filled on the start-up thread before main, read-only afterwards; never
// destroyed, so readers in late static destructors stay safe.
DefinitionTable* g_definitions = nullptr;

// The ff-908 decision. Threads racing on the first call compute the same
// answer, so no lock is needed.
std::atomic<bool> g_ff908_made{false};
// Meaningful only once g_ff908_made reads true.
std::atomic<bool> g_ff908_value{false};

base::Value::Type ValueTypeOf(FeatureFlagKind kind) {
  switch (kind) {
    case FeatureFlagKind::kBoolean:
      return base::Value::Type::kBoolean;
    case FeatureFlagKind::kString:
      return base::Value::Type::kString;
    case FeatureFlagKind::kInteger:
      return base::Value::Type::kInteger;
    case FeatureFlagKind::kDictionary:
      return base::Value::Type::kDictionary;
    case FeatureFlagKind::kList:
      return base::Value::Type::kList;
  }
  // The cases cover each enumerator, so only a number cast to the enum from outside its range gets
  // here.
  NOTREACHED();
}

}  // namespace

FeatureFlagDefinition::FeatureFlagDefinition(const char* name,
                                             FeatureFlagKind kind,
                                             base::Value default_value,
                                             int32_t attribute_a,
                                             int32_t attribute_b,
                                             int32_t attribute_c)
    : name(name),
      kind(kind),
      default_value(std::move(default_value)),
      attribute_a(attribute_a),
      attribute_b(attribute_b),
      attribute_c(attribute_c) {
  CHECK(name);
  // Reads the member through this->, because the parameter of the same name has already been moved
  // from. A kBoolean definition with an integer default stops here, not at its first read.
  CHECK(this->default_value.type() == ValueTypeOf(kind));
}

// The default is cloned explicitly because base::Value has no implicit copy; the name pointer is
// shared by both objects.
FeatureFlagDefinition::FeatureFlagDefinition(const FeatureFlagDefinition& other)
    : name(other.name),
      kind(other.kind),
      default_value(other.default_value.Clone()),
      attribute_a(other.attribute_a),
      attribute_b(other.attribute_b),
      attribute_c(other.attribute_c) {}

FeatureFlagDefinition::~FeatureFlagDefinition() = default;

void RegisterFeatureFlagDefinition(const FeatureFlagDefinition& definition) {
  // The pointer is null before any constructor runs, so static objects in different source files
  // can register in any order.
  if (!g_definitions) {
    g_definitions = new DefinitionTable();
    g_definitions->max_load_factor(1.0f);
  }
  // emplace leaves an existing entry alone, so a repeated key is dropped silently, together with
  // its default and attributes.
  g_definitions->emplace(definition.name, definition);
}

base::Value GetFeatureFlagValue(std::string_view key,
                                FeatureFlagKind kind,
                                const void* /*context*/) {
  // No override table and no value provider exist in this program, so the
  // registered default is the answer.
  CHECK(g_definitions) << "no feature flag is registered";
  // The map is keyed by std::string and has no lookup by string_view, hence the temporary.
  const auto it = g_definitions->find(std::string(key));
  CHECK(it != g_definitions->end()) << "unregistered feature flag " << key;
  CHECK(it->second.kind == kind) << "feature flag " << key << " is of kind "
                                 << static_cast<int>(it->second.kind)
                                 << ", asked as " << static_cast<int>(kind);
  // A clone lets the caller keep or change the value without touching the table.
  return it->second.default_value.Clone();
}

bool IsFeatureFlagEnabled(const char* key, const void* context) {
  CHECK(key) << "feature flag handle read before its registration";
  return GetFeatureFlagValue(std::string(key), FeatureFlagKind::kBoolean,
                             context)
      .GetBool();
}

bool HasFeatureFlagProvider() {
  return false;
}

bool IsFf908Enabled() {
  // Pairs with the release store below: a thread that sees true here also sees the value stored
  // before it, so the relaxed load is enough.
  if (g_ff908_made.load(std::memory_order_acquire)) {
    return g_ff908_value.load(std::memory_order_relaxed);
  }
  // Without a command line the switch counts as absent, and that answer is then kept like any
  // other.
  const bool switch_present =
      base::CommandLine::HasCurrent() &&
      base::CommandLine::Current()->HasSwitch("enable-ff-908");
  bool decision = switch_present;
  // While there is no provider the flag's own default is not asked, so the decision equals the
  // switch.
  if (!decision && HasFeatureFlagProvider()) {
    decision = IsFeatureFlagEnabled(kXn4713Ff908Enabled);
  }
  g_ff908_value.store(decision, std::memory_order_relaxed);
  FERROW_VLOG(1) << "ff-908 decision: " << decision << " (" << switch_present
                 << ")";
  // Has to stay after the value store; the other way round, a reader could take the initial false
  // for the decision.
  g_ff908_made.store(true, std::memory_order_release);
  return decision;
}

// Registers attribute A as 0. The handle is set even if the key was registered before and the new
// definition is dropped.
StringFeatureFlag::StringFeatureFlag(const char** handle,
                                     const char* key,
                                     const char* default_value,
                                     int32_t attribute_b,
                                     int32_t attribute_c) {
  *handle = key;
  RegisterFeatureFlagDefinition(FeatureFlagDefinition(
      key, FeatureFlagKind::kString, base::Value(default_value), 0, attribute_b,
      attribute_c));
}

// The unnamed tag parameter only selects this overload, which registers attribute A as 1.
StringFeatureFlag::StringFeatureFlag(const char** handle,
                                     const char* key,
                                     const char* default_value,
                                     int32_t attribute_b,
                                     int32_t attribute_c,
                                     AttributeA) {
  *handle = key;
  RegisterFeatureFlagDefinition(FeatureFlagDefinition(
      key, FeatureFlagKind::kString, base::Value(default_value), 1, attribute_b,
      attribute_c));
}

// Points at the table's own entry, which stays valid as the map grows: unordered_map doesn't move
// its elements on a rehash, and no entry is erased.
const FeatureFlagDefinition* FindFeatureFlagDefinitionForTesting(
    std::string_view key) {
  if (!g_definitions) {
    return nullptr;
  }
  const auto it = g_definitions->find(std::string(key));
  return it == g_definitions->end() ? nullptr : &it->second;
}

size_t FeatureFlagDefinitionCountForTesting() {
  return g_definitions ? g_definitions->size() : 0;
}

}  // namespace ferrow
