#include "config/RttiIniFile.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "system/Utils.h"

namespace tessel {

namespace {

const char* KindTypeName(TPropKind kind) {
    switch (kind) {
        case TPropKind::pkInteger:
            return "Integer";
        case TPropKind::pkBoolean:
            return "Boolean";
        case TPropKind::pkFloat:
            return "Float";
        case TPropKind::pkString:
            return "String";
        case TPropKind::pkInt64:
            return "Int64";
    }
    return "";
}

template <typename T>
bool ParseNumber(std::string_view s, T& value) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && p == s.data() + s.size();
}

// Text to number for the defaults: 0 when the text is not a number.
double NumberOrZero(std::string_view s) {
    double d = 0;
    if (ParseNumber(s, d)) return d;
    int64_t i = 0;
    return ParseNumber(s, i) ? static_cast<double>(i) : 0.0;
}

std::string ReplaceExtension(const std::string& path, const char* ext) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
    return path.substr(0, dot) + ext;
}

std::string DefaultPassword() {
    const char* p = std::getenv("NIMBO_CONFIG_STORE_PASSWORD");
    return p ? p : "";
}

// A blank followed by ";" or "#": how an inline comment of other INI readers starts. Here the
// whole text after "=" is the value (connection strings hold ";", so nothing is cut).
bool LooksLikeInlineComment(std::string_view AValue) {
    for (std::size_t i = 1; i < AValue.size(); ++i)
        if ((AValue[i] == ';' || AValue[i] == '#') && (AValue[i - 1] == ' ' || AValue[i - 1] == '\t')) return true;
    return false;
}

}  // namespace

std::string TRttiIniFile::ProgramPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./nimbo";
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string TRttiIniFile::ProgramDir() {
    std::string p = ProgramPath();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? "./" : p.substr(0, slash + 1);
}

TRttiIniFile::TRttiIniFile(std::string AClassName, std::vector<TPropInfo> AProps, TStoreType AStoreType,
                           std::string AFileName, std::string APassword)
    : FClassName(std::move(AClassName)),
      FPropList(std::move(AProps)),
      FFileName(std::move(AFileName)),
      FPassword(APassword.empty() ? DefaultPassword() : std::move(APassword)) {
    CheckPropIndexes();
    OpenStore(AStoreType);
}

TRttiIniFile::TRttiIniFile(std::string AClassName, std::vector<TPropInfo> AProps, std::string AFileName,
                           std::string APassword)
    : TRttiIniFile(std::move(AClassName), std::move(AProps), stSQLite, std::move(AFileName),
                   std::move(APassword)) {}

TRttiIniFile::TRttiIniFile(std::string AClassName, std::vector<TPropInfo> AProps, IniStore* AIniFile,
                           bool AOwned)
    : FClassName(std::move(AClassName)), FPropList(std::move(AProps)), FIniFile(AIniFile), FIniOwned(AOwned) {
    if (FIniFile) FFileName = FIniFile->FileName();
    try {
        CheckPropIndexes();
    } catch (...) {
        if (FIniOwned) delete FIniFile;
        throw;
    }
}

void TRttiIniFile::OpenStore(TStoreType AStoreType) {
    switch (AStoreType) {
        case stRegistry:
            // No registry on this platform: no store, defaults only.
            return;
        case stIniFile:
            if (FFileName.empty()) FFileName = ReplaceExtension(ProgramPath(), ".ini");
            FIniFile = new IniFileStore(FFileName);
            break;
        case stSQLite:
            if (FFileName.empty()) FFileName = ReplaceExtension(ProgramPath(), ".cfg");
            FIniFile = new SqliteStore(FFileName, FPassword);
            break;
        case stJSON:
            if (FFileName.empty()) FFileName = ReplaceExtension(ProgramPath(), ".json");
            FIniFile = new JsonFileStore(FFileName);
            break;
    }
    FIniOwned = true;
}

TRttiIniFile::~TRttiIniFile() {
    try {
        std::lock_guard lock(FLock);
        if (FIniFile && FIniFile->Modified()) FIniFile->UpdateFile();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "settings: %s\n", e.what());
    }
    if (FIniOwned) delete FIniFile;
}

void TRttiIniFile::CheckPropIndexes() const {
    for (std::size_t i = 0; i < FPropList.size(); ++i)
        for (std::size_t j = i + 1; j < FPropList.size(); ++j)
            if (FPropList[i].Kind == FPropList[j].Kind && FPropList[i].Index == FPropList[j].Index) {
                char msg[512];
                std::snprintf(msg, sizeof msg,
                              "Property index does not allow duplicates. Class: %s, Property: %s and %s",
                              FClassName.c_str(), FPropList[i].Name.c_str(), FPropList[j].Name.c_str());
                throw std::runtime_error(msg);
            }
}

void TRttiIniFile::AddDefault(std::string_view APropertyName, std::string_view AValue) {
    std::lock_guard lock(FLock);
    for (std::size_t i = 0; i < FDefPropNames.size(); ++i)
        if (FDefPropNames[i] == APropertyName) {
            FDefPropValues[i] = std::string(AValue);
            return;
        }
    FDefPropNames.emplace_back(APropertyName);
    FDefPropValues.emplace_back(AValue);
}

std::string TRttiIniFile::DefaultOf(std::string_view APropertyName) const {
    for (std::size_t i = 0; i < FDefPropNames.size(); ++i)
        if (FDefPropNames[i] == APropertyName) return FDefPropValues[i];
    return {};
}

const TPropInfo* TRttiIniFile::FindProp(int AIndex, TPropKind AKind) const {
    for (const auto& p : FPropList)
        if (p.Index == AIndex && p.Kind == AKind) return &p;
    return nullptr;
}

TRttiIniFile::TResolved TRttiIniFile::Resolve(const TPropInfo& AProp) const {
    TResolved r{AProp.Section, AProp.Ident, AProp.Default};
    if (r.Ident.empty()) r.Ident = AProp.Name;
    if (r.Default.empty()) {
        switch (AProp.Kind) {
            case TPropKind::pkInteger:
            case TPropKind::pkBoolean:
            case TPropKind::pkInt64:
                r.Default = std::to_string(AProp.DeclaredDefault);
                break;
            case TPropKind::pkFloat: {
                char buf[64];
                auto [p, ec] =
                    std::to_chars(buf, buf + sizeof buf, static_cast<double>(AProp.DeclaredDefault));
                r.Default.assign(buf, ec == std::errc() ? p : buf);
                break;
            }
            case TPropKind::pkString:
                r.Default = DefaultOf(AProp.Name);
                break;
        }
    }
    if (r.Section.empty()) r.Section = KindTypeName(AProp.Kind);
    return r;
}

template <typename T>
T TRttiIniFile::StoredNumber(const TResolved& r, T ADefault, bool (*AParse)(std::string_view, T&)) const {
    std::string text;
    if (!FIniFile || !FIniFile->ReadValue(r.Section, r.Ident, text)) return ADefault;
    T value = ADefault;
    if (AParse(text, value)) return value;
    ReportInvalid(r, text);
    return ADefault;
}

int32_t TRttiIniFile::GetInteger(int AIndex) const {
    std::lock_guard lock(FLock);
    const TPropInfo* p = FindProp(AIndex, TPropKind::pkInteger);
    if (!p) return 0;
    TResolved r = Resolve(*p);
    int32_t def = 0;
    if (!ParseNumber(std::string_view(r.Default), def))
        throw EConvertError("'" + r.Default + "' is not a valid integer value (" + p->Name + ")");
    return StoredNumber(r, def, IniStore::ParseInteger);
}

void TRttiIniFile::SetInteger(int AIndex, int32_t AValue) {
    std::lock_guard lock(FLock);
    const TPropInfo* p = FindProp(AIndex, TPropKind::pkInteger);
    if (!p || !FIniFile) return;
    TResolved r = Resolve(*p);
    FIniFile->WriteInteger(r.Section, r.Ident, AValue);
}

bool TRttiIniFile::GetBoolean(int AIndex) const {
    std::lock_guard lock(FLock);
    const TPropInfo* p = FindProp(AIndex, TPropKind::pkBoolean);
    if (!p) return false;
    TResolved r = Resolve(*p);
    const bool def = NumberOrZero(r.Default) != 0;
    return StoredNumber(r, def, IniStore::ParseBool);
}

void TRttiIniFile::SetBoolean(int AIndex, bool AValue) {
    std::lock_guard lock(FLock);
    const TPropInfo* p = FindProp(AIndex, TPropKind::pkBoolean);
    if (!p || !FIniFile) return;
    TResolved r = Resolve(*p);
    FIniFile->WriteBool(r.Section, r.Ident, AValue);
}

double TRttiIniFile::GetFloat(int AIndex) const {
    std::lock_guard lock(FLock);
    const TPropInfo* p = FindProp(AIndex, TPropKind::pkFloat);
    if (!p) return 0;
    TResolved r = Resolve(*p);
    const double def = NumberOrZero(r.Default);
    return StoredNumber(r, def, IniStore::ParseFloat);
}

void TRttiIniFile::SetFloat(int AIndex, double AValue) {
    std::lock_guard lock(FLock);
    const TPropInfo* p = FindProp(AIndex, TPropKind::pkFloat);
    if (!p || !FIniFile) return;
    TResolved r = Resolve(*p);
    FIniFile->WriteFloat(r.Section, r.Ident, AValue);
}

std::string TRttiIniFile::GetString(int AIndex) const {
    std::lock_guard lock(FLock);
    const TPropInfo* p = FindProp(AIndex, TPropKind::pkString);
    if (!p) return {};
    TResolved r = Resolve(*p);
    return FIniFile ? FIniFile->ReadString(r.Section, r.Ident, r.Default) : r.Default;
}

void TRttiIniFile::SetString(int AIndex, std::string_view AValue) {
    std::lock_guard lock(FLock);
    const TPropInfo* p = FindProp(AIndex, TPropKind::pkString);
    if (!p || !FIniFile) return;
    TResolved r = Resolve(*p);
    FIniFile->WriteString(r.Section, r.Ident, AValue);
}

int64_t TRttiIniFile::GetInt64(int AIndex) const {
    std::lock_guard lock(FLock);
    const TPropInfo* p = FindProp(AIndex, TPropKind::pkInt64);
    if (!p) return 0;
    TResolved r = Resolve(*p);
    std::string text = FIniFile ? FIniFile->ReadString(r.Section, r.Ident, r.Default) : r.Default;
    int64_t value = 0;
    if (!ParseNumber(std::string_view(text), value))
        throw EConvertError("'" + text + "' is not a valid integer value ([" + r.Section + "] " + r.Ident +
                            ")");
    return value;
}

void TRttiIniFile::SetInt64(int AIndex, int64_t AValue) {
    std::lock_guard lock(FLock);
    const TPropInfo* p = FindProp(AIndex, TPropKind::pkInt64);
    if (!p || !FIniFile) return;
    TResolved r = Resolve(*p);
    FIniFile->WriteString(r.Section, r.Ident, std::to_string(AValue));
}

void TRttiIniFile::UpdateFile() {
    std::lock_guard lock(FLock);
    if (FIniFile) FIniFile->UpdateFile();
}

void TRttiIniFile::Reload() {
    std::lock_guard lock(FLock);
    if (FIniFile) FIniFile->Reload();
    FReported.clear();  // an invalid value still there is reported again
    ReportInlineComments();
}

void TRttiIniFile::ReportInlineComments() const {
    if (!FOnInvalidValue || !FIniFile) return;
    for (const std::string& section : FIniFile->ReadSections()) {
        for (const auto& [key, value] : FIniFile->ReadSectionValues(section)) {
            if (!LooksLikeInlineComment(value)) continue;
            // A number's text is reported by its reader, with the default it falls back to.
            const std::string& ident = key;  // clang 14 cannot capture a structured binding
            const bool number = std::any_of(FPropList.begin(), FPropList.end(), [&](const TPropInfo& p) {
                if (p.Kind == TPropKind::pkString) return false;
                const TResolved r = Resolve(p);
                return SameText(r.Section, section) && SameText(r.Ident, ident);
            });
            if (number || !FReported.insert(section + '\n' + key + '\n' + value + "\ninline").second) continue;
            FOnInvalidValue("设置 [" + section + "] " + key +
                            " 的值中有空白后跟“;”或“#”：设置文件没有行尾注释，这些文字都算作值");
        }
    }
}

void TRttiIniFile::SetOnInvalidValue(TInvalidValueSink ASink) {
    std::lock_guard lock(FLock);
    FOnInvalidValue = std::move(ASink);
}


void TRttiIniFile::ReportInvalid(const TResolved& r, const std::string& AText) const {
    if (!FOnInvalidValue || !FReported.insert(r.Section + '\n' + r.Ident + '\n' + AText).second) return;
    FOnInvalidValue("设置 [" + r.Section + "] " + r.Ident + "=" + AText + " 不是有效的数值，使用默认值 " +
                    r.Default);
}

}  // namespace tessel
