#include "server/ConnectionDefManager.h"

#include <charconv>
#include <filesystem>

#include "config/Settings.h"
#include "platform/db/ConnectionManager.h"
#include "platform/http/Value.h"
#include "server/Consts.h"
#include "system/Classes.h"
#include "system/DateTime.h"
#include "system/Utils.h"

namespace tessel {

namespace {

// The template with its first "%s" replaced by the argument.
std::string Format(std::string_view templ, std::string_view arg) {
    std::string out(templ);
    if (auto p = out.find("%s"); p != std::string::npos) out.replace(p, 2, arg);
    return out;
}

bool ParseBool(std::string_view key, std::string_view value) {
    if (SameText(value, "True")) return true;
    if (SameText(value, "False")) return false;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (!value.empty() && ec == std::errc() && p == value.data() + value.size()) return n != 0;
    throw EConvertError("'" + std::string(value.substr(0, 64)) + "' is not a valid boolean value (" +
                        std::string(key) + ")");
}

int32_t ParseInt(std::string_view key, std::string_view value) {
    std::string_view digits = value;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int32_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
        throw EConvertError("'" + std::string(value.substr(0, 64)) + "' is not a valid integer value (" +
                            std::string(key) + ")");
    return n;
}

// Reads up to maxDigits decimal digits; false when there is none.
bool Number(std::string_view& s, int maxDigits, int& out) {
    int n = 0, digits = 0;
    while (!s.empty() && digits < maxDigits && s[0] >= '0' && s[0] <= '9') {
        n = n * 10 + (s[0] - '0');
        s.remove_prefix(1);
        ++digits;
    }
    out = n;
    return digits > 0;
}

// "yyyy-mm-dd hh:nn:ss[.zzz]" and the same with "/" between the date fields, "T" before the time,
// one-digit fields or no seconds; the date alone. nullopt for anything else.
std::optional<TDateTime> ParseLocalDateTime(std::string_view s) {
    TDateTimeParts p;
    auto sep = [&](char a, char b) {
        if (s.empty() || (s[0] != a && s[0] != b)) return false;
        s.remove_prefix(1);
        return true;
    };
    if (!Number(s, 4, p.Year) || !sep('-', '/') || !Number(s, 2, p.Month) || !sep('-', '/') ||
        !Number(s, 2, p.Day))
        return std::nullopt;
    if (!s.empty()) {
        if (!sep(' ', 'T') || !Number(s, 2, p.Hour) || !sep(':', ':') || !Number(s, 2, p.Minute))
            return std::nullopt;
        if (sep(':', ':') && !Number(s, 2, p.Second)) return std::nullopt;
        if (sep('.', '.') && !Number(s, 3, p.Millisecond)) return std::nullopt;
        if (!s.empty()) return std::nullopt;
    }
    return TryEncodeDateTime(p);
}

}  // namespace

TConnectionDef ParseConnectionDef(std::string_view AText) {
    TConnectionDef d;  // flags true, PoolMaximumItems 200, DBVersion 0, ModifiedDate 0
    while (true) {
        auto semi = AText.find(';');
        std::string_view entry = AText.substr(0, semi);
        auto eq = entry.find('=');
        std::string_view key = eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
        const bool disabled = entry.find("False") != std::string_view::npos;
        if (key == "Name")
            d.Name = value;
        else if (key == "DriverID")
            d.DriverID = value;
        else if (key == "Database")
            d.Database = value;
        else if (key == "Pooled")
            d.Pooled = ParseBool(key, value);
        else if (key == "POOL_MaximumItems")
            d.PoolMaximumItems = ParseInt(key, value);
        else if (key == "EnableDelete")
            d.EnableDelete = !disabled;
        else if (key == "EnableUpdate")
            d.EnableUpdate = !disabled;
        else if (key == "EnableInsert")
            d.EnableInsert = !disabled;
        else if (key == "EnableDDL")
            d.EnableDDL = !disabled;
        else if (key == "Available")
            d.Available = !disabled;
        else if (key == "Description")
            d.Description = value;
        else if (key == "ModifiedDate")
            d.ModifiedDate = ParseLocalDateTime(value).value_or(Now());
        if (semi == std::string_view::npos) break;
        AText.remove_prefix(semi + 1);
    }
    d.DBVersion = 0;
    return d;
}

std::recursive_mutex& ConnectionDefsLock() {
    static std::recursive_mutex lock;
    return lock;
}

void LoadConnectionDefs(TConnectionDefs& ARegistry, const TSettings& ASettings) {
    TConnectionDefs fresh;
    for (const auto& [key, text] : ASettings.ConnectionDefStrings()) {
        TConnectionDef d = ParseConnectionDef(text);
        d.Name = key;
        d.Disconnected = false;
        d.ConnectionCount = 0;
        fresh.insert_or_assign(UpperCase(key), std::move(d));
    }
    std::lock_guard guard(ConnectionDefsLock());
    ARegistry.swap(fresh);
}

void LoadConnectionDefs(TConnectionDefs& ARegistry) {
    LoadConnectionDefs(ARegistry, GetSettings());
}

TConnectionDefRow MakeConnectionDefRow(int ADBNo, const std::string& AName, const TConnectionDef& AParsed,
                                       const db::ConnectionParams& ARegistered) {
    TConnectionDefRow row;
    row.DBNo = ADBNo;
    row.DefName = AName;
    row.DriverID = ARegistered.Get("DriverID");
    row.Database = ARegistered.Get("Database");
    const db::PoolSettings pool = db::PoolSettings::From(ARegistered);
    row.Pooled = pool.pooled;
    row.PoolMaximumItems = pool.maximumItems;
    row.EnableDelete = AParsed.EnableDelete;
    row.EnableInsert = AParsed.EnableInsert;
    row.EnableUpdate = AParsed.EnableUpdate;
    row.EnableDDL = AParsed.EnableDDL;
    row.Available = AParsed.Available;
    return row;
}

void RegisterConnectionDefs(TConnectionDefTable* ATable, TSettings& ASettings,
                            db::ConnectionManager& AManager) {
    bool changed = false;
    if (ASettings.ConnectionDefCount() == 0) {
        ASettings.SetConnectionDefString(DefaultConnectionDefName, DefaultConnectionDefString);
        changed = true;
    }
    if (ATable) ATable->clear();
    const TIniEntries stored = ASettings.ConnectionDefStrings();
    for (std::size_t i = stored.size(); i-- > 0;) {
        const auto& [key, text] = stored[i];
        db::ConnectionParams params = db::ConnectionParams::Parse(text);
        // The database layer names the definition by its Name entry; a text without one is
        // registered under its settings key.
        std::string name;
        if (params.Get("Name").empty()) {
            AManager.AddDefinition(key, params);
            name = key;
        } else {
            name = AManager.AddDefinition(text);
        }
        const std::string database = params.Get("Database");
        if (database.find(':') != std::string::npos && database.find('\\') != std::string::npos) {
            std::error_code ec;
            if (!std::filesystem::exists(database, ec)) {
                ASettings.DeleteConnectionDefString(key);
                AManager.RemoveDefinition(name);
                changed = true;
                continue;
            }
        }
        TConnectionDef parsed = ParseConnectionDef(text);
        if (ATable)
            ATable->push_back(MakeConnectionDefRow(static_cast<int>(i) + 1, name, parsed, AManager.Definition(name)));
    }
    if (changed) ASettings.UpdateFile();
}

void RegisterConnectionDefs(TConnectionDefTable* ATable) {
    RegisterConnectionDefs(ATable, GetSettings(), db::ConnectionManager::Instance());
}

void CheckConnectionDef(TConnectionDef& AConnectionDef, std::string_view AConnectionDefName,
                        const TConnectionDefs& ARegistry) {
    const std::string name = UpperCase(AConnectionDefName);
    std::lock_guard guard(ConnectionDefsLock());
    auto it = ARegistry.find(name);
    if (it == ARegistry.end()) throw EConnectionDefError(Format(SConnectionDefNotExists, name));
    AConnectionDef = it->second;
    if (AConnectionDef.Disconnected) throw EConnectionDefError(std::string(SDBConnectFailed));
    if (!AConnectionDef.Available)
        throw EConnectionDefError(Format(SConnectionDefDisabled, AConnectionDef.Name));
}

void CheckConnectionDef(TConnectionDef& AConnectionDef, const http::Value& AParam,
                        const TConnectionDefs& ARegistry) {
    CheckConnectionDef(AConnectionDef, AParam["ConnectionDefName"].AsText(), ARegistry);
}

void AddConnectionDefName(std::string_view AName, std::string_view AConnectionString,
                          TConnectionDefs& ARegistry) {
    const std::string name = UpperCase(AName);
    {
        std::lock_guard guard(ConnectionDefsLock());
        if (ARegistry.count(name)) return;
    }
    TConnectionDef d = ParseConnectionDef(AConnectionString);  // may throw: nothing added
    d.Name = name;
    d.Disconnected = false;
    d.Available = true;
    d.ConnectionCount = 0;
    std::lock_guard guard(ConnectionDefsLock());
    ARegistry.emplace(name, std::move(d));  // a concurrent add of the same name wins
}

bool DeleteConnectionDefName(std::string_view AName, std::string& AError, TConnectionDefs& ARegistry) {
    std::lock_guard guard(ConnectionDefsLock());
    auto it = ARegistry.find(UpperCase(AName));
    if (it == ARegistry.end()) {
        AError = Format(SConnectionDefNotExists, AName);
        return true;
    }
    if (it->second.ConnectionCount >= 1) {
        AError = std::string(SConnectionDefInUse);
        return false;
    }
    ARegistry.erase(it);
    AError.clear();
    return true;
}

void CloseConnectionDefs(const TConnectionDefs& ARegistry, db::ConnectionManager& AManager) {
    std::vector<std::string> names;
    {
        std::lock_guard guard(ConnectionDefsLock());
        for (const auto& [key, def] : ARegistry) names.push_back(def.Name.empty() ? key : def.Name);
    }
    for (const auto& name : names) AManager.CloseDefinition(name);
}

void CloseConnectionDefs() {
    CloseConnectionDefs(TGlobal::ConnectionDefs, db::ConnectionManager::Instance());
}

}  // namespace tessel
