// The feature-flag table that the maker's programs share: every flag's key,
// value kind, default and three attribute numbers, registered once before
// main and read-only afterwards. The updater installs no source of remote
// values for it, so every shared flag reads as its registered default; the
// flags the updater pulls for itself live in its preferences instead.
#ifndef FERROW_COMMON_FEATURE_FLAGS_FEATURE_FLAGS_H_
#define FERROW_COMMON_FEATURE_FLAGS_FEATURE_FLAGS_H_

#include <stdint.h>

#include <string_view>

#include "base/values.h"

namespace ferrow {

enum class FeatureFlagKind : int32_t {
  kBoolean = 0,
  kString = 1,
  kInteger = 2,
  kDictionary = 3,
  kList = 4,
};

struct FeatureFlagDefinition {
  FeatureFlagDefinition(const char* name,
                        FeatureFlagKind kind,
                        base::Value default_value,
                        int32_t attribute_a,
                        int32_t attribute_b,
                        int32_t attribute_c);
  FeatureFlagDefinition(const FeatureFlagDefinition& other);
  FeatureFlagDefinition& operator=(const FeatureFlagDefinition&) = delete;
  ~FeatureFlagDefinition();

  // Lives for the whole process.
  const char* name;
  FeatureFlagKind kind;
  // Of the kind's type.
  base::Value default_value;
  // Handed unchanged to a value provider; nothing in the updater reads them.
  int32_t attribute_a;
  int32_t attribute_b;
  int32_t attribute_c;
};

// Keeps the first definition of a key.
void RegisterFeatureFlagDefinition(const FeatureFlagDefinition& definition);

// The flag's value. An unregistered key or a kind other than the registered
// one is a programming error and ends the process. `context` is handed to a
// value provider; the updater passes none.
base::Value GetFeatureFlagValue(std::string_view key,
                                FeatureFlagKind kind,
                                const void* context = nullptr);

// A boolean flag; a null key (a handle not yet registered) ends the process.
bool IsFeatureFlagEnabled(const char* key, const void* context = nullptr);

// The updater never installs a value provider: always false here.
bool HasFeatureFlagProvider();

// Whether the IPC channels encipher their frames: the switch
// "enable-ff-908", else the flag when a provider could answer it. Made on
// first use and fixed for the process.
bool IsFf908Enabled();

// The handle object of a string flag: registers the definition and sets the
// handle's key. The two forms differ only in attribute A.
class StringFeatureFlag {
 public:
  enum AttributeA { kAttributeA };

  StringFeatureFlag(const char** handle,
                    const char* key,
                    const char* default_value,
                    int32_t attribute_b,
                    int32_t attribute_c);
  StringFeatureFlag(const char** handle,
                    const char* key,
                    const char* default_value,
                    int32_t attribute_b,
                    int32_t attribute_c,
                    AttributeA);
};

// The registered definition of `key`, or null.
const FeatureFlagDefinition* FindFeatureFlagDefinitionForTesting(
    std::string_view key);
size_t FeatureFlagDefinitionCountForTesting();

}  // namespace ferrow

#endif  // FERROW_COMMON_FEATURE_FLAGS_FEATURE_FLAGS_H_
