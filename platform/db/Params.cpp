// Params: lookup, array sizes, kind names.
#include "platform/db/Params.h"

#include <array>

#include "system/Utils.h"

namespace tessel::db {
namespace {

constexpr std::array<std::string_view, 5> kParamTypeNames = {"ptUnknown", "ptInput", "ptOutput", "ptInputOutput",
                                                             "ptResult"};

}  // namespace

std::string_view ParamTypeName(ParamType type) {
  auto i = static_cast<std::size_t>(type);
  return i < kParamTypeNames.size() ? kParamTypeNames[i] : kParamTypeNames[0];
}

std::optional<ParamType> ParamTypeFromName(std::string_view name) {
  for (std::size_t i = 0; i < kParamTypeNames.size(); ++i) {
    if (SameText(kParamTypeNames[i], name)) return static_cast<ParamType>(i);
  }
  return std::nullopt;
}

void Param::SetArraySize(std::int32_t n) { values_.resize(n < 1 ? 1 : static_cast<std::size_t>(n)); }

const Variant& Param::Value(std::size_t row) const {
  if (row >= values_.size()) {
    throw ParamError("parameter '" + name + "': row " + std::to_string(row) + " is beyond its array size " +
                     std::to_string(values_.size()));
  }
  return values_[row];
}

Variant& Param::Value(std::size_t row) { return const_cast<Variant&>(static_cast<const Param&>(*this).Value(row)); }

void Param::Clear() noexcept {
  for (auto& v : values_) v.Clear();
}

Param* Params::Find(std::string_view name) noexcept {
  for (auto& p : items_) {
    if (SameText(p.name, name)) return &p;
  }
  return nullptr;
}

const Param* Params::Find(std::string_view name) const noexcept { return const_cast<Params*>(this)->Find(name); }

Param& Params::ParamByName(std::string_view name) {
  if (Param* p = Find(name)) return *p;
  throw ParamError("parameter '" + std::string(name) + "' not found");
}

const Param& Params::ParamByName(std::string_view name) const { return const_cast<Params*>(this)->ParamByName(name); }

Param& Params::Add(Param param) {
  if (param.position == 0) param.position = static_cast<std::int32_t>(items_.size() + 1);
  items_.push_back(std::move(param));
  return items_.back();
}

Param& Params::Add(std::string name, FieldType type, ParamType kind) {
  return Add(Param(std::move(name), type, kind));
}

Param& Params::FindOrAdd(std::string_view name) {
  if (Param* p = Find(name)) return *p;
  return Add(Param(std::string(name)));
}

bool Params::Remove(std::string_view name) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (SameText(it->name, name)) {
      items_.erase(it);
      return true;
    }
  }
  return false;
}

std::int32_t Params::ArraySize() const noexcept {
  std::int32_t n = 1;
  for (const auto& p : items_) n = std::max(n, p.ArraySize());
  return n;
}

void Params::SetArraySize(std::int32_t n) {
  for (auto& p : items_) p.SetArraySize(n);
}

}  // namespace tessel::db
