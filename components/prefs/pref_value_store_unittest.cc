/*
 * These tests drive the value store through fake stores whose values and loading state they set by
 * hand, and read the outcome from a notifier that only records. The fixture keeps its own
 * references to the stores, so a test can change or finish a store after handing it over. Stores
 * are swapped in the fixture before MakeValueStore() is called, because later assignments to the
 * array do not reach the value store. The last test covers the store of defaults alone.
 */
#include "components/prefs/pref_value_store.h"

#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "components/prefs/default_value_store.h"
#include "components/prefs/pref_notifier_impl.h"
#include "components/prefs/test/pref_test_util.h"
#include "gtest/gtest.h"

namespace prefs {
namespace {

using test::TestPrefStore;

// Records what the value store announces instead of passing it on.
class RecordingNotifier : public PrefNotifierImpl {
 public:
  void NotifyPrefChanged(std::string_view path) override {
    changed.emplace_back(path);
  }
  void NotifyStoresLoaded(bool succeeded) override {
    loaded.push_back(succeeded);
  }

  std::vector<std::string> changed;
  std::vector<bool> loaded;
};

class PrefValueStoreTest : public testing::Test {
 protected:
  PrefValueStoreTest() {
    for (auto& store : stores_) {
      store = base::MakeSharedRef<TestPrefStore>();
    }
  }

  // The references are copied, not moved: the value store and the test share the same store
  // objects. The notifier belongs to the fixture and so outlives the value store a test holds in a
  // local variable.
  std::unique_ptr<PrefValueStore> MakeValueStore() {
    PrefValueStore::OptionalLayers layers;
    for (int i = 0; i < PrefValueStore::kDefaultLayer; ++i) {
      layers[i] = stores_[i];
    }
    return std::make_unique<PrefValueStore>(std::move(layers), defaults_,
                                            &notifier_);
  }

  RecordingNotifier notifier_;
  base::SharedRef<TestPrefStore> stores_[PrefValueStore::kDefaultLayer];
  base::SharedRef<DefaultValueStore> defaults_ =
      base::MakeSharedRef<DefaultValueStore>();
};

// Six values of one type, one per layer that may hold it.
struct TypeCase {
  const char* name;
  base::Value::Type type;
  // Makes the value for a layer from its number, so that an expected value can be rebuilt instead
  // of remembered.
  base::Value (*make)(int layer);
};

TEST_F(PrefValueStoreTest, TheHighestLayerWithTheTypeWinsForEachType) {
  // Neighbouring layers differ in each type. Booleans can only alternate: layers 0, 2, 4 and 6
  // hold true, and 1, 3 and 5 false, so taking layer 4 where layer 3 should win still shows.
  const TypeCase kTypes[] = {
      {"boolean", base::Value::Type::kBoolean,
       [](int layer) { return base::Value(layer % 2 == 0); }},
      {"integer", base::Value::Type::kInteger,
       [](int layer) { return base::Value(layer); }},
      {"double", base::Value::Type::kDouble,
       [](int layer) { return base::Value(layer + 0.5); }},
      {"string", base::Value::Type::kString,
       [](int layer) { return base::Value(std::to_string(layer)); }},
      {"dictionary", base::Value::Type::kDictionary,
       [](int layer) {
         return base::Value(base::Value::Dict().Set("layer", layer));
       }},
      {"list", base::Value::Type::kList,
       [](int layer) {
         base::Value::List list;
         list.Append(layer);
         return base::Value(std::move(list));
       }},
  };
  for (const TypeCase& type : kTypes) {
    // With top at 2, layers 2 to 6 hold the path, layers 0 and 1 do not, and the value made for 2
    // must come back. With top at 6 the inner loop does not run and just the default is left.
    for (int top = 0; top < PrefValueStore::kLayerCount; ++top) {
      SCOPED_TRACE(testing::Message() << type.name << " from layer " << top);
      // Each round needs fresh stores. After the round for layer 0 every layer holds "p", and with
      // the same stores layer 0 would win the later rounds too.
      for (auto& store : stores_) {
        store = base::MakeSharedRef<TestPrefStore>();
      }
      defaults_ = base::MakeSharedRef<DefaultValueStore>();
      // The wanted path is set in the top layer and every layer below it.
      defaults_->SetDefault("p", type.make(PrefValueStore::kDefaultLayer));
      for (int layer = top; layer < PrefValueStore::kDefaultLayer; ++layer) {
        stores_[layer]->Set("p", type.make(layer));
      }
      std::unique_ptr<PrefValueStore> value_store = MakeValueStore();
      const base::Value* value = nullptr;
      ASSERT_TRUE(value_store->GetTypedValue("p", type.type, &value));
      EXPECT_EQ(type.make(top), *value);
      // True in the last round alone, where top is 6; in the six before it an upper layer holds
      // the path.
      EXPECT_EQ(top == PrefValueStore::kDefaultLayer,
                value_store->HasOnlyDefault("p"));
    }
  }
}

TEST_F(PrefValueStoreTest, AValueOfAnotherTypeIsLoggedAndPassedOver) {
  defaults_->SetDefault("count", base::Value(7));
  // The user layer is asked before the defaults, so the search meets the string first, warns, and
  // goes on to the 7 in layer 6.
  stores_[PrefValueStore::kUserLayer]->Set("count", base::Value("seven"));
  std::unique_ptr<PrefValueStore> value_store = MakeValueStore();
  // The second lookup must warn again, since nothing remembers that the mismatch was already
  // logged. Each round has its own capture, so one line is expected both times.
  for (int lookup = 0; lookup < 2; ++lookup) {
    base::test::ScopedLogCapture log;
    const base::Value* value = nullptr;
    ASSERT_TRUE(value_store->GetTypedValue("count", base::Value::Type::kInteger,
                                           &value));
    EXPECT_EQ(7, value->GetInt());
    ASSERT_EQ(1u, log.lines.size());
    EXPECT_EQ(logging::LOGGING_WARNING, log.lines[0].first);
    EXPECT_NE(std::string::npos,
              log.lines[0].second.find("Expected type for count is integer "
                                       "but got string in store 4"))
        << log.lines[0].second;
  }
  // Any type counts as a value above the defaults.
  EXPECT_FALSE(value_store->HasOnlyDefault("count"));
}

TEST_F(PrefValueStoreTest, NoLayerWithTheTypeGivesNothing) {
  stores_[2]->Set("x", base::Value(true));
  std::unique_ptr<PrefValueStore> value_store = MakeValueStore();
  base::test::ScopedLogCapture log;
  // The pointer starts out non-null, so finding null afterwards proves that the failed lookup
  // wrote it.
  const base::Value sentinel;
  const base::Value* value = &sentinel;
  EXPECT_FALSE(
      value_store->GetTypedValue("x", base::Value::Type::kString, &value));
  EXPECT_EQ(nullptr, value);
  EXPECT_FALSE(
      value_store->GetTypedValue("absent", base::Value::Type::kString, &value));
  // Not registered: the defaults do not hold it.
  EXPECT_FALSE(value_store->HasOnlyDefault("absent"));
}

TEST_F(PrefValueStoreTest, EveryChangeOfEveryLayerIsTold) {
  // Made before the values are set, because the stores have no observer to tell until then.
  std::unique_ptr<PrefValueStore> value_store = MakeValueStore();
  stores_[0]->Set("a", base::Value(1));
  // Masked by layer 0, and told all the same.
  stores_[4]->Set("a", base::Value(2));
  stores_[5]->Set("b", base::Value(3));
  EXPECT_EQ((std::vector<std::string>{"a", "a", "b"}), notifier_.changed);
}

// Two stores start unfinished. When layer 1 finishes, the check of all slots stops at layer 4 and
// nothing is told; when layer 4 finishes, the check gets through and success is told one time.
TEST_F(PrefValueStoreTest, LoadingIsToldOnceTheLastStoreHasLoaded) {
  stores_[1] = base::MakeSharedRef<TestPrefStore>(/*initialized=*/false);
  stores_[4] = base::MakeSharedRef<TestPrefStore>(/*initialized=*/false);
  std::unique_ptr<PrefValueStore> value_store = MakeValueStore();
  EXPECT_TRUE(notifier_.loaded.empty());
  stores_[1]->FinishLoading(true);
  EXPECT_TRUE(notifier_.loaded.empty());
  stores_[4]->FinishLoading(true);
  EXPECT_EQ(std::vector<bool>{true}, notifier_.loaded);
}

// The fixture's stores count as loaded from the start, so no FinishLoading() call is needed for
// the announcement.
TEST_F(PrefValueStoreTest, AllLoadedStoresAreToldFromTheConstructor) {
  std::unique_ptr<PrefValueStore> value_store = MakeValueStore();
  EXPECT_EQ(std::vector<bool>{true}, notifier_.loaded);
}

TEST_F(PrefValueStoreTest, AFailedLoadIsToldOnceAndEndsTheAnnouncements) {
  stores_[1] = base::MakeSharedRef<TestPrefStore>(/*initialized=*/false);
  stores_[4] = base::MakeSharedRef<TestPrefStore>(/*initialized=*/false);
  std::unique_ptr<PrefValueStore> value_store = MakeValueStore();
  // This failure is the one announcement. The success and the failure of layer 4 after it, and the
  // direct call of CheckAllLoaded(), each return at the remembered failure.
  stores_[1]->FinishLoading(false);
  stores_[4]->FinishLoading(true);
  stores_[4]->FinishLoading(false);
  value_store->CheckAllLoaded();
  EXPECT_EQ(std::vector<bool>{false}, notifier_.loaded);
}

TEST_F(PrefValueStoreTest, AReplacedLayerMasksBelowAndTheOldStoreIsNotHeard) {
  // Set before the value store exists and in a layer below 3, so it can show through once layer 3
  // is empty.
  stores_[4]->Set("p", base::Value("user"));
  std::unique_ptr<PrefValueStore> value_store = MakeValueStore();
  auto replacement = base::MakeSharedRef<TestPrefStore>();
  replacement->Set("p", base::Value("layer 3"));
  // The fixture's array still names the old store after the swap, since ReplaceLayer() changes
  // just the value store's slot.
  base::SharedRef<TestPrefStore> old_store = stores_[3];
  value_store->ReplaceLayer(3, replacement);
  // Both sides of the swap are checked: the slot has left the old store and joined the new one.
  EXPECT_FALSE(old_store->HasObservers());
  EXPECT_TRUE(replacement->HasObservers());
  EXPECT_EQ(replacement.get(), value_store->GetLayerStore(3));

  const base::Value* value = nullptr;
  ASSERT_TRUE(
      value_store->GetTypedValue("p", base::Value::Type::kString, &value));
  // Layer 3 is asked before layer 4, so "user" is masked though it is still in its store.
  EXPECT_EQ("layer 3", value->GetString());
  notifier_.changed.clear();
  // The old store is still alive and still changes; silence here comes from the removed observer,
  // not from a dead store.
  old_store->Set("p", base::Value("old"));
  EXPECT_TRUE(notifier_.changed.empty());
  replacement->Set("q", base::Value(1));
  EXPECT_EQ(std::vector<std::string>{"q"}, notifier_.changed);

  // An empty layer is skipped.
  value_store->ReplaceLayer(3, nullptr);
  // The slot of layer 3 now holds null, so the search steps over it and reaches layer 4 again.
  ASSERT_TRUE(
      value_store->GetTypedValue("p", base::Value::Type::kString, &value));
  EXPECT_EQ("user", value->GetString());
  EXPECT_FALSE(replacement->HasObservers());
}

TEST_F(PrefValueStoreTest, TheValueStoreStopsObservingWhenItGoes) {
  {
    // The inner scope destroys the value store while the fixture keeps the stores alive. A slot
    // that stayed registered would leave them with a dangling observer pointer.
    std::unique_ptr<PrefValueStore> value_store = MakeValueStore();
    EXPECT_TRUE(stores_[0]->HasObservers());
    EXPECT_TRUE(defaults_->HasObservers());
  }
  for (const auto& store : stores_) {
    EXPECT_FALSE(store->HasObservers());
  }
  EXPECT_FALSE(defaults_->HasObservers());
}

TEST(DefaultValueStoreTest, KeysAreWholePathsAndCopiesAreDotted) {
  auto defaults = base::MakeSharedRef<DefaultValueStore>();
  EXPECT_TRUE(defaults->IsInitialized());
  defaults->SetDefault("a.b", base::Value(1));
  defaults->SetDefault("a.c", base::Value(2));
  // A second default for the same path replaces the first, so the copy below holds 3 for "c" and
  // not 2.
  defaults->SetDefault("a.c", base::Value(3));
  const base::Value* value = nullptr;
  ASSERT_TRUE(defaults->GetValue("a.b", &value));
  EXPECT_EQ(1, value->GetInt());
  // The whole path is the key: "a" alone is not there.
  EXPECT_FALSE(defaults->GetValue("a", &value));
  // The copy splits the keys at their dots: "a.b" and "a.c" become one dictionary "a" with "b" and
  // "c" in it.
  base::Value::Dict all = defaults->CopyAllValues();
  EXPECT_EQ(
      base::Value::Dict().Set("a", base::Value::Dict().Set("b", 1).Set("c", 3)),
      all);
}

}  // namespace
}  // namespace prefs
