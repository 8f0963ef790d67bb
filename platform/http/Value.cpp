// Remote-function values: construction, conversions, date-time and Base64 helpers.
#include "platform/http/Value.h"

#include "system/DateTime.h"
#include "system/Utils.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tessel::http {

namespace {

const Value kNull;
const Record kEmptyRecord;
const Array kEmptyArray;
const std::string kEmptyText;

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::int64_t SaturateToInt64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

std::int32_t SaturateToInt32(std::int64_t v) {
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
    s = TrimSpace(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<double> ParseDouble(std::string_view s) {
    s = TrimSpace(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string FormatDouble(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, p);
}

std::string FormatCurrency(std::int64_t scaled) {
    bool neg = scaled < 0;
    // Work in unsigned so that the minimum value does not overflow.
    std::uint64_t u = neg ? (~static_cast<std::uint64_t>(scaled) + 1) : static_cast<std::uint64_t>(scaled);
    std::string out = neg ? "-" : "";
    out += std::to_string(u / 10000);
    std::uint64_t frac = u % 10000;
    if (frac != 0) {
        char digits[5];
        std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(frac));
        std::string f(digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out;
}

bool ReadDigits(std::string_view& s, std::size_t n, int& out) {
    if (s.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    s.remove_prefix(n);
    return true;
}

bool Eat(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

int Base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

void AppendQuoted(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    out += '"';
}

void AppendDebug(std::string& out, const Value& v);

void AppendDebugRecord(std::string& out, const Record& r) {
    out += '{';
    bool first = true;
    for (const auto& m : r) {
        if (!first) out += ", ";
        first = false;
        out += m.name;
        out += ": ";
        AppendDebug(out, m.value);
    }
    out += '}';
}

void AppendDebug(std::string& out, const Value& v) {
    switch (v.Type()) {
        case ValueType::Null:
            out += "null";
            break;
        case ValueType::Boolean:
            out += v.AsBoolean() ? "true" : "false";
            break;
        case ValueType::Integer:
        case ValueType::LargeInt:
        case ValueType::Float:
            out += v.AsText();
            break;
        case ValueType::Currency:
            out += "currency(" + v.AsText() + ")";
            break;
        case ValueType::DateTime:
            out += "datetime(" + v.AsText() + ")";
            break;
        case ValueType::Text:
            AppendQuoted(out, v.AsText());
            break;
        case ValueType::Stream:
            out += "stream(" + Base64Encode(v.AsStream()) + ")";
            break;
        case ValueType::Record:
            AppendDebugRecord(out, v.AsRecord());
            break;
        case ValueType::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.AsArray()) {
                if (!first) out += ", ";
                first = false;
                AppendDebug(out, item);
            }
            out += ']';
            break;
        }
        case ValueType::Function:
            out += v.FunctionName();
            AppendDebugRecord(out, v.AsRecord());
            break;
        case ValueType::Error:
            out += "error(";
            AppendQuoted(out, v.ErrorMessage());
            out += ')';
            break;
    }
}

}  // namespace

std::string_view TypeName(ValueType type) {
    switch (type) {
        case ValueType::Null:
            return "Null";
        case ValueType::Boolean:
            return "Boolean";
        case ValueType::Integer:
            return "Integer";
        case ValueType::LargeInt:
            return "LargeInt";
        case ValueType::Float:
            return "Float";
        case ValueType::Currency:
            return "Currency";
        case ValueType::DateTime:
            return "DateTime";
        case ValueType::Text:
            return "Text";
        case ValueType::Stream:
            return "Stream";
        case ValueType::Record:
            return "Record";
        case ValueType::Array:
            return "Array";
        case ValueType::Function:
            return "Function";
        case ValueType::Error:
            return "Error";
    }
    return "Unknown";
}

bool NamesEqual(std::string_view a, std::string_view b) noexcept {
    return SameText(a, b);
}

// ---- Value ----

Value::Value() noexcept = default;
Value::~Value() = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(Value&& other) noexcept = default;

Value::Value(const Value& other)
    : type_(other.type_),
      bool_(other.bool_),
      int_(other.int_),
      float_(other.float_),
      text_(other.text_),
      record_(other.record_ ? std::make_unique<Record>(*other.record_) : nullptr),
      array_(other.array_ ? std::make_unique<Array>(*other.array_) : nullptr) {}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value Value::Boolean(bool v) {
    Value r;
    r.type_ = ValueType::Boolean;
    r.bool_ = v;
    return r;
}
Value Value::Integer(std::int32_t v) {
    Value r;
    r.type_ = ValueType::Integer;
    r.int_ = v;
    return r;
}
Value Value::LargeInt(std::int64_t v) {
    Value r;
    r.type_ = ValueType::LargeInt;
    r.int_ = v;
    return r;
}
Value Value::Float(double v) {
    Value r;
    r.type_ = ValueType::Float;
    r.float_ = v;
    return r;
}
Value Value::Currency(double v) {
    return CurrencyScaled(SaturateToInt64(std::round(v * 10000.0)));
}
Value Value::CurrencyScaled(std::int64_t scaled) {
    Value r;
    r.type_ = ValueType::Currency;
    r.int_ = scaled;
    return r;
}
Value Value::DateTime(double days) {
    Value r;
    r.type_ = ValueType::DateTime;
    r.float_ = days;
    return r;
}
Value Value::Text(std::string v) {
    Value r;
    r.type_ = ValueType::Text;
    r.text_ = std::move(v);
    return r;
}
Value Value::JsonStringBody(std::string body) {
    Value r = Text(std::move(body));
    r.bool_ = true;
    return r;
}

namespace {

// The text a JSON string body stands for (the escapes of RFC 8259; a broken one is kept as written).
std::string DecodeJsonStringBody(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto hex4 = [&](std::size_t at, unsigned& v) {
        if (at + 4 > s.size()) return false;
        v = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            const char c = s[k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
        }
        return true;
    };
    const auto utf8 = [&](unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char e = s[++i];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = 0, low = 0;
                if (!hex4(i + 1, cp)) {
                    out += "\\u";
                    break;
                }
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u' &&
                    hex4(i + 3, low) && low >= 0xDC00 && low < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                utf8(cp);
                break;
            }
            default: out += e; break;  // \" \\ \/
        }
    }
    return out;
}

}  // namespace

const std::string& Value::PlainText(std::string& scratch) const {
    if (type_ != ValueType::Text || !bool_) return text_;
    scratch = DecodeJsonStringBody(text_);
    return scratch;
}

Value Value::Stream(std::string bytes) {
    Value r;
    r.type_ = ValueType::Stream;
    r.text_ = std::move(bytes);
    return r;
}
Value Value::NewRecord() {
    return NewRecord(Record());
}
Value Value::NewRecord(Record rec) {
    Value r;
    r.type_ = ValueType::Record;
    r.record_ = std::make_unique<Record>(std::move(rec));
    return r;
}
Value Value::NewArray() {
    return NewArray(Array());
}
Value Value::NewArray(Array a) {
    Value r;
    r.type_ = ValueType::Array;
    r.array_ = std::make_unique<Array>(std::move(a));
    return r;
}
Value Value::Function(std::string name) {
    return Function(std::move(name), Record());
}
Value Value::Function(std::string name, Record params) {
    Value r;
    r.type_ = ValueType::Function;
    r.text_ = std::move(name);
    r.record_ = std::make_unique<Record>(std::move(params));
    return r;
}
Value Value::Error(std::string message) {
    Value r;
    r.type_ = ValueType::Error;
    r.text_ = std::move(message);
    return r;
}

std::string Value::AsText() const {
    switch (type_) {
        case ValueType::Boolean:
            return bool_ ? "True" : "False";
        case ValueType::Integer:
        case ValueType::LargeInt:
            return std::to_string(int_);
        case ValueType::Float:
            return FormatDouble(float_);
        case ValueType::Currency:
            return FormatCurrency(int_);
        case ValueType::DateTime:
            return FormatIsoDateTime(float_);
        case ValueType::Text:
            if (bool_) return DecodeJsonStringBody(text_);
            return text_;
        case ValueType::Stream:
        case ValueType::Error:
            return text_;
        default:
            return std::string();
    }
}

bool Value::AsBoolean() const {
    switch (type_) {
        case ValueType::Boolean:
            return bool_;
        case ValueType::Integer:
        case ValueType::LargeInt:
        case ValueType::Currency:
            return int_ != 0;
        case ValueType::Float:
        case ValueType::DateTime:
            return float_ != 0 && !std::isnan(float_);
        case ValueType::Text: {
            std::string scratch;
            std::string_view t = TrimSpace(PlainText(scratch));
            if (NamesEqual(t, "true") || NamesEqual(t, "yes") || NamesEqual(t, "t") || NamesEqual(t, "y"))
                return true;
            if (auto n = ParseDouble(t)) return *n != 0;
            return false;
        }
        default:
            return false;
    }
}

std::int64_t Value::AsLargeInt() const {
    switch (type_) {
        case ValueType::Boolean:
            return bool_ ? 1 : 0;
        case ValueType::Integer:
        case ValueType::LargeInt:
            return int_;
        case ValueType::Currency:
            return int_ / 10000;
        case ValueType::Float:
        case ValueType::DateTime:
            return SaturateToInt64(float_);
        case ValueType::Text: {
            std::string scratch;
            const std::string& text = PlainText(scratch);
            if (auto n = ParseInt(text)) return *n;
            if (auto d = ParseDouble(text)) return SaturateToInt64(*d);
            if (NamesEqual(TrimSpace(text), "true")) return 1;
            return 0;
        }
        default:
            return 0;
    }
}

std::int32_t Value::AsInteger() const {
    return SaturateToInt32(AsLargeInt());
}

double Value::AsFloat() const {
    switch (type_) {
        case ValueType::Boolean:
            return bool_ ? 1 : 0;
        case ValueType::Integer:
        case ValueType::LargeInt:
            return static_cast<double>(int_);
        case ValueType::Currency:
            return static_cast<double>(int_) / 10000.0;
        case ValueType::Float:
        case ValueType::DateTime:
            return float_;
        case ValueType::Text: {
            std::string scratch;
            const std::string& text = PlainText(scratch);
            if (auto d = ParseDouble(text)) return *d;
            if (auto dt = ParseIsoDateTime(text)) return *dt;
            return 0;
        }
        default:
            return 0;
    }
}

std::int64_t Value::AsCurrencyScaled() const {
    switch (type_) {
        case ValueType::Currency:
            return int_;
        case ValueType::Integer:
        case ValueType::LargeInt:
            if (int_ > std::numeric_limits<std::int64_t>::max() / 10000)
                return std::numeric_limits<std::int64_t>::max();
            if (int_ < std::numeric_limits<std::int64_t>::min() / 10000)
                return std::numeric_limits<std::int64_t>::min();
            return int_ * 10000;
        default:
            return SaturateToInt64(std::round(AsFloat() * 10000.0));
    }
}

double Value::AsDateTime() const {
    switch (type_) {
        case ValueType::DateTime:
        case ValueType::Float:
            return float_;
        case ValueType::Text: {
            std::string scratch;
            const std::string& text = PlainText(scratch);
            if (auto dt = ParseIsoDateTime(text)) return *dt;
            if (auto d = ParseDouble(text)) return *d;
            return 0;
        }
        default:
            return AsFloat();
    }
}

std::string Value::AsStream() const {
    switch (type_) {
        case ValueType::Stream:
            return text_;
        case ValueType::Text: {
            std::string scratch;
            const std::string& text = PlainText(scratch);
            if (auto bytes = Base64Decode(text)) return *bytes;
            return text;
        }
        case ValueType::Null:
        case ValueType::Record:
        case ValueType::Array:
        case ValueType::Function:
            return std::string();
        default:
            return AsText();
    }
}

const Record& Value::AsRecord() const {
    if ((type_ == ValueType::Record || type_ == ValueType::Function) && record_) return *record_;
    return kEmptyRecord;
}

const Array& Value::AsArray() const {
    if (type_ == ValueType::Array && array_) return *array_;
    return kEmptyArray;
}

const std::string& Value::FunctionName() const {
    return type_ == ValueType::Function ? text_ : kEmptyText;
}
const std::string& Value::ErrorMessage() const {
    return type_ == ValueType::Error ? text_ : kEmptyText;
}

Record& Value::MutableRecord() {
    if (type_ == ValueType::Null) *this = NewRecord();
    if (type_ != ValueType::Record && type_ != ValueType::Function)
        throw ValueError("a " + std::string(TypeName(type_)) + " value cannot be used as a Record");
    if (!record_) record_ = std::make_unique<Record>();
    return *record_;
}

Array& Value::MutableArray() {
    if (type_ == ValueType::Null) *this = NewArray();
    if (type_ != ValueType::Array)
        throw ValueError("a " + std::string(TypeName(type_)) + " value cannot be used as an Array");
    return *array_;
}

const Value& Value::operator[](std::string_view name) const {
    return AsRecord().Get(name);
}

void Value::Clear() noexcept {
    *this = Value();
}

bool operator==(const Value& a, const Value& b) {
    if (a.type_ != b.type_) return false;
    switch (a.type_) {
        case ValueType::Null:
            return true;
        case ValueType::Boolean:
            return a.bool_ == b.bool_;
        case ValueType::Integer:
        case ValueType::LargeInt:
        case ValueType::Currency:
            return a.int_ == b.int_;
        case ValueType::Float:
        case ValueType::DateTime:
            return a.float_ == b.float_;
        case ValueType::Text: {
            if (a.bool_ == b.bool_) return a.text_ == b.text_;
            std::string x, y;
            return a.PlainText(x) == b.PlainText(y);
        }
        case ValueType::Stream:
        case ValueType::Error:
            return a.text_ == b.text_;
        case ValueType::Array: {
            const Array& x = a.AsArray();
            const Array& y = b.AsArray();
            if (x.Count() != y.Count()) return false;
            for (std::size_t i = 0; i < x.Count(); ++i)
                if (!(x[i] == y[i])) return false;
            return true;
        }
        case ValueType::Function:
            if (a.text_ != b.text_) return false;
            [[fallthrough]];
        case ValueType::Record: {
            const Record& x = a.AsRecord();
            const Record& y = b.AsRecord();
            if (x.Count() != y.Count()) return false;
            auto i = x.begin();
            auto j = y.begin();
            for (; i != x.end(); ++i, ++j)
                if (!NamesEqual(i->name, j->name) || !(i->value == j->value)) return false;
            return true;
        }
    }
    return false;
}

std::string Value::DebugString() const {
    std::string out;
    AppendDebug(out, *this);
    return out;
}

// ---- Record ----

Record::Record() = default;
Record::~Record() = default;
Record::Record(const Record&) = default;
Record::Record(Record&&) noexcept = default;
Record& Record::operator=(const Record&) = default;
Record& Record::operator=(Record&&) noexcept = default;

void Record::Reindex() {
    index_.clear();
    if (members_.size() < kIndexFrom) return;
    index_.reserve(members_.size() * 2);
    for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(LowerCase(members_[i].name), i);
}

const Value* Record::Find(std::string_view name) const {
    if (!index_.empty()) {
        auto it = index_.find(LowerCase(name));
        return it == index_.end() ? nullptr : &members_[it->second].value;
    }
    for (const auto& m : members_)
        if (NamesEqual(m.name, name)) return &m.value;
    return nullptr;
}

Value* Record::Find(std::string_view name) {
    return const_cast<Value*>(static_cast<const Record*>(this)->Find(name));
}

bool Record::Has(std::string_view name) const {
    return Find(name) != nullptr;
}

const Value& Record::Get(std::string_view name) const {
    const Value* v = Find(name);
    return v ? *v : kNull;
}

Value& Record::Ensure(std::string_view name) {
    if (Value* v = Find(name)) return *v;
    members_.push_back(Member{std::string(name), Value()});
    if (!index_.empty())
        index_.emplace(LowerCase(name), members_.size() - 1);
    else if (members_.size() >= kIndexFrom)
        Reindex();
    return members_.back().value;
}

Value& Record::Set(std::string_view name, Value v) {
    Value& slot = Ensure(name);
    slot = std::move(v);
    return slot;
}

bool Record::Remove(std::string_view name) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (NamesEqual(it->name, name)) {
            members_.erase(it);
            Reindex();
            return true;
        }
    }
    return false;
}

// ---- Array ----

Array::Array() = default;
Array::~Array() = default;
Array::Array(const Array&) = default;
Array::Array(Array&&) noexcept = default;
Array& Array::operator=(const Array&) = default;
Array& Array::operator=(Array&&) noexcept = default;

const Value& Array::Get(std::size_t index) const {
    return index < items_.size() ? items_[index] : kNull;
}

Value& Array::At(std::size_t index) {
    if (index >= items_.size()) items_.resize(index + 1);
    return items_[index];
}

Value& Array::Add(Value v) {
    items_.push_back(std::move(v));
    return items_.back();
}

// ---- date-times ----

std::string FormatIsoDateTime(double days) {
    return DateTimeToISO8601(days);
}

std::optional<double> ParseIsoDateTime(std::string_view s) {
    s = TrimSpace(s);
    if (s.size() >= 5 && s[4] == '-') return ISO8601ToDateTime(s);
    // The basic form: YYYYMMDD, then optionally THH:MM[:SS[.fff]][Z].
    TDateTimeParts t;
    if (!ReadDigits(s, 4, t.Year) || !ReadDigits(s, 2, t.Month) || !ReadDigits(s, 2, t.Day))
        return std::nullopt;
    if (!s.empty()) {
        if (!Eat(s, 'T') && !Eat(s, 't')) return std::nullopt;
        if (!ReadDigits(s, 2, t.Hour)) return std::nullopt;
        bool colons = Eat(s, ':');
        if (!ReadDigits(s, 2, t.Minute)) return std::nullopt;
        if (!s.empty() && s.front() != 'Z' && s.front() != 'z') {
            if (colons && !Eat(s, ':')) return std::nullopt;
            if (!ReadDigits(s, 2, t.Second)) return std::nullopt;
            if (Eat(s, '.') || Eat(s, ',')) {
                std::size_t digits = 0;
                int ms = 0;
                while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
                    if (digits < 3) ms = ms * 10 + (s.front() - '0');
                    ++digits;
                    s.remove_prefix(1);
                }
                if (digits == 0) return std::nullopt;
                for (std::size_t d = digits; d < 3; ++d) ms *= 10;
                t.Millisecond = ms;
            }
        }
        if (!Eat(s, 'Z')) Eat(s, 'z');
        if (!s.empty()) return std::nullopt;
    }
    return TryEncodeDateTime(t);
}

// ---- Base64 ----

std::string Base64Encode(std::string_view bytes) {
    std::string out(Base64Length(bytes.size()), '\0');
    Base64EncodeTo(out.data(), bytes);
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned acc = 0;
    int bits = 0;
    std::size_t digits = 0, padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) return std::nullopt;  // data after padding
        int d = Base64Digit(c);
        if (d < 0) return std::nullopt;
        ++digits;
        acc = (acc << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    std::size_t rem = digits % 4;
    if (rem == 1) return std::nullopt;
    if (padding > 0 && (rem == 0 || padding != 4 - rem)) return std::nullopt;
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-canonical trailing bits
    return out;
}

}  // namespace tessel::http
