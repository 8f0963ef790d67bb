// A small record of named values that providers keep per request or per connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace tessel::http {

// Named values; names compare without regard to ASCII case and keep the spelling first used.
// Readers never throw: a missing or differently typed member reads as empty, 0 or false
// (numbers and texts convert into each other where that is lossless enough to be useful).
// Not thread-safe: a record belongs to the events of one connection, which never run at once.
class InfoRecord {
  public:
    using Item = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

    void Set(std::string_view name, Item value);
    void SetString(std::string_view name, std::string value) { Set(name, Item(std::move(value))); }
    void SetInt(std::string_view name, std::int64_t value) { Set(name, Item(value)); }
    void SetFloat(std::string_view name, double value) { Set(name, Item(value)); }
    void SetBool(std::string_view name, bool value) { Set(name, Item(value)); }

    bool Has(std::string_view name) const;
    const Item* Find(std::string_view name) const;
    std::string AsString(std::string_view name) const;
    std::int64_t AsInt(std::string_view name) const;
    double AsFloat(std::string_view name) const;
    bool AsBool(std::string_view name) const;

    // Any object a provider wants to keep with the request (an open file, a parser state).
    // The record owns a share of it; it is released when the record is cleared.
    void SetObject(std::string_view name, std::shared_ptr<void> object);
    template <class T>
    std::shared_ptr<T> Object(std::string_view name) const {
        return std::static_pointer_cast<T>(FindObject(name));
    }

    void Remove(std::string_view name);
    void Clear();
    bool Empty() const { return items_.empty() && objects_.empty(); }
    std::size_t Size() const { return items_.size(); }

  private:
    struct NoCaseLess {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    std::shared_ptr<void> FindObject(std::string_view name) const;

    std::map<std::string, Item, NoCaseLess> items_;
    std::map<std::string, std::shared_ptr<void>, NoCaseLess> objects_;
};

}  // namespace tessel::http
