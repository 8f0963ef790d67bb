#include "platform/http/InfoRecord.h"

#include <charconv>
#include <cmath>

#include "system/Utils.h"

namespace tessel::http {

namespace {

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool InfoRecord::NoCaseLess::operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char x = Lower(a[i]), y = Lower(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

void InfoRecord::Set(std::string_view name, Item value) {
    auto it = items_.find(name);
    if (it == items_.end())
        items_.emplace(std::string(name), std::move(value));
    else
        it->second = std::move(value);
}

bool InfoRecord::Has(std::string_view name) const {
    return items_.find(name) != items_.end() || objects_.find(name) != objects_.end();
}

const InfoRecord::Item* InfoRecord::Find(std::string_view name) const {
    auto it = items_.find(name);
    return it == items_.end() ? nullptr : &it->second;
}

std::string InfoRecord::AsString(std::string_view name) const {
    const Item* item = Find(name);
    if (!item) return {};
    if (auto* s = std::get_if<std::string>(item)) return *s;
    if (auto* b = std::get_if<bool>(item)) return *b ? "True" : "False";
    if (auto* i = std::get_if<std::int64_t>(item)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(item)) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, *d);
        return std::string(buf, r.ptr);
    }
    return {};
}

std::int64_t InfoRecord::AsInt(std::string_view name) const {
    const Item* item = Find(name);
    if (!item) return 0;
    if (auto* i = std::get_if<std::int64_t>(item)) return *i;
    if (auto* b = std::get_if<bool>(item)) return *b ? 1 : 0;
    if (auto* d = std::get_if<double>(item)) {
        if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;
        return static_cast<std::int64_t>(*d);
    }
    if (auto* s = std::get_if<std::string>(item)) {
        std::int64_t v = 0;
        auto r = std::from_chars(s->data(), s->data() + s->size(), v);
        return r.ec == std::errc() ? v : 0;
    }
    return 0;
}

double InfoRecord::AsFloat(std::string_view name) const {
    const Item* item = Find(name);
    if (!item) return 0;
    if (auto* d = std::get_if<double>(item)) return *d;
    if (auto* i = std::get_if<std::int64_t>(item)) return static_cast<double>(*i);
    if (auto* b = std::get_if<bool>(item)) return *b ? 1 : 0;
    if (auto* s = std::get_if<std::string>(item)) {
        double v = 0;
        auto r = std::from_chars(s->data(), s->data() + s->size(), v);
        return r.ec == std::errc() ? v : 0;
    }
    return 0;
}

bool InfoRecord::AsBool(std::string_view name) const {
    const Item* item = Find(name);
    if (!item) return false;
    if (auto* b = std::get_if<bool>(item)) return *b;
    if (auto* i = std::get_if<std::int64_t>(item)) return *i != 0;
    if (auto* d = std::get_if<double>(item)) return *d != 0;
    if (auto* s = std::get_if<std::string>(item)) {
        if (s->size() == 4 || s->size() == 1) {
            const std::string l = LowerCase(*s);
            return l == "true" || l == "1";
        }
    }
    return false;
}

void InfoRecord::SetObject(std::string_view name, std::shared_ptr<void> object) {
    auto it = objects_.find(name);
    if (it == objects_.end())
        objects_.emplace(std::string(name), std::move(object));
    else
        it->second = std::move(object);
}

std::shared_ptr<void> InfoRecord::FindObject(std::string_view name) const {
    auto it = objects_.find(name);
    return it == objects_.end() ? nullptr : it->second;
}

void InfoRecord::Remove(std::string_view name) {
    if (auto it = items_.find(name); it != items_.end()) items_.erase(it);
    if (auto it = objects_.find(name); it != objects_.end()) objects_.erase(it);
}

void InfoRecord::Clear() {
    items_.clear();
    objects_.clear();
}

}  // namespace tessel::http
