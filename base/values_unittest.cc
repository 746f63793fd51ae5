#include "base/test/check_death.h"
#include "base/values.h"

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Counts the log lines that report a non-finite double while installed.
class NonFiniteReportCounter {
 public:
  NonFiniteReportCounter() {
    count_ = 0;
    previous_ = logging::GetLogMessageHandler();
    logging::SetLogMessageHandler(&Handle);
  }
  ~NonFiniteReportCounter() { logging::SetLogMessageHandler(previous_); }
  int count() const { return count_; }

 private:
  static bool Handle(logging::LogSeverity severity,
                     const char*,
                     int,
                     size_t,
                     const std::string& str) {
    if (severity == logging::LOGGING_ERROR &&
        str.find("Non-finite (i.e. NaN or positive/negative infinity) "
                 "values cannot be represented in JSON") != std::string::npos) {
      ++count_;
    }
    return true;
  }
  static int count_;
  logging::LogMessageHandlerFunction previous_;
};
int NonFiniteReportCounter::count_ = 0;

std::string TypeName(Value::Type type) {
  logging::LogStream out;
  Value::TypeToStream(out, type);
  // A standard stream (tests' failure messages) writes the same name.
  std::ostringstream standard;
  standard << type;
  EXPECT_EQ(standard.str(), out.text());
  return out.TakeText();
}

TEST(ValueTest, TypeConstructorMakesTheEmptyValueOfEachKind) {
  EXPECT_TRUE(Value(Value::Type::kNone).is_none());
  EXPECT_EQ(Value(Value::Type::kBoolean), Value(false));
  EXPECT_EQ(Value(Value::Type::kInteger), Value(0));
  EXPECT_EQ(Value(Value::Type::kDouble), Value(0.0));
  EXPECT_EQ(Value(Value::Type::kString), Value(""));
  EXPECT_EQ(Value(Value::Type::kBinary), Value(Value::BlobStorage()));
  Value dict(Value::Type::kDictionary);
  ASSERT_TRUE(dict.is_dict());
  EXPECT_TRUE(dict.GetDict().empty());
  Value list(Value::Type::kList);
  ASSERT_TRUE(list.is_list());
  EXPECT_TRUE(list.GetList().empty());
}

TEST(ValueDeathTest, TypeConstructorRejectsTagsAboveList) {
  EXPECT_CHECK_DEATH(Value(static_cast<Value::Type>(8)));
}

TEST(ValueTest, NonFiniteDoublesAreStoredAsZeroWithOneReport) {
  const double kNonFinite[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
  for (double input : kNonFinite) {
    SCOPED_TRACE(input);
    NonFiniteReportCounter counter;
    Value value(input);
    ASSERT_TRUE(value.is_double());
    EXPECT_EQ(value.GetDouble(), 0.0);
    EXPECT_EQ(counter.count(), 1);
  }
}

TEST(ValueTest, NonFiniteDoublesAreReplacedOnEveryStorePath) {
  NonFiniteReportCounter counter;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Value::List list;
  list.Append(nan);
  Value::Dict dict;
  dict.Set("d", nan);
  Value assigned(1.5);
  assigned = Value(nan);
  EXPECT_EQ(list[0].GetDouble(), 0.0);
  EXPECT_EQ(*dict.FindDouble("d"), 0.0);
  EXPECT_EQ(assigned.GetDouble(), 0.0);
  EXPECT_EQ(counter.count(), 3);
}

TEST(ValueTest, GetDoubleWidensAnInteger) {
  EXPECT_EQ(Value(7).GetDouble(), 7.0);
  EXPECT_EQ(Value(2.5).GetDouble(), 2.5);
}

TEST(ValueDeathTest, TypedGettersCrashOnOtherKinds) {
  EXPECT_CHECK_DEATH(Value(1.0).GetInt());
  EXPECT_CHECK_DEATH(Value("x").GetDouble());
  EXPECT_CHECK_DEATH(Value(1).GetBool());
  EXPECT_CHECK_DEATH(Value(true).GetString());
  EXPECT_CHECK_DEATH(Value().GetBlob());
  EXPECT_CHECK_DEATH(Value(Value::List()).GetDict());
  EXPECT_CHECK_DEATH(Value(Value::Dict()).GetList());
  EXPECT_CHECK_DEATH(Value(Value::List()).TakeDict());
}

TEST(ValueTest, GetIfAccessorsGiveNothingForOtherKindsAndNull) {
  EXPECT_FALSE(Value(1).GetIfBool().has_value());
  EXPECT_EQ(Value(true).GetIfBool(), std::optional<bool>(true));
  EXPECT_EQ(Value(1).GetIfString(), nullptr);
  EXPECT_EQ(Value(1).GetIfDict(), nullptr);
  const Value* missing = nullptr;
  EXPECT_EQ(Value::GetIfDict(missing), nullptr);
  EXPECT_EQ(Value::GetIfString(missing), nullptr);
  EXPECT_FALSE(Value::GetIfBool(missing).has_value());
  Value text("abc");
  ASSERT_NE(Value::GetIfString(&text), nullptr);
  EXPECT_EQ(*Value::GetIfString(&text), "abc");
}

TEST(ValueTest, TakeDictLeavesAnEmptyDictionary) {
  Value value(Value::Dict().Set("a", 1));
  Value::Dict taken = std::move(value).TakeDict();
  EXPECT_EQ(taken.FindInt("a"), 1);
  ASSERT_TRUE(value.is_dict());
  EXPECT_TRUE(value.GetDict().empty());
}

TEST(ValueTest, EqualityComparesKindAndContents) {
  struct Case {
    const char* name;
    Value a;
    Value b;
    bool equal;
  };
  Value::Dict ab;
  ab.Set("a", 1);
  ab.Set("b", "x");
  Value::Dict ba;
  ba.Set("b", "x");
  ba.Set("a", 1);
  Value::List list12;
  list12.Append(1);
  list12.Append(2);
  Value::List list21;
  list21.Append(2);
  list21.Append(1);
  Case cases[] = {
      {"nulls", Value(), Value(), true},
      {"int and double", Value(1), Value(1.0), false},
      {"equal doubles", Value(0.5), Value(0.5), true},
      {"zero signs", Value(0.0), Value(-0.0), true},
      {"bools", Value(true), Value(false), false},
      {"strings", Value("abc"), Value(std::string("abc")), true},
      {"string prefix", Value("ab"), Value("abc"), false},
      {"blobs", Value(Value::BlobStorage{1, 2}),
       Value(Value::BlobStorage{1, 2}), true},
      {"blob and string", Value(Value::BlobStorage{'a'}), Value("a"), false},
      {"dicts built in different orders", Value(ab.Clone()), Value(ba.Clone()),
       true},
      {"dict values differ", Value(ab.Clone()),
       Value(Value::Dict().Set("a", 1).Set("b", "y")), false},
      {"lists in different orders", Value(list12.Clone()),
       Value(list21.Clone()), false},
      {"equal lists", Value(list12.Clone()), Value(list12.Clone()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(ValueTest, CloneIsADeepIndependentCopy) {
  Value::Dict inner;
  inner.Set("n", 1);
  Value::List list;
  list.Append(Value(Value::BlobStorage{9}));
  list.Append(std::move(inner));
  Value::Dict root;
  root.Set("list", std::move(list));
  root.Set("s", "text");
  Value original(std::move(root));

  Value copy = original.Clone();
  EXPECT_EQ(copy, original);
  copy.GetDict().FindList("list")->back().GetDict().Set("n", 2);
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.GetDict().FindList("list")->back().GetDict().FindInt("n"),
            1);
}

TEST(ValueTest, TypeNamesAreWrittenByTag) {
  EXPECT_EQ(TypeName(Value::Type::kNone), "null");
  EXPECT_EQ(TypeName(Value::Type::kBoolean), "boolean");
  EXPECT_EQ(TypeName(Value::Type::kInteger), "integer");
  EXPECT_EQ(TypeName(Value::Type::kDouble), "double");
  EXPECT_EQ(TypeName(Value::Type::kString), "string");
  EXPECT_EQ(TypeName(Value::Type::kBinary), "binary");
  EXPECT_EQ(TypeName(Value::Type::kDictionary), "dictionary");
  EXPECT_EQ(TypeName(Value::Type::kList), "list");
  EXPECT_EQ(TypeName(static_cast<Value::Type>(9)), "Invalid Type (index = 9)");
}

TEST(ValueTest, MovedFromContainersAndStringsKeepTheirKindAndAreEmpty) {
  Value::List elements;
  elements.Append(1);
  Value list(std::move(elements));
  Value list_target(std::move(list));
  ASSERT_TRUE(list.is_list());
  EXPECT_TRUE(list.GetList().empty());
  EXPECT_EQ(list_target.GetList().size(), 1u);

  Value text("some text that is longer than the small-string buffer");
  Value text_target(std::move(text));
  ASSERT_TRUE(text.is_string());
  EXPECT_TRUE(text.GetString().empty());

  Value dict(Value::Dict().Set("k", true));
  Value dict_target;
  dict_target = std::move(dict);
  ASSERT_TRUE(dict.is_dict());
  EXPECT_TRUE(dict.GetDict().empty());
  EXPECT_EQ(dict_target.GetDict().size(), 1u);

  Value blob(Value::BlobStorage{1, 2, 3});
  Value blob_target(Value::BlobStorage{4});
  blob_target = std::move(blob);
  ASSERT_TRUE(blob.is_blob());
  EXPECT_TRUE(blob.GetBlob().empty());
  EXPECT_EQ(blob_target.GetBlob(), (Value::BlobStorage{1, 2, 3}));
}

TEST(ValueTest, AssignmentBetweenKindsReplacesThePayload) {
  Value value("text");
  value = Value(Value::List());
  EXPECT_TRUE(value.is_list());
  value = Value(3);
  EXPECT_EQ(value, Value(3));
}

TEST(ValueTest, StringValueToInt64ReadsOnlyWholeDecimalStrings) {
  struct Case {
    Value value;
    std::optional<int64_t> expected;
  };
  Case cases[] = {
      {Value("9223372036854775807"), INT64_MAX},
      {Value("-9223372036854775808"), INT64_MIN},
      {Value("42"), 42},
      {Value("9223372036854775808"), std::nullopt},
      {Value(" 42"), std::nullopt},
      {Value("42x"), std::nullopt},
      {Value(""), std::nullopt},
      {Value(42), std::nullopt},
      {Value(42.0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.DebugString());
    EXPECT_EQ(StringValueToInt64(&c.value), c.expected);
  }
  EXPECT_EQ(StringValueToInt64(nullptr), std::nullopt);
}

TEST(ValueTest, DebugStringIsPrettyJson) {
  Value value(Value::Dict().Set("k", 1));
  EXPECT_EQ(value.DebugString(), "{\r\n   \"k\": 1\r\n}\r\n");
  EXPECT_EQ(value.GetDict().DebugString(), "{\r\n   \"k\": 1\r\n}\r\n");
  // A binary value cannot be written; the text is returned all the same.
  Value::List list;
  list.Append(Value(Value::BlobStorage{1}));
  EXPECT_EQ(Value(std::move(list)).DebugString(), "[  ]\r\n");
}

// Dictionaries.

std::vector<std::string> Keys(const Value::Dict& dict) {
  std::vector<std::string> keys;
  for (auto [key, value] : dict) {
    keys.push_back(key);
  }
  return keys;
}

TEST(ValueDictTest, IteratesInKeyOrderWhateverTheOrderOfSets) {
  Value::Dict dict;
  dict.Set("b", 1);
  dict.Set("a", 2);
  dict.Set("c", 3);
  EXPECT_EQ(Keys(dict), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ValueDictTest, KeysCompareAsUnsignedBytes) {
  Value::Dict dict;
  dict.Set("b", 1);
  dict.Set("\xE9", 1);
  dict.Set("ab", 1);
  dict.Set("a", 1);
  dict.Set("", 1);
  dict.Set("~", 1);
  EXPECT_EQ(Keys(dict),
            (std::vector<std::string>{"", "a", "ab", "b", "~", "\xE9"}));
}

TEST(ValueDictTest, SetReplacesAndKeepsOtherValuesInPlace) {
  Value::Dict dict;
  Value* a = dict.Set("a", 1);
  dict.Set("b", 2);
  Value* c = dict.Set("c", 3);
  // Inserting keys before and between moves entries but not the values.
  dict.Set("0", 0);
  dict.Set("bb", 0);
  Value* replaced = dict.Set("b", "two");
  EXPECT_EQ(dict.size(), 5u);
  EXPECT_EQ(*dict.FindString("b"), "two");
  EXPECT_EQ(dict.Find("b"), replaced);
  EXPECT_EQ(dict.Find("a"), a);
  EXPECT_EQ(dict.Find("c"), c);
  EXPECT_EQ(a->GetInt(), 1);
  EXPECT_EQ(c->GetInt(), 3);
}

TEST(ValueDictTest, TypedFindsMatchOnlyTheirKind) {
  Value::Dict dict;
  dict.Set("int", 3);
  dict.Set("double", 1.5);
  dict.Set("string", "s");
  dict.Set("dict", Value::Dict());
  dict.Set("list", Value::List());
  dict.Set("blob", Value::BlobStorage{1});
  EXPECT_EQ(dict.FindDouble("int"), 3.0);
  EXPECT_EQ(dict.FindDouble("double"), 1.5);
  EXPECT_EQ(dict.FindInt("double"), std::nullopt);
  EXPECT_EQ(dict.FindInt("missing"), std::nullopt);
  EXPECT_EQ(dict.FindDouble("string"), std::nullopt);
  EXPECT_NE(dict.FindString("string"), nullptr);
  EXPECT_EQ(dict.FindString("int"), nullptr);
  EXPECT_NE(dict.FindDict("dict"), nullptr);
  EXPECT_EQ(dict.FindDict("list"), nullptr);
  EXPECT_NE(dict.FindList("list"), nullptr);
  EXPECT_EQ(dict.FindList("dict"), nullptr);
  EXPECT_NE(dict.FindBlob("blob"), nullptr);
  EXPECT_EQ(dict.FindBlob("string"), nullptr);
  EXPECT_TRUE(dict.contains("blob"));
  EXPECT_FALSE(dict.contains("blo"));
}

TEST(ValueDictTest, SetFormsStoreTheMatchingKind) {
  Value::Dict dict;
  std::string moved_text = "moved";
  std::string_view view = "view";
  EXPECT_TRUE(dict.Set("bool", true)->is_bool());
  EXPECT_TRUE(dict.Set("int", 1)->is_int());
  EXPECT_TRUE(dict.Set("double", 1.0)->is_double());
  EXPECT_EQ(dict.Set("view", view)->GetString(), "view");
  EXPECT_EQ(dict.Set("chars", "chars")->GetString(), "chars");
  EXPECT_EQ(dict.Set("moved", std::move(moved_text))->GetString(), "moved");
  EXPECT_TRUE(dict.Set("blob", Value::BlobStorage{})->is_blob());
  EXPECT_TRUE(dict.Set("dict", Value::Dict())->is_dict());
  EXPECT_TRUE(dict.Set("list", Value::List())->is_list());
  EXPECT_TRUE(dict.Set("value", Value())->is_none());
}

TEST(ValueDictTest, ChainedSetsBuildATemporary) {
  Value::Dict dict = Value::Dict().Set("a", 1).Set("b", "x").Set("c", true).Set(
      "d", Value::Dict().Set("e", std::string("f")));
  EXPECT_EQ(dict.FindInt("a"), 1);
  EXPECT_EQ(*dict.FindString("b"), "x");
  EXPECT_EQ(dict.Find("c")->GetBool(), true);
  EXPECT_EQ(*dict.FindDict("d")->FindString("e"), "f");
}

TEST(ValueDictDeathTest, SetWithNullCharacterStringCrashes) {
  Value::Dict dict;
  const char* null_text = nullptr;
  EXPECT_CHECK_DEATH(dict.Set("k", null_text));
}

TEST(ValueDictTest, GetOrCreateDictReplacesOtherKinds) {
  Value::Dict dict;
  dict.Set("s", "text");
  Value::Dict* created = dict.GetOrCreateDict("s");
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(created->empty());
  EXPECT_EQ(dict.FindDict("s"), created);
  created->Set("x", 1);
  EXPECT_EQ(dict.GetOrCreateDict("s"), created);
  EXPECT_EQ(created->FindInt("x"), 1);
  EXPECT_NE(dict.GetOrCreateDict("new"), nullptr);
  EXPECT_EQ(dict.size(), 2u);
}

TEST(ValueDictTest, RemoveExtractAndErase) {
  Value::Dict dict = Value::Dict().Set("a", 1).Set("b", 2).Set("c", 3);
  EXPECT_TRUE(dict.Remove("a"));
  EXPECT_FALSE(dict.Remove("a"));
  std::optional<Value> b = dict.Extract("b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, Value(2));
  EXPECT_FALSE(dict.Extract("b").has_value());

  dict.Set("d", 4);
  auto next = dict.erase(dict.begin());
  ASSERT_NE(next, dict.end());
  EXPECT_EQ((*next).first, "d");
  EXPECT_EQ(next->second.GetInt(), 4);
  next = dict.erase(next);
  EXPECT_EQ(next, dict.end());
  EXPECT_TRUE(dict.empty());
}

TEST(ValueDictTest, IterationCanChangeValues) {
  Value::Dict dict = Value::Dict().Set("a", 1).Set("b", 2);
  for (auto [key, value] : dict) {
    value = Value(value.GetInt() * 10);
  }
  EXPECT_EQ(dict.FindInt("a"), 10);
  EXPECT_EQ(dict.FindInt("b"), 20);
}

TEST(ValueDictDeathTest, IteratorsCrashOutsideTheirBounds) {
  Value::Dict dict = Value::Dict().Set("a", 1);
  EXPECT_CHECK_DEATH(*dict.end());
  EXPECT_CHECK_DEATH(++dict.end());
  EXPECT_CHECK_DEATH(--dict.begin());
  Value::Dict other = Value::Dict().Set("a", 1);
  EXPECT_CHECK_DEATH(dict.erase(other.begin()));
}

TEST(ValueDictTest, DottedPathFind) {
  Value::Dict dict;
  dict.SetByDottedPath("a.b.c", Value(1));
  dict.Set("x", 2);
  dict.Set("", 3);
  dict.GetOrCreateDict("e")->Set("", 4);
  struct Case {
    const char* path;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"a.b.c", 1},
      {"x", 2},
      {"x.", 2},
      {"", 3},
      {"e.", std::nullopt},
      {"e..", 4},
      {"a.b.c.", 1},
      {"a.b.d", std::nullopt},
      {"x.y", std::nullopt},
      {"a..b", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Value* found = std::as_const(dict).FindByDottedPath(c.path);
    if (!c.expected) {
      EXPECT_TRUE(!found || !found->is_int());
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->GetInt(), *c.expected);
    }
  }
  // "e." is "e" itself, a dictionary.
  ASSERT_NE(dict.FindByDottedPath("e."), nullptr);
  EXPECT_TRUE(dict.FindByDottedPath("e.")->is_dict());
  EXPECT_EQ(dict.FindByDottedPath("a.b"), dict.FindDict("a")->Find("b"));
}

TEST(ValueDictTest, DottedPathSetCreatesDictionariesOrRefuses) {
  Value::Dict dict;
  Value* stored = dict.SetByDottedPath("a.b.c", Value("v"));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->GetString(), "v");
  const Value::Dict* a = dict.FindDict("a");
  ASSERT_NE(a, nullptr);
  const Value::Dict* b = a->FindDict("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Find("c"), stored);

  dict.Set("n", 1);
  Value blocked("untouched");
  EXPECT_EQ(dict.SetByDottedPath("n.b", std::move(blocked)), nullptr);
  EXPECT_EQ(blocked.GetString(), "untouched");
  EXPECT_EQ(dict.FindInt("n"), 1);

  // A trailing "." sets the component before it.
  dict.SetByDottedPath("t.", Value(5));
  EXPECT_EQ(dict.FindInt("t"), 5);
  EXPECT_EQ(dict.SetByDottedPath("", Value(6))->GetInt(), 6);
  EXPECT_EQ(dict.FindInt(""), 6);
}

TEST(ValueDictTest, DottedPathRemoveDropsEmptiedDictionaries) {
  {
    // 'a' holds only 'b': removing 'a.b' leaves an empty dictionary.
    Value::Dict dict;
    dict.SetByDottedPath("a.b", Value(1));
    EXPECT_TRUE(dict.RemoveByDottedPath("a.b"));
    EXPECT_TRUE(dict.empty());
  }
  {
    Value::Dict dict;
    dict.SetByDottedPath("a.b", Value(1));
    dict.SetByDottedPath("a.c", Value(2));
    EXPECT_TRUE(dict.RemoveByDottedPath("a.b"));
    ASSERT_NE(dict.FindDict("a"), nullptr);
    EXPECT_EQ(dict.FindDict("a")->size(), 1u);
    EXPECT_EQ(dict.FindByDottedPath("a.c")->GetInt(), 2);
  }
  {
    // The chain of dictionaries that held only the leaf goes with it.
    Value::Dict dict;
    dict.SetByDottedPath("a.b.c.d", Value(1));
    dict.Set("z", 0);
    std::optional<Value> extracted = dict.ExtractByDottedPath("a.b.c.d");
    ASSERT_TRUE(extracted.has_value());
    EXPECT_EQ(*extracted, Value(1));
    EXPECT_EQ(Keys(dict), (std::vector<std::string>{"z"}));
  }
  {
    // A trailing "." names the empty key inside the dictionary before it.
    Value::Dict dict;
    dict.GetOrCreateDict("a")->Set("", 1);
    dict.FindDict("a")->Set("k", 2);
    EXPECT_TRUE(dict.RemoveByDottedPath("a."));
    EXPECT_FALSE(dict.FindDict("a")->contains(""));
    EXPECT_TRUE(dict.FindDict("a")->contains("k"));
    EXPECT_FALSE(dict.RemoveByDottedPath("a."));
  }
  {
    Value::Dict dict;
    dict.Set("n", 1);
    EXPECT_FALSE(dict.RemoveByDottedPath("n.x"));
    EXPECT_FALSE(dict.RemoveByDottedPath("missing.x"));
    EXPECT_FALSE(dict.RemoveByDottedPath("missing"));
    EXPECT_TRUE(dict.RemoveByDottedPath("n"));
  }
}

TEST(ValueDictTest, CloneKeepsOrderAndEquality) {
  Value::Dict dict =
      Value::Dict().Set("b", 1).Set("a", Value::Dict().Set("c", "x"));
  Value::Dict copy = dict.Clone();
  EXPECT_EQ(copy, dict);
  EXPECT_EQ(Keys(copy), (std::vector<std::string>{"a", "b"}));
  copy.Set("b", 2);
  EXPECT_FALSE(copy == dict);
  EXPECT_FALSE(Value::Dict().Set("a", 1) == Value::Dict().Set("b", 1));
  EXPECT_FALSE(Value::Dict().Set("a", 1) ==
               Value::Dict().Set("a", 1).Set("b", 1));
}

// Lists.

TEST(ValueListTest, AppendFormsStoreTheMatchingKindInOrder) {
  Value::List list;
  list.Append(Value());
  list.Append(true);
  list.Append(2);
  list.Append(3.5);
  list.Append(std::string("moved"));
  list.Append("chars");
  list.Append(std::string_view("view"));
  list.Append(Value::Dict());
  list.Append(Value::List());
  ASSERT_EQ(list.size(), 9u);
  EXPECT_TRUE(list[0].is_none());
  EXPECT_TRUE(list[1].GetBool());
  EXPECT_EQ(list[2].GetInt(), 2);
  EXPECT_EQ(list[3].GetDouble(), 3.5);
  EXPECT_EQ(list[4].GetString(), "moved");
  EXPECT_EQ(list[5].GetString(), "chars");
  EXPECT_EQ(list[6].GetString(), "view");
  EXPECT_TRUE(list[7].is_dict());
  EXPECT_TRUE(list.back().is_list());
}

TEST(ValueListTest, AppendingAMovedContainerEmptiesTheSource) {
  Value::List inner;
  inner.Append(1);
  Value::List outer;
  outer.Append(std::move(inner));
  EXPECT_TRUE(inner.empty());
  EXPECT_EQ(outer[0].GetList().size(), 1u);
}

TEST(ValueListTest, ContainsStringMatchesOnlyEqualStrings) {
  Value::List list;
  list.Append(1);
  list.Append("ab");
  list.Append(Value(Value::BlobStorage{'x'}));
  EXPECT_TRUE(list.ContainsString("ab"));
  EXPECT_FALSE(list.ContainsString("a"));
  EXPECT_FALSE(list.ContainsString("abc"));
  EXPECT_FALSE(list.ContainsString("x"));
  EXPECT_FALSE(list.ContainsString("1"));
}

TEST(ValueListTest, ReserveKeepsContents) {
  Value::List list;
  list.Append(1);
  list.reserve(100);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].GetInt(), 1);
}

TEST(ValueListTest, CloneAndEquality) {
  Value::List list;
  list.Append(1);
  list.Append(Value::Dict().Set("a", "b"));
  Value::List copy = list.Clone();
  EXPECT_EQ(copy, list);
  copy[1].GetDict().Set("a", "c");
  EXPECT_FALSE(copy == list);
  Value::List shorter;
  shorter.Append(1);
  EXPECT_FALSE(shorter == list);
}

TEST(ValueListTest, IterationVisitsElementsInOrder) {
  Value::List list;
  for (int i = 0; i < 5; ++i) {
    list.Append(i);
  }
  int expected = 0;
  for (const Value& value : list) {
    EXPECT_EQ(value.GetInt(), expected++);
  }
  EXPECT_EQ(expected, 5);
  EXPECT_EQ(list.end() - list.begin(), 5);
}

TEST(ValueListDeathTest, OutOfRangeAccessCrashes) {
  Value::List list;
  EXPECT_CHECK_DEATH(list.back());
  list.Append(1);
  list.Append(2);
  EXPECT_CHECK_DEATH(list[2]);
  EXPECT_CHECK_DEATH(*list.end());
  EXPECT_CHECK_DEATH(++list.end());
  EXPECT_CHECK_DEATH(list.begin() + 3);
}

}  // namespace
}  // namespace base
