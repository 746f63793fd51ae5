/*
 * Implements a JSON-like tree in which a Value is a tag plus one live member of shared storage.
 * The tag picks the member to construct, destroy, clone or compare, through tables or switches, so
 * tag and live member must change together. Dict keeps its entries sorted by key, with each Value
 * in its own heap block, and reaches them by binary search; List keeps its Values inline.
 * Dotted-path methods walk nested Dicts one component at a time. Values are moved or explicitly
 * cloned, and ValueView only borrows from them.
 */
#include "base/values.h"

#include <math.h>

#include <algorithm>
#include <new>

#include "base/notreached.h"
#include "base/strings/string_number_conversions.h"

namespace base {

namespace {

// A tree never holds NaN or an infinity: JSON cannot represent them.
double SanitizeDouble(double value) {
  if (std::isfinite(value)) [[likely]] {
    return value;
  }
  DUMP_WILL_BE_NOTREACHED()
      << "Non-finite (i.e. NaN or positive/negative infinity) "
      << "values cannot be represented in JSON";
  // If execution goes on past the report, NaN and the infinities are stored as zero.
  return 0.0;
}

// The next component of a dotted path, starting at `*position`; moves the
// position past the "." that ends it. Returns whether it is the last one.
bool NextPathComponent(std::string_view path,
                       size_t* position,
                       std::string_view* component) {
  // For "a.b" the first call yields "a" and moves the position to 2; the second finds no further
  // dot, yields "b" and reports the last component.
  size_t dot = path.find('.', *position);
  if (dot == std::string_view::npos) {
    *component = path.substr(*position);
    *position = path.size();
    return true;
  }
  *component = path.substr(*position, dot - *position);
  *position = dot + 1;
  // A trailing dot adds no empty component: after "a" in "a." the position is 2, the path's
  // length, so "a" is already the last. An empty component in the middle, as in "a..b", is looked
  // up as an empty key.
  return *position >= path.size();
}

}  // namespace

// The dispatch tables, indexed by the tag.

const Value::DestroyFunction Value::kDestroyFunctions[8] = {
    [](Value&) {},
    [](Value&) {},
    [](Value&) {},
    [](Value&) {},
    [](Value& v) { v.string_value_.~basic_string(); },
    [](Value& v) { v.blob_value_.~BlobStorage(); },
    [](Value& v) { v.dict_value_.~Dict(); },
    [](Value& v) { v.list_value_.~List(); },
};

// The position in each table must match the numeric value of the Type, so a new or reordered Type
// means changing all three tables and the switches below together. Scalars and strings are copied
// by their constructors, while Dict and List clone their whole subtree.
const Value::CloneFunction Value::kCloneFunctions[8] = {
    [](const Value&) { return Value(); },
    [](const Value& v) { return Value(v.bool_value_); },
    [](const Value& v) { return Value(v.int_value_); },
    [](const Value& v) { return Value(v.double_value_); },
    [](const Value& v) { return Value(std::string_view(v.string_value_)); },
    [](const Value& v) { return Value(BlobStorage(v.blob_value_)); },
    [](const Value& v) { return Value(v.dict_value_.Clone()); },
    [](const Value& v) { return Value(v.list_value_.Clone()); },
};

// operator== compares the tags before it calls in here, so both arguments have the same live
// member and one tag is enough to pick the function.
const Value::EqualsFunction Value::kEqualsFunctions[8] = {
    [](const Value&, const Value&) { return true; },
    [](const Value& a, const Value& b) {
      return a.bool_value_ == b.bool_value_;
    },
    [](const Value& a, const Value& b) { return a.int_value_ == b.int_value_; },
    [](const Value& a, const Value& b) {
      // An exact comparison. The constructor has turned NaN into 0.0, so a stored double equals
      // itself.
      return a.double_value_ == b.double_value_;
    },
    [](const Value& a, const Value& b) {
      return a.string_value_ == b.string_value_;
    },
    [](const Value& a, const Value& b) {
      return a.blob_value_ == b.blob_value_;
    },
    [](const Value& a, const Value& b) {
      return a.dict_value_ == b.dict_value_;
    },
    [](const Value& a, const Value& b) {
      return a.list_value_ == b.list_value_;
    },
};

Value::Value() : type_(Type::kNone) {}

Value::Value(Type type) : type_(type) {
  // Numbers can simply be assigned, but the storage is raw at this point, so members with
  // constructors need placement new.
  switch (type) {
    case Type::kNone:
      break;
    case Type::kBoolean:
      bool_value_ = false;
      break;
    case Type::kInteger:
      int_value_ = 0;
      break;
    case Type::kDouble:
      double_value_ = 0.0;
      break;
    case Type::kString:
      new (&string_value_) std::string();
      break;
    case Type::kBinary:
      new (&blob_value_) BlobStorage();
      break;
    case Type::kDictionary:
      new (&dict_value_) Dict();
      break;
    case Type::kList:
      new (&list_value_) List();
      break;
    default:
      // Leave a valid null behind the crash's back.
      type_ = Type::kNone;
      CHECK(false);
  }
}

Value::Value(bool value) : bool_value_(value), type_(Type::kBoolean) {}

Value::Value(int value) : int_value_(value), type_(Type::kInteger) {}

Value::Value(double value)
    : double_value_(SanitizeDouble(value)), type_(Type::kDouble) {}

Value::Value(std::string_view value)
    : string_value_(value), type_(Type::kString) {}

// Without this overload a string literal would convert to bool, which C++ prefers to a
// user-defined conversion. The text is measured up to its terminator, so the pointer must not be
// null.
Value::Value(const char* value) : Value(std::string_view(value)) {}

Value::Value(std::string&& value) noexcept
    : string_value_(std::move(value)), type_(Type::kString) {
  // A moved-from std::string has an unspecified content; clearing makes the source reliably empty.
  value.clear();
}

Value::Value(BlobStorage&& value) noexcept
    : blob_value_(std::move(value)), type_(Type::kBinary) {
  value.clear();
}

Value::Value(Dict&& value) noexcept
    : dict_value_(std::move(value)), type_(Type::kDictionary) {}

Value::Value(List&& value) noexcept
    : list_value_(std::move(value)), type_(Type::kList) {}

Value::Value(Value&& other) noexcept {
  // This object holds no live member yet, so nothing has to be destroyed first.
  MoveFrom(std::move(other));
}

Value& Value::operator=(Value&& other) noexcept {
  // Without this test a string moved onto itself would be emptied by the clear() below.
  if (this == &other) {
    return *this;
  }
  // With equal tags the live member is assigned in place and the tag stays as it is.
  if (type_ == other.type_) {
    switch (type_) {
      case Type::kNone:
        break;
      case Type::kBoolean:
        bool_value_ = other.bool_value_;
        break;
      case Type::kInteger:
        int_value_ = other.int_value_;
        break;
      case Type::kDouble:
        double_value_ = other.double_value_;
        break;
      case Type::kString:
        string_value_ = std::move(other.string_value_);
        other.string_value_.clear();
        break;
      case Type::kBinary:
        blob_value_ = std::move(other.blob_value_);
        other.blob_value_.clear();
        break;
      case Type::kDictionary:
        dict_value_ = std::move(other.dict_value_);
        break;
      case Type::kList:
        list_value_ = std::move(other.list_value_);
        break;
    }
    return *this;
  }
  // The tags differ and the members share storage, so the old one must be destroyed before the new
  // one is constructed over it.
  Destroy();
  MoveFrom(std::move(other));
  return *this;
}

Value::~Value() {
  Destroy();
}

void Value::Destroy() {
  // The tag is left unchanged although the member is gone. The object must then end or be rebuilt
  // by MoveFrom(), since a second call would run the destructor twice.
  kDestroyFunctions[static_cast<size_t>(type_)](*this);
}

// Builds this (raw storage) from `other`, which keeps its tag.
void Value::MoveFrom(Value&& other) {
  type_ = other.type_;
  switch (type_) {
    case Type::kNone:
      break;
    case Type::kBoolean:
      bool_value_ = other.bool_value_;
      break;
    case Type::kInteger:
      int_value_ = other.int_value_;
      break;
    case Type::kDouble:
      double_value_ = other.double_value_;
      break;
    case Type::kString:
      // Assignment would treat the raw bytes as a live string, so the member is constructed in
      // place. The source stays a string Value, now empty.
      new (&string_value_) std::string(std::move(other.string_value_));
      other.string_value_.clear();
      break;
    case Type::kBinary:
      new (&blob_value_) BlobStorage(std::move(other.blob_value_));
      other.blob_value_.clear();
      break;
    case Type::kDictionary:
      // Dict's move constructor empties its source itself, as List's does, so no clear() is needed
      // here.
      new (&dict_value_) Dict(std::move(other.dict_value_));
      break;
    case Type::kList:
      new (&list_value_) List(std::move(other.list_value_));
      break;
  }
}

bool Value::GetBool() const {
  // The Get methods crash on a wrong type. Where the type is not certain, the GetIf methods report
  // it through null or nullopt instead.
  CHECK(is_bool());
  return bool_value_;
}

int Value::GetInt() const {
  CHECK(is_int());
  return int_value_;
}

double Value::GetDouble() const {
  if (is_double()) {
    return double_value_;
  }
  // An integer is accepted and widened, so 3 reads as 3.0; other types crash.
  CHECK(is_int());
  return int_value_;
}

const std::string& Value::GetString() const {
  CHECK(is_string());
  return string_value_;
}

std::string& Value::GetString() {
  // The const overload does the check and the access. Casting const away is valid because this
  // overload is called on a non-const object.
  return const_cast<std::string&>(std::as_const(*this).GetString());
}

const Value::BlobStorage& Value::GetBlob() const {
  CHECK(is_blob());
  return blob_value_;
}

const Value::Dict& Value::GetDict() const {
  CHECK(is_dict());
  return dict_value_;
}

Value::Dict& Value::GetDict() {
  return const_cast<Dict&>(std::as_const(*this).GetDict());
}

const Value::List& Value::GetList() const {
  CHECK(is_list());
  return list_value_;
}

Value::List& Value::GetList() {
  return const_cast<List&>(std::as_const(*this).GetList());
}

Value::Dict Value::TakeDict() && {
  CHECK(is_dict());
  // Moves the entries out and leaves this Value an empty dictionary; the && qualifier makes
  // callers write std::move() on a named Value.
  return std::move(dict_value_);
}

std::optional<bool> Value::GetIfBool() const {
  if (!is_bool()) {
    return std::nullopt;
  }
  return bool_value_;
}

const std::string* Value::GetIfString() const {
  return is_string() ? &string_value_ : nullptr;
}

std::string* Value::GetIfString() {
  return const_cast<std::string*>(std::as_const(*this).GetIfString());
}

const Value::Dict* Value::GetIfDict() const {
  return is_dict() ? &dict_value_ : nullptr;
}

Value::Dict* Value::GetIfDict() {
  return const_cast<Dict*>(std::as_const(*this).GetIfDict());
}

// static
const std::string* Value::GetIfString(const Value* value) {
  // Accepting null lets the result of Dict::Find() be passed straight in: a missing key and a
  // wrong type both come out as null.
  return value ? value->GetIfString() : nullptr;
}

// static
const Value::Dict* Value::GetIfDict(const Value* value) {
  return value ? value->GetIfDict() : nullptr;
}

// static
std::optional<bool> Value::GetIfBool(const Value* value) {
  return value ? value->GetIfBool() : std::nullopt;
}

Value Value::Clone() const {
  return kCloneFunctions[static_cast<size_t>(type_)](*this);
}

bool Value::operator==(const Value& other) const {
  // No numeric conversion takes place: the integer 1 and the double 1.0 differ, although
  // GetDouble() reads both as 1.0.
  if (type_ != other.type_) {
    return false;
  }
  return kEqualsFunctions[static_cast<size_t>(type_)](*this, other);
}

std::optional<int64_t> StringValueToInt64(const Value* value) {
  // Serves numbers too wide for an integer Value that are kept as text. Null, a Value that is not
  // a string and a text that fails to parse all give nullopt.
  const std::string* text = Value::GetIfString(value);
  int64_t number = 0;
  if (!text || !StringToInt64(*text, &number)) {
    return std::nullopt;
  }
  return number;
}

// Value::Dict

Value::Dict::Dict() = default;

Value::Dict::Dict(Dict&& other) noexcept : entries_(std::move(other.entries_)) {
  // The Values sit in their own heap blocks, so pointers to them stay good and now belong to the
  // new Dict's entries.
  other.entries_.clear();
}

Value::Dict& Value::Dict::operator=(Dict&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

Value::Dict::~Dict() = default;

size_t Value::Dict::LowerBound(std::string_view key) const {
  // String order is unsigned byte order, a prefix first.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& entry, std::string_view k) {
                               return std::string_view(entry.first) < k;
                             });
  // The index of the first entry whose key is not less than `key`. With keys "a" and "c", "b"
  // gives 1 and "d" gives 2, the size, so callers must test the bound before reading the entry.
  return static_cast<size_t>(it - entries_.begin());
}

size_t Value::Dict::IndexOf(std::string_view key) const {
  size_t index = LowerBound(key);
  // LowerBound() also answers for absent keys, with the place where they would go, so the key
  // itself has to be compared.
  if (index < entries_.size() && entries_[index].first == key) {
    return index;
  }
  return std::string_view::npos;
}

bool Value::Dict::contains(std::string_view key) const {
  return IndexOf(key) != std::string_view::npos;
}

Value* Value::Dict::Find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

const Value* Value::Dict::Find(std::string_view key) const {
  size_t index = IndexOf(key);
  // The pointer survives insertion and removal of other keys, because only the owning pointers
  // shift in the array. It dies when its own key is replaced or removed.
  return index == std::string_view::npos ? nullptr
                                         : entries_[index].second.get();
}

std::optional<int> Value::Dict::FindInt(std::string_view key) const {
  const Value* value = Find(key);
  // A double is not narrowed, so 2.0 gives nullopt here, while FindDouble() accepts both numeric
  // types.
  if (!value || !value->is_int()) {
    return std::nullopt;
  }
  return value->int_value_;
}

std::optional<double> Value::Dict::FindDouble(std::string_view key) const {
  const Value* value = Find(key);
  if (!value || !(value->is_int() || value->is_double())) {
    return std::nullopt;
  }
  return value->GetDouble();
}

const std::string* Value::Dict::FindString(std::string_view key) const {
  return GetIfString(Find(key));
}

std::string* Value::Dict::FindString(std::string_view key) {
  return const_cast<std::string*>(std::as_const(*this).FindString(key));
}

const Value::Dict* Value::Dict::FindDict(std::string_view key) const {
  return GetIfDict(Find(key));
}

Value::Dict* Value::Dict::FindDict(std::string_view key) {
  return const_cast<Dict*>(std::as_const(*this).FindDict(key));
}

const Value::List* Value::Dict::FindList(std::string_view key) const {
  const Value* value = Find(key);
  // A missing key and a value of another type are not told apart.
  return value && value->is_list() ? &value->list_value_ : nullptr;
}

Value::List* Value::Dict::FindList(std::string_view key) {
  return const_cast<List*>(std::as_const(*this).FindList(key));
}

const Value::BlobStorage* Value::Dict::FindBlob(std::string_view key) const {
  const Value* value = Find(key);
  return value && value->is_blob() ? &value->blob_value_ : nullptr;
}

Value::BlobStorage* Value::Dict::FindBlob(std::string_view key) {
  return const_cast<BlobStorage*>(std::as_const(*this).FindBlob(key));
}

Value* Value::Dict::SetImpl(std::string_view key,
                            std::unique_ptr<Value> value) {
  // Taken before ownership moves into the array; the heap block stays where it is, so the pointer
  // remains right afterwards.
  Value* stored = value.get();
  size_t index = LowerBound(key);
  if (index < entries_.size() && entries_[index].first == key) {
    // The key string is kept; the old value dies with its block.
    entries_[index].second = std::move(value);
  } else {
    // Inserting at the lower bound keeps the keys sorted and unique, which the binary search
    // depends on. Later entries shift by one, so building a Dict in descending key order costs the
    // most.
    entries_.emplace(entries_.begin() + static_cast<ptrdiff_t>(index),
                     std::string(key), std::move(value));
  }
  return stored;
}

Value* Value::Dict::Set(std::string_view key, Value&& value) & {
  return SetImpl(key, std::make_unique<Value>(std::move(value)));
}

Value* Value::Dict::Set(std::string_view key, bool value) & {
  return SetImpl(key, std::make_unique<Value>(value));
}

Value* Value::Dict::Set(std::string_view key, int value) & {
  return SetImpl(key, std::make_unique<Value>(value));
}

Value* Value::Dict::Set(std::string_view key, double value) & {
  return SetImpl(key, std::make_unique<Value>(value));
}

Value* Value::Dict::Set(std::string_view key, std::string_view value) & {
  return SetImpl(key, std::make_unique<Value>(value));
}

Value* Value::Dict::Set(std::string_view key, const char* value) & {
  // The constructor below measures the text, so null must be stopped before it.
  CHECK(value);
  return SetImpl(key, std::make_unique<Value>(value));
}

Value* Value::Dict::Set(std::string_view key, std::string&& value) & {
  return SetImpl(key, std::make_unique<Value>(std::move(value)));
}

Value* Value::Dict::Set(std::string_view key, BlobStorage&& value) & {
  return SetImpl(key, std::make_unique<Value>(std::move(value)));
}

Value* Value::Dict::Set(std::string_view key, Dict&& value) & {
  return SetImpl(key, std::make_unique<Value>(std::move(value)));
}

Value* Value::Dict::Set(std::string_view key, List&& value) & {
  return SetImpl(key, std::make_unique<Value>(std::move(value)));
}

Value::Dict&& Value::Dict::Set(std::string_view key, Value&& value) && {
  // Inside a member function *this is an lvalue, so this picks the & overload and does not call
  // itself. Returning the same object as an rvalue lets calls be chained on a temporary, as in
  // Dict().Set("a", 1).Set("b", 2).
  Set(key, std::move(value));
  return std::move(*this);
}

Value::Dict&& Value::Dict::Set(std::string_view key, bool value) && {
  Set(key, value);
  return std::move(*this);
}

Value::Dict&& Value::Dict::Set(std::string_view key, int value) && {
  Set(key, value);
  return std::move(*this);
}

Value::Dict&& Value::Dict::Set(std::string_view key,
                               std::string_view value) && {
  Set(key, value);
  return std::move(*this);
}

Value::Dict&& Value::Dict::Set(std::string_view key, const char* value) && {
  Set(key, value);
  return std::move(*this);
}

Value::Dict&& Value::Dict::Set(std::string_view key, std::string&& value) && {
  Set(key, std::move(value));
  return std::move(*this);
}

Value::Dict&& Value::Dict::Set(std::string_view key, Dict&& value) && {
  Set(key, std::move(value));
  return std::move(*this);
}

Value::Dict* Value::Dict::GetOrCreateDict(std::string_view key) {
  if (Dict* dict = FindDict(key)) {
    return dict;
  }
  // Reached for a missing key and also for a value of another type, which is replaced: an integer
  // under `key` is lost and an empty Dict takes its place.
  return &Set(key, Dict())->dict_value_;
}

bool Value::Dict::Remove(std::string_view key) {
  size_t index = IndexOf(key);
  if (index == std::string_view::npos) {
    return false;
  }
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(index));
  return true;
}

std::optional<Value> Value::Dict::Extract(std::string_view key) {
  size_t index = IndexOf(key);
  if (index == std::string_view::npos) {
    return std::nullopt;
  }
  // Ownership is taken out first, since erasing the entry would otherwise destroy the Value.
  // Removing the entry then leaves no null pointer in the array.
  std::unique_ptr<Value> value = std::move(entries_[index].second);
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(index));
  return std::move(*value);
}

Value::Dict::iterator Value::Dict::erase(iterator pos) {
  return erase(const_iterator(pos));
}

Value::Dict::iterator Value::Dict::erase(const_iterator pos) {
  // Dereferencing checks that the iterator addresses an entry of this
  // dictionary's current array.
  CHECK(pos.it_ - MakeIterator(0) >= 0);
  // The distance from the start of the array gives the index, with which the entry can be erased
  // through the non-const vector although the iterator is const.
  const Entry* entry = &*pos.it_;
  size_t index = static_cast<size_t>(entry - entries_.data());
  CHECK(index < entries_.size());
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(index));
  // Erasing shifts the following entries down, so the same index now names the next entry, or the
  // end if the last one went. A loop that erases must go on from this iterator and not from the
  // old one.
  return iterator(MakeIterator(index));
}

const Value* Value::Dict::FindByDottedPath(std::string_view path) const {
  const Dict* current = this;
  size_t position = 0;
  while (true) {
    std::string_view key;
    // Each dot separates components, so a key that itself contains a dot is out of reach here and
    // needs Find().
    bool last = NextPathComponent(path, &position, &key);
    const Value* value = current->Find(key);
    if (last) {
      return value;
    }
    // Only a Dict can be descended into. With {"a": 5}, the path "a.b" gives null, while "a" alone
    // returns the 5 whatever its type.
    if (!value || !value->is_dict()) {
      return nullptr;
    }
    current = &value->dict_value_;
  }
}

Value* Value::Dict::FindByDottedPath(std::string_view path) {
  return const_cast<Value*>(std::as_const(*this).FindByDottedPath(path));
}

Value* Value::Dict::SetByDottedPath(std::string_view path, Value&& value) {
  Dict* current = this;
  size_t position = 0;
  while (true) {
    std::string_view key;
    if (NextPathComponent(path, &position, &key)) {
      // Replaces an existing value under the last key, of whatever type, even a Dict with content.
      return current->Set(key, std::move(value));
    }
    Value* next = current->Find(key);
    if (!next) {
      next = current->Set(key, Dict());
    } else if (!next->is_dict()) {
      // Unlike GetOrCreateDict(), an intermediate value of another type is kept and the call
      // refused. A Dict created on the way is empty, so the components after it are missing too
      // and cannot be refused; a refused call has therefore changed nothing.
      return nullptr;
    }
    current = &next->dict_value_;
  }
}

std::optional<Value> Value::Dict::ExtractByDottedPath(std::string_view path) {
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    return Extract(path);
  }
  std::string_view head = path.substr(0, dot);
  Dict* nested = FindDict(head);
  if (!nested) {
    return std::nullopt;
  }
  // Recurses with the rest of the path, so pruning runs from the innermost Dict outwards.
  // Extracting "a.b.c" from {"a": {"b": {"c": 1}}} removes "b" once it is empty, then "a".
  std::optional<Value> extracted =
      nested->ExtractByDottedPath(path.substr(dot + 1));
  // Pruning depends on a successful extraction, so a Dict that was already empty stays when the
  // key is not found. Remove() destroys `nested`, which must not be used after it.
  if (extracted && nested->empty()) {
    Remove(head);
  }
  return extracted;
}

bool Value::Dict::RemoveByDottedPath(std::string_view path) {
  // Empty parents are pruned here as well, since this only drops the extracted value.
  return ExtractByDottedPath(path).has_value();
}

Value::Dict Value::Dict::Clone() const {
  Dict copy;
  copy.entries_.reserve(entries_.size());
  // The source is already sorted, so appending in its order keeps the copy sorted without any
  // search.
  for (const Entry& entry : entries_) {
    copy.entries_.emplace_back(entry.first,
                               std::make_unique<Value>(entry.second->Clone()));
  }
  return copy;
}

bool Value::Dict::operator==(const Dict& other) const {
  if (entries_.size() != other.entries_.size()) {
    return false;
  }
  // Both arrays are sorted by unique keys, so equal dictionaries match entry by entry, whatever
  // order their keys were set in.
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first != other.entries_[i].first ||
        !(*entries_[i].second == *other.entries_[i].second)) {
      return false;
    }
  }
  return true;
}

// Value::List

Value::List::List() = default;

Value::List::List(List&& other) noexcept : storage_(std::move(other.storage_)) {
  other.storage_.clear();
}

Value::List& Value::List::operator=(List&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    // Vector move assignment leaves the source unspecified, so it is emptied explicitly.
    other.storage_.clear();
  }
  return *this;
}

Value::List::~List() = default;

Value::List::iterator Value::List::begin() {
  Value* data = storage_.data();
  // The iterator gets the start, the position and the end of the array. These are raw pointers, so
  // growth that reallocates leaves it stale.
  return iterator(data, data, data + storage_.size());
}

Value::List::iterator Value::List::end() {
  Value* data = storage_.data();
  return iterator(data, data + storage_.size(), data + storage_.size());
}

Value::List::const_iterator Value::List::begin() const {
  const Value* data = storage_.data();
  return const_iterator(data, data, data + storage_.size());
}

Value::List::const_iterator Value::List::end() const {
  const Value* data = storage_.data();
  return const_iterator(data, data + storage_.size(), data + storage_.size());
}

Value& Value::List::operator[](size_t index) {
  // An index equal to the size is out of range too, so an empty list has no valid index.
  CHECK(index < storage_.size());
  return storage_[index];
}

const Value& Value::List::operator[](size_t index) const {
  CHECK(index < storage_.size());
  return storage_[index];
}

Value& Value::List::back() {
  CHECK(!storage_.empty());
  return storage_.back();
}

const Value& Value::List::back() const {
  CHECK(!storage_.empty());
  return storage_.back();
}

void Value::List::Append(Value&& value) {
  // Elements lie inline in the vector, so an append that reallocates moves them and ends
  // references and pointers to them, unlike the Values of a Dict.
  storage_.push_back(std::move(value));
}

void Value::List::Append(bool value) {
  storage_.emplace_back(value);
}

void Value::List::Append(int value) {
  // Each typed overload constructs the element directly at the end of the array through the
  // matching Value constructor.
  storage_.emplace_back(value);
}

void Value::List::Append(double value) {
  storage_.emplace_back(value);
}

void Value::List::Append(std::string_view value) {
  storage_.emplace_back(value);
}

void Value::List::Append(const char* value) {
  CHECK(value);
  storage_.emplace_back(value);
}

void Value::List::Append(std::string&& value) {
  storage_.emplace_back(std::move(value));
}

void Value::List::Append(Dict&& value) {
  storage_.emplace_back(std::move(value));
}

void Value::List::Append(List&& value) {
  storage_.emplace_back(std::move(value));
}

void Value::List::reserve(size_t capacity) {
  // Reserving the final size up front avoids reallocation, and with it the moving of elements,
  // while up to that many are appended.
  storage_.reserve(capacity);
}

bool Value::List::ContainsString(std::string_view value) const {
  for (const Value& element : storage_) {
    // The type is tested before the string member is read, since that member is live only under
    // the string tag. The search is linear and does not look into nested lists.
    if (element.is_string() && element.string_value_ == value) {
      return true;
    }
  }
  return false;
}

Value::List Value::List::Clone() const {
  List copy;
  copy.storage_.reserve(storage_.size());
  for (const Value& element : storage_) {
    // Value is moved and not copied implicitly, so each element is cloned, subtree included.
    copy.storage_.push_back(element.Clone());
  }
  return copy;
}

bool Value::List::operator==(const List& other) const {
  // Vector equality compares the sizes and then the elements in order, so the same elements in
  // another order make a different list.
  return storage_ == other.storage_;
}

// ValueView

ValueView::ValueView(const Value& value) : type_(value.type()) {
  // Nothing is copied but scalars: strings, blobs, dictionaries and lists are referred to in
  // place. The viewed Value must outlive the view and keep its content unchanged meanwhile.
  switch (value.type()) {
    case Value::Type::kNone:
      // Null has no payload; this merely gives the storage a defined content.
      bool_ = false;
      break;
    case Value::Type::kBoolean:
      bool_ = value.bool_value_;
      break;
    case Value::Type::kInteger:
      int_ = value.int_value_;
      break;
    case Value::Type::kDouble:
      double_ = value.double_value_;
      break;
    case Value::Type::kString:
      // The length is kept beside the pointer, so a string with embedded zero bytes is seen whole.
      string_ = {value.string_value_.data(), value.string_value_.size()};
      break;
    case Value::Type::kBinary:
      blob_ = &value.blob_value_;
      break;
    case Value::Type::kDictionary:
      dict_ = &value.dict_value_;
      break;
    case Value::Type::kList:
      list_ = &value.list_value_;
      break;
  }
}

}  // namespace base
