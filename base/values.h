// Value is the system's one dynamically typed data item: null, boolean,
// 32-bit integer, double, string, binary, dictionary or list. It is the
// in-memory form of every JSON document and structured setting; a Value owns
// its whole tree, is move-only and is copied only through Clone.
#ifndef BASE_VALUES_H_
#define BASE_VALUES_H_

#include <stddef.h>
#include <stdint.h>

#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/check.h"

namespace logging {
class LogStream;
}  // namespace logging

namespace base {

class Value;

namespace internal {

class JsonValueBuilder;

// A pointer into a contiguous array that knows the array's bounds and crashes
// when it is moved or read outside them.
template <typename T>
class CheckedContiguousIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::remove_cv_t<T>;
  using difference_type = ptrdiff_t;
  using pointer = T*;
  using reference = T&;

  CheckedContiguousIterator() = default;
  CheckedContiguousIterator(T* start, T* current, T* end)
      : start_(start), current_(current), end_(end) {
    CHECK(start <= current && current <= end);
  }
  // An iterator converts to its read-only form.
  template <typename U>
  requires(std::is_same_v<const U, T> && !std::is_same_v<U, T>)
      CheckedContiguousIterator(const CheckedContiguousIterator<U>& other)
      : start_(other.start_), current_(other.current_), end_(other.end_) {}

  T& operator*() const {
    CHECK(current_ != end_);
    return *current_;
  }
  T* operator->() const {
    CHECK(current_ != end_);
    return current_;
  }
  T& operator[](difference_type n) const {
    CHECK(n >= 0 && n < end_ - current_);
    return current_[n];
  }
  CheckedContiguousIterator& operator++() {
    CHECK(current_ != end_);
    ++current_;
    return *this;
  }
  CheckedContiguousIterator operator++(int) {
    CheckedContiguousIterator old = *this;
    ++*this;
    return old;
  }
  CheckedContiguousIterator& operator--() {
    CHECK(current_ != start_);
    --current_;
    return *this;
  }
  CheckedContiguousIterator operator--(int) {
    CheckedContiguousIterator old = *this;
    --*this;
    return old;
  }
  CheckedContiguousIterator& operator+=(difference_type n) {
    CHECK(n <= end_ - current_ && n >= start_ - current_);
    current_ += n;
    return *this;
  }
  CheckedContiguousIterator& operator-=(difference_type n) {
    return *this += -n;
  }
  friend CheckedContiguousIterator operator+(CheckedContiguousIterator it,
                                             difference_type n) {
    return it += n;
  }
  friend CheckedContiguousIterator operator+(difference_type n,
                                             CheckedContiguousIterator it) {
    return it += n;
  }
  friend CheckedContiguousIterator operator-(CheckedContiguousIterator it,
                                             difference_type n) {
    return it -= n;
  }
  friend difference_type operator-(const CheckedContiguousIterator& a,
                                   const CheckedContiguousIterator& b) {
    CHECK(a.start_ == b.start_ && a.end_ == b.end_);
    return a.current_ - b.current_;
  }
  friend bool operator==(const CheckedContiguousIterator& a,
                         const CheckedContiguousIterator& b) {
    CHECK(a.start_ == b.start_ && a.end_ == b.end_);
    return a.current_ == b.current_;
  }
  friend auto operator<=>(const CheckedContiguousIterator& a,
                          const CheckedContiguousIterator& b) {
    CHECK(a.start_ == b.start_ && a.end_ == b.end_);
    return a.current_ <=> b.current_;
  }

 private:
  template <typename U>
  friend class CheckedContiguousIterator;

  T* start_ = nullptr;
  T* current_ = nullptr;
  T* end_ = nullptr;
};

// Walks the entries of a Value::Dict in key order, yielding (key, value)
// pairs of references.
template <bool kConst>
class DictIterator {
 public:
  using Entry = std::pair<std::string, std::unique_ptr<Value>>;
  using ValueRef = std::conditional_t<kConst, const Value&, Value&>;
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = std::pair<const std::string&, ValueRef>;
  using difference_type = ptrdiff_t;
  using reference = value_type;

  // Lets `it->first` and `it->second` work on the pair made on the fly.
  class Arrow {
   public:
    explicit Arrow(value_type pair) : pair_(pair) {}
    const value_type* operator->() const { return &pair_; }

   private:
    value_type pair_;
  };
  using pointer = Arrow;

  DictIterator() = default;
  explicit DictIterator(CheckedContiguousIterator<const Entry> it) : it_(it) {}
  template <bool kOtherConst>
  requires(kConst && !kOtherConst)
      DictIterator(const DictIterator<kOtherConst>& other)
      : it_(other.it_) {}

  reference operator*() const { return {it_->first, *it_->second}; }
  Arrow operator->() const { return Arrow(**this); }
  DictIterator& operator++() {
    ++it_;
    return *this;
  }
  DictIterator operator++(int) {
    DictIterator old = *this;
    ++it_;
    return old;
  }
  DictIterator& operator--() {
    --it_;
    return *this;
  }
  DictIterator operator--(int) {
    DictIterator old = *this;
    --it_;
    return old;
  }
  friend bool operator==(const DictIterator& a, const DictIterator& b) {
    return a.it_ == b.it_;
  }

 private:
  template <bool kOtherConst>
  friend class DictIterator;
  friend class ::base::Value;

  CheckedContiguousIterator<const Entry> it_;
};

}  // namespace internal

class Value {
 public:
  using BlobStorage = std::vector<uint8_t>;

  // The kind of a value; one byte, and the index of the dispatch tables.
  enum class Type : unsigned char {
    kNone = 0,
    kBoolean = 1,
    kInteger = 2,
    kDouble = 3,
    kString = 4,
    kBinary = 5,
    kDictionary = 6,
    kList = 7,
  };

  class List;

  // String keys to owned values, kept in a sorted array (bytes compared
  // unsigned; a prefix sorts first). Each value lives in its own heap block,
  // so a pointer to it stays valid until that key is replaced or removed.
  class Dict {
   public:
    using iterator = internal::DictIterator<false>;
    using const_iterator = internal::DictIterator<true>;

    Dict();
    Dict(Dict&& other) noexcept;
    Dict& operator=(Dict&& other) noexcept;
    Dict(const Dict&) = delete;
    Dict& operator=(const Dict&) = delete;
    ~Dict();

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }

    iterator begin() { return iterator(MakeIterator(0)); }
    iterator end() { return iterator(MakeIterator(entries_.size())); }
    const_iterator begin() const { return const_iterator(MakeIterator(0)); }
    const_iterator end() const {
      return const_iterator(MakeIterator(entries_.size()));
    }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    bool contains(std::string_view key) const;

    Value* Find(std::string_view key);
    const Value* Find(std::string_view key) const;
    // Present only when the key holds an integer.
    std::optional<int> FindInt(std::string_view key) const;
    // Present when the key holds a double or an integer (widened).
    std::optional<double> FindDouble(std::string_view key) const;
    const std::string* FindString(std::string_view key) const;
    std::string* FindString(std::string_view key);
    const Dict* FindDict(std::string_view key) const;
    Dict* FindDict(std::string_view key);
    const List* FindList(std::string_view key) const;
    List* FindList(std::string_view key);
    const BlobStorage* FindBlob(std::string_view key) const;
    BlobStorage* FindBlob(std::string_view key);

    // Store under `key`, replacing any value there; the result is the stored
    // value.
    Value* Set(std::string_view key, Value&& value) &;
    Value* Set(std::string_view key, bool value) &;
    Value* Set(std::string_view key, int value) &;
    Value* Set(std::string_view key, double value) &;
    Value* Set(std::string_view key, std::string_view value) &;
    Value* Set(std::string_view key, const char* value) &;
    Value* Set(std::string_view key, std::string&& value) &;
    Value* Set(std::string_view key, BlobStorage&& value) &;
    Value* Set(std::string_view key, Dict&& value) &;
    Value* Set(std::string_view key, List&& value) &;

    // The same stores on a dictionary being built as a temporary, so that
    // sets can be chained: Dict().Set("a", 1).Set("b", "x").
    Dict&& Set(std::string_view key, Value&& value) &&;
    Dict&& Set(std::string_view key, bool value) &&;
    Dict&& Set(std::string_view key, int value) &&;
    Dict&& Set(std::string_view key, std::string_view value) &&;
    Dict&& Set(std::string_view key, const char* value) &&;
    Dict&& Set(std::string_view key, std::string&& value) &&;
    Dict&& Set(std::string_view key, Dict&& value) &&;

    // The dictionary under `key`; an empty one is stored first when the key
    // is absent or holds another kind.
    Dict* GetOrCreateDict(std::string_view key);

    bool Remove(std::string_view key);
    std::optional<Value> Extract(std::string_view key);
    // Returns the iterator to the entry after the erased one.
    iterator erase(iterator pos);
    iterator erase(const_iterator pos);

    // Paths are keys joined by "."; there is no escape for a "." in a key.
    // A trailing "." ends the walk at the component before it.
    const Value* FindByDottedPath(std::string_view path) const;
    Value* FindByDottedPath(std::string_view path);
    // Creates the missing dictionaries on the way. Null, and nothing stored,
    // when a component on the way holds something other than a dictionary.
    Value* SetByDottedPath(std::string_view path, Value&& value);
    // Dictionaries left empty by the extraction are removed too. Here a
    // trailing "." names the empty key inside the dictionary before it.
    std::optional<Value> ExtractByDottedPath(std::string_view path);
    bool RemoveByDottedPath(std::string_view path);

    Dict Clone() const;
    bool operator==(const Dict& other) const;

    // Pretty-printed JSON, whether or not the writer succeeded; written
    // beside the JSON writer, which the value tree does not use.
    std::string DebugString() const;

   private:
    using Entry = std::pair<std::string, std::unique_ptr<Value>>;
    friend class Value;
    friend class internal::JsonValueBuilder;

    internal::CheckedContiguousIterator<const Entry> MakeIterator(
        size_t index) const {
      const Entry* data = entries_.data();
      return {data, data + index, data + entries_.size()};
    }
    // Index of the first entry whose key is not below `key`.
    size_t LowerBound(std::string_view key) const;
    size_t IndexOf(std::string_view key) const;  // npos when absent
    Value* SetImpl(std::string_view key, std::unique_ptr<Value> value);

    std::vector<Entry> entries_;
  };

  // A sequence of values stored inline; appending may move every element.
  class List {
   public:
    using iterator = internal::CheckedContiguousIterator<Value>;
    using const_iterator = internal::CheckedContiguousIterator<const Value>;

    List();
    List(List&& other) noexcept;
    List& operator=(List&& other) noexcept;
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    ~List();

    bool empty() const { return storage_.empty(); }
    size_t size() const { return storage_.size(); }

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    Value& operator[](size_t index);
    const Value& operator[](size_t index) const;
    Value& back();
    const Value& back() const;

    void Append(Value&& value);
    void Append(bool value);
    void Append(int value);
    void Append(double value);
    void Append(std::string_view value);
    void Append(const char* value);
    void Append(std::string&& value);
    void Append(Dict&& value);
    void Append(List&& value);

    void reserve(size_t capacity);

    // True when some element is a string with exactly these bytes.
    bool ContainsString(std::string_view value) const;

    List Clone() const;
    bool operator==(const List& other) const;

   private:
    friend class Value;
    friend class internal::JsonValueBuilder;
    std::vector<Value> storage_;
  };

  Value();
  explicit Value(Type type);
  explicit Value(bool value);
  explicit Value(int value);
  // NaN and the infinities are stored as 0.0, with a non-fatal report.
  explicit Value(double value);
  explicit Value(std::string_view value);
  explicit Value(const char* value);
  explicit Value(std::string&& value) noexcept;
  explicit Value(BlobStorage&& value) noexcept;
  explicit Value(Dict&& value) noexcept;
  explicit Value(List&& value) noexcept;
  // Pointers other than C strings would silently become booleans.
  explicit Value(const void*) = delete;

  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  Type type() const { return type_; }
  bool is_none() const { return type_ == Type::kNone; }
  bool is_bool() const { return type_ == Type::kBoolean; }
  bool is_int() const { return type_ == Type::kInteger; }
  bool is_double() const { return type_ == Type::kDouble; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_blob() const { return type_ == Type::kBinary; }
  bool is_dict() const { return type_ == Type::kDictionary; }
  bool is_list() const { return type_ == Type::kList; }

  // Typed getters crash on any other kind: test the kind first whenever it
  // comes from outside data.
  bool GetBool() const;
  int GetInt() const;
  // A double, or an integer widened to a double.
  double GetDouble() const;
  const std::string& GetString() const;
  std::string& GetString();
  const BlobStorage& GetBlob() const;
  const Dict& GetDict() const;
  Dict& GetDict();
  const List& GetList() const;
  List& GetList();
  // Moves the dictionary out; this value stays an empty dictionary.
  Dict TakeDict() &&;

  std::optional<bool> GetIfBool() const;
  const std::string* GetIfString() const;
  std::string* GetIfString();
  const Dict* GetIfDict() const;
  Dict* GetIfDict();
  // The same on the result of a find, which may be null.
  static const std::string* GetIfString(const Value* value);
  static const Dict* GetIfDict(const Value* value);
  static std::optional<bool> GetIfBool(const Value* value);

  Value Clone() const;
  // Same kind and same contents; integer 1 and double 1.0 differ.
  bool operator==(const Value& other) const;

  // Pretty-printed JSON, whether or not the writer succeeded; written beside
  // the JSON writer, which the value tree does not use.
  std::string DebugString() const;

  // The kind's name ("null", "boolean", ...).
  static void TypeToStream(logging::LogStream& out, Type type);

 private:
  friend class ValueView;
  friend class internal::JsonValueBuilder;

  using DestroyFunction = void (*)(Value&);
  using CloneFunction = Value (*)(const Value&);
  using EqualsFunction = bool (*)(const Value&, const Value&);
  static const DestroyFunction kDestroyFunctions[8];
  static const CloneFunction kCloneFunctions[8];
  static const EqualsFunction kEqualsFunctions[8];

  void Destroy();
  void MoveFrom(Value&& other);

  union {
    bool bool_value_;
    int int_value_;
    double double_value_;
    std::string string_value_;
    BlobStorage blob_value_;
    Dict dict_value_;
    List list_value_;
  };
  Type type_;
};

// The kind's name, and values as DebugString() writes them: into a log line
// (values_stream.cc), and into a standard stream for tests
// (values_std_stream.cc).
logging::LogStream& operator<<(logging::LogStream& out, Value::Type type);
logging::LogStream& operator<<(logging::LogStream& out, const Value& value);
logging::LogStream& operator<<(logging::LogStream& out,
                               const Value::Dict& dict);
std::ostream& operator<<(std::ostream& out, Value::Type type);
std::ostream& operator<<(std::ostream& out, const Value& value);
std::ostream& operator<<(std::ostream& out, const Value::Dict& dict);

// The 64-bit number held as decimal text in a string value (64-bit times and
// sizes are stored so); empty for other kinds, other text or null.
std::optional<int64_t> StringValueToInt64(const Value* value);

// A read-only view of a value, or of a bare dictionary, list or scalar; the
// JSON writer's input. Valid only while the viewed value lives unchanged.
class ValueView {
 public:
  ValueView(bool value) : type_(Value::Type::kBoolean) { bool_ = value; }
  ValueView(int value) : type_(Value::Type::kInteger) { int_ = value; }
  ValueView(double value) : type_(Value::Type::kDouble) { double_ = value; }
  ValueView(std::string_view value) : type_(Value::Type::kString) {
    string_ = {value.data(), value.size()};
  }
  ValueView(const char* value) : ValueView(std::string_view(value)) {}
  ValueView(const std::string& value) : ValueView(std::string_view(value)) {}
  ValueView(const Value::BlobStorage& value) : type_(Value::Type::kBinary) {
    blob_ = &value;
  }
  ValueView(const Value::Dict& value) : type_(Value::Type::kDictionary) {
    dict_ = &value;
  }
  ValueView(const Value::List& value) : type_(Value::Type::kList) {
    list_ = &value;
  }
  ValueView(const Value& value);
  ValueView(const void*) = delete;

  Value::Type type() const { return type_; }
  bool GetBool() const {
    CHECK(type_ == Value::Type::kBoolean);
    return bool_;
  }
  int GetInt() const {
    CHECK(type_ == Value::Type::kInteger);
    return int_;
  }
  double GetDouble() const {
    CHECK(type_ == Value::Type::kDouble);
    return double_;
  }
  std::string_view GetString() const {
    CHECK(type_ == Value::Type::kString);
    return {string_.data, string_.size};
  }
  const Value::BlobStorage& GetBlob() const {
    CHECK(type_ == Value::Type::kBinary);
    return *blob_;
  }
  const Value::Dict& GetDict() const {
    CHECK(type_ == Value::Type::kDictionary);
    return *dict_;
  }
  const Value::List& GetList() const {
    CHECK(type_ == Value::Type::kList);
    return *list_;
  }

 private:
  struct StringPayload {
    const char* data;
    size_t size;
  };
  union {
    bool bool_;
    int int_;
    double double_;
    StringPayload string_;
    const Value::BlobStorage* blob_;
    const Value::Dict* dict_;
    const Value::List* list_;
  };
  Value::Type type_;
};

}  // namespace base

#endif  // BASE_VALUES_H_
