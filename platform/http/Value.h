// Remote-function values: the one tree type that carries call parameters and results.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessel::http {

class Record;
class Array;

enum class ValueType {
    Null,
    Boolean,
    Integer,   // 32-bit
    LargeInt,  // 64-bit
    Float,
    Currency,  // fixed point, 4 decimal places
    DateTime,  // day count since 1899-12-30, local wall time
    Text,      // UTF-8
    Stream,    // raw bytes
    Record,
    Array,
    Function,  // function call: name + parameter record
    Error,     // error message
};

// Name of a type for messages ("Record", "LargeInt", ...).
std::string_view TypeName(ValueType type);

// Raised by the mutating accessors when a value of one type is used as another
// (for example MutableArray() on a text). Readers never raise.
class ValueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A value is a deep, copyable tree. Typed readers (AsText, AsInteger, ...) convert between types and
// answer an empty/zero/false value when a conversion makes no sense; they never throw.
// Not thread-safe: one value belongs to one call at a time.
class Value {
  public:
    Value() noexcept;  // null
    ~Value();
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;

    static Value Boolean(bool v);
    static Value Integer(std::int32_t v);
    static Value LargeInt(std::int64_t v);
    static Value Float(double v);
    static Value Currency(double v);                   // rounded to 4 decimal places
    static Value CurrencyScaled(std::int64_t scaled);  // value * 10000
    static Value DateTime(double days);
    static Value Text(std::string v);
    // A text given as the body of a JSON string (escaped as a JSON writer escapes a text, valid
    // UTF-8, without the quotes; db::SaveJsonStringBody writes one): a JSON writer copies it as it
    // is, every reader sees the text it stands for. For large texts that go out in JSON answers (a
    // data set in its JSON form), so that they are written once.
    static Value JsonStringBody(std::string body);
    // The body of such a text; nullptr for every other value.
    const std::string* JsonStringBodyOf() const noexcept {
        return type_ == ValueType::Text && bool_ ? &text_ : nullptr;
    }
    static Value Stream(std::string bytes);
    static Value NewRecord();
    static Value NewRecord(Record r);
    static Value NewArray();
    static Value NewArray(Array a);
    static Value Function(std::string name);  // with an empty parameter record
    static Value Function(std::string name, Record params);
    static Value Error(std::string message);

    ValueType Type() const noexcept { return type_; }
    bool IsNull() const noexcept { return type_ == ValueType::Null; }
    bool IsRecord() const noexcept { return type_ == ValueType::Record; }
    bool IsArray() const noexcept { return type_ == ValueType::Array; }
    bool IsFunction() const noexcept { return type_ == ValueType::Function; }
    bool IsError() const noexcept { return type_ == ValueType::Error; }

    // Typed readers. Text and numbers convert both ways; a Text holding ISO 8601 converts to a
    // date-time and a Text holding Base64 to a stream (the JSON form of those types).
    std::string AsText() const;
    bool AsBoolean() const;
    std::int32_t AsInteger() const;  // saturates at the 32-bit range
    std::int64_t AsLargeInt() const;
    double AsFloat() const;
    std::int64_t AsCurrencyScaled() const;
    double AsDateTime() const;
    std::string AsStream() const;  // the bytes; Text is Base64-decoded when it is valid Base64

    // Direct views; an empty record/array/text when the value is of another type.
    // AsRecord() of a function call is its parameter record.
    const Record& AsRecord() const;
    const Array& AsArray() const;
    const std::string& FunctionName() const;  // empty unless a function call
    const std::string& ErrorMessage() const;  // empty unless an error

    // Mutable views. A null value becomes an empty record/array first; another type throws ValueError.
    Record& MutableRecord();  // also the parameters of a function call
    Array& MutableArray();

    // Shortcuts on a record (or function call): member by name, null when missing.
    const Value& operator[](std::string_view name) const;

    void Clear() noexcept;  // back to null

    // Deep equality; record member names compared without case, members in order; floats by value
    // (NaN never equals).
    friend bool operator==(const Value& a, const Value& b);

    // Compact readable form for test output and log lines (not a wire format).
    std::string DebugString() const;

  private:
    // The text of a Text value: text_, or decoded into scratch when text_ is a JSON string body.
    const std::string& PlainText(std::string& scratch) const;

    ValueType type_ = ValueType::Null;
    bool bool_ = false;  // Boolean: the value; Text: text_ is a JSON string body
    std::int64_t int_ = 0;  // Integer, LargeInt, Currency (scaled)
    double float_ = 0;      // Float, DateTime
    std::string text_;      // Text, Stream, Function name, Error message
    std::unique_ptr<Record> record_;
    std::unique_ptr<Array> array_;
};

struct Member {
    std::string name;  // as written
    Value value;
};

// Names compared without case (ASCII), kept as written, members in insertion order.
// Large records keep a name index, so lookups stay fast; rename members only through Set/Remove
// (a name changed through an iterator is not re-indexed).
class Record {
  public:
    Record();
    ~Record();
    Record(const Record&);
    Record(Record&&) noexcept;
    Record& operator=(const Record&);
    Record& operator=(Record&&) noexcept;

    std::size_t Count() const noexcept { return members_.size(); }
    bool Empty() const noexcept { return members_.empty(); }
    bool Has(std::string_view name) const;
    const Value* Find(std::string_view name) const;
    Value* Find(std::string_view name);
    const Value& Get(std::string_view name) const;  // a null value when missing
    const Value& operator[](std::string_view name) const { return Get(name); }
    // The member, added as null (with this spelling) when missing.
    Value& Ensure(std::string_view name);
    // Replaces the value of an existing member (keeping its spelling) or appends one.
    Value& Set(std::string_view name, Value v);
    bool Remove(std::string_view name);
    void Clear() noexcept {
        members_.clear();
        index_.clear();
    }

    Value& SetText(std::string_view name, std::string v) { return Set(name, Value::Text(std::move(v))); }
    Value& SetBoolean(std::string_view name, bool v) { return Set(name, Value::Boolean(v)); }
    Value& SetInteger(std::string_view name, std::int32_t v) { return Set(name, Value::Integer(v)); }
    Value& SetLargeInt(std::string_view name, std::int64_t v) { return Set(name, Value::LargeInt(v)); }
    Value& SetFloat(std::string_view name, double v) { return Set(name, Value::Float(v)); }
    Value& SetDateTime(std::string_view name, double v) { return Set(name, Value::DateTime(v)); }
    Value& SetStream(std::string_view name, std::string v) { return Set(name, Value::Stream(std::move(v))); }
    Record& NewRecord(std::string_view name) { return Set(name, Value::NewRecord()).MutableRecord(); }
    Array& NewArray(std::string_view name) { return Set(name, Value::NewArray()).MutableArray(); }

    // Typed readers of a member: empty, 0 or false when missing.
    std::string AsText(std::string_view name) const { return Get(name).AsText(); }
    bool AsBoolean(std::string_view name) const { return Get(name).AsBoolean(); }
    std::int32_t AsInteger(std::string_view name) const { return Get(name).AsInteger(); }
    std::int64_t AsLargeInt(std::string_view name) const { return Get(name).AsLargeInt(); }
    double AsFloat(std::string_view name) const { return Get(name).AsFloat(); }
    double AsDateTime(std::string_view name) const { return Get(name).AsDateTime(); }
    std::string AsStream(std::string_view name) const { return Get(name).AsStream(); }
    const Record& AsRecord(std::string_view name) const { return Get(name).AsRecord(); }
    const Array& AsArray(std::string_view name) const { return Get(name).AsArray(); }

    std::vector<Member>::const_iterator begin() const { return members_.begin(); }
    std::vector<Member>::const_iterator end() const { return members_.end(); }
    std::vector<Member>::iterator begin() { return members_.begin(); }
    std::vector<Member>::iterator end() { return members_.end(); }

  private:
    static constexpr std::size_t kIndexFrom = 16;  // members before a name index pays off
    void Reindex();

    std::vector<Member> members_;
    std::unordered_map<std::string, std::size_t> index_;  // lower-cased name -> position, when large
};

class Array {
  public:
    Array();
    ~Array();
    Array(const Array&);
    Array(Array&&) noexcept;
    Array& operator=(const Array&);
    Array& operator=(Array&&) noexcept;

    std::size_t Count() const noexcept { return items_.size(); }
    bool Empty() const noexcept { return items_.empty(); }
    const Value& Get(std::size_t index) const;  // a null value when out of range
    const Value& operator[](std::size_t index) const { return Get(index); }
    Value& At(std::size_t index);  // grows with nulls up to index
    Value& Add(Value v);
    void Clear() noexcept { items_.clear(); }

    std::vector<Value>::const_iterator begin() const { return items_.begin(); }
    std::vector<Value>::const_iterator end() const { return items_.end(); }
    std::vector<Value>::iterator begin() { return items_.begin(); }
    std::vector<Value>::iterator end() { return items_.end(); }

  private:
    std::vector<Value> items_;
};

// ASCII case-insensitive comparison, the rule for member and function names.
bool NamesEqual(std::string_view a, std::string_view b) noexcept;

// Date-times on the wire (day counts as in system/DateTime.h, local wall time).
// "2020-05-01T13:45:10", with ".zzz" only when the milliseconds are not zero.
std::string FormatIsoDateTime(double days);
// Reads the extended forms of system/DateTime.h ("YYYY-MM-DD", "YYYY-MM-DD(T| )HH:MM[:SS[.fff]]",
// optionally "Z", taken as written, or "+HH:MM"/"-HH:MM", converted to local time) and the basic
// form "YYYYMMDDTHH:MM:SS" that XML-RPC writes. nullopt for anything else.
std::optional<double> ParseIsoDateTime(std::string_view text);

// Standard Base64 with padding, no line breaks.
std::string Base64Encode(std::string_view bytes);
// Ignores ASCII whitespace; nullopt when the text is not valid Base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tessel::http
