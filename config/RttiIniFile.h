// TRttiIniFile: settings bound to an INI-shaped store through a table of property descriptors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/IniStore.h"

namespace tessel {

enum TStoreType { stRegistry, stIniFile, stSQLite, stJSON };

// The kinds of bindable properties; each kind numbers its indexes on its own.
enum class TPropKind { pkInteger, pkBoolean, pkFloat, pkString, pkInt64 };

// One bound property: what a published property with an IniAttribute declares.
struct TPropInfo {
    std::string Name;  // property name
    TPropKind Kind;
    int Index;            // accessor index, unique within Kind
    std::string Section;  // empty: the kind's type name ("Integer", "Float", "String", "Boolean"; "Int64")
    std::string Ident;    // empty: the property name
    std::string
        Default;  // attribute default text; empty: DeclaredDefault, or the AddDefault value for strings
    int64_t DeclaredDefault = 0;  // the property's declared default (integer, Boolean and float kinds)
};

class TRttiIniFile {
  public:
    // The store named by AStoreType. An empty AFileName is the program path with its extension
    // replaced by ".ini", ".cfg" (SQLite) or ".json". An empty APassword is the default store
    // password (environment variable NIMBO_CONFIG_STORE_PASSWORD, empty when unset). stRegistry
    // opens no store: reads give defaults and writes are dropped.
    TRttiIniFile(std::string AClassName, std::vector<TPropInfo> AProps, TStoreType AStoreType,
                 std::string AFileName = {}, std::string APassword = {});
    // An SQLite store.
    TRttiIniFile(std::string AClassName, std::vector<TPropInfo> AProps, std::string AFileName,
                 std::string APassword);
    // A store given by the caller; freed with this object when AOwned is true.
    TRttiIniFile(std::string AClassName, std::vector<TPropInfo> AProps, IniStore* AIniFile, bool AOwned);
    // Writes the store to its file; a write failure is reported on standard error (never thrown).
    virtual ~TRttiIniFile();
    TRttiIniFile(const TRttiIniFile&) = delete;
    TRttiIniFile& operator=(const TRttiIniFile&) = delete;

    // Typed access by index. An index with no property of that kind reads 0 / false / empty and
    // writes nothing. Integer and 64-bit reads throw EConvertError for a default text that is not a
    // number; a 64-bit read also throws for a stored text that is not a number.
    int32_t GetInteger(int AIndex) const;
    void SetInteger(int AIndex, int32_t AValue);
    bool GetBoolean(int AIndex) const;
    void SetBoolean(int AIndex, bool AValue);
    double GetFloat(int AIndex) const;
    void SetFloat(int AIndex, double AValue);
    std::string GetString(int AIndex) const;
    void SetString(int AIndex, std::string_view AValue);
    int64_t GetInt64(int AIndex) const;
    void SetInt64(int AIndex, int64_t AValue);

    // Writes pending changes to the store's file: only the keys changed since the last write,
    // into the file as it is on disk now (see IniStore::UpdateFile).
    void UpdateFile();
    // Reads the store's file again, keeping changes not yet written. Throws EIniStoreError for a
    // file that cannot be read (the values in memory stay as they were). Then reports every
    // text value that looks as if it held an inline comment (a blank followed by ";" or "#"):
    // the value stays whole, the line names section and key.
    void Reload();

    // Receives one line (section, key, stored text, default used) for a stored integer, Boolean
    // or float value that does not convert and falls back to its default, and the lines of
    // Reload about inline comments. Each stored text is reported once until the next Reload.
    // Empty: nothing is reported.
    using TInvalidValueSink = std::function<void(const std::string& AMessage)>;
    void SetOnInvalidValue(TInvalidValueSink ASink);

    const std::vector<TPropInfo>& Properties() const { return FPropList; }
    const std::string& FileName() const { return FFileName; }
    const std::string& ClassName() const { return FClassName; }
    // The store itself (null for stRegistry). Callers hold no lock: use from one thread at a time
    // or through the accessors above.
    IniStore* Store() const { return FIniFile; }

    // Section, key and default text that a property resolves to (see TPropInfo).
    struct TResolved {
        std::string Section, Ident, Default;
    };
    TResolved Resolve(const TPropInfo& AProp) const;

    // "<folder of the running program>/"  and the program's full path (from /proc/self/exe).
    static std::string ProgramDir();
    static std::string ProgramPath();

  protected:
    // Descendants register defaults for properties whose default is not a fixed text. Call from the
    // descendant's constructor (a base constructor cannot reach the override).
    virtual void InitDefaults() {}
    void AddDefault(std::string_view APropertyName, std::string_view AValue);
    // Text registered with AddDefault for the name; empty when none.
    std::string DefaultOf(std::string_view APropertyName) const;

    // Guards the store for the accessors and the list operations of descendants.
    mutable std::recursive_mutex FLock;

  private:
    const TPropInfo* FindProp(int AIndex, TPropKind AKind) const;
    // The stored number for r: ADefault when it is missing, or (reported) when AParse refuses it.
    template <typename T>
    T StoredNumber(const TResolved& r, T ADefault, bool (*AParse)(std::string_view, T&)) const;
    void ReportInvalid(const TResolved& r, const std::string& AText) const;
    void ReportInlineComments() const;
    void CheckPropIndexes() const;
    void OpenStore(TStoreType AStoreType);

    std::string FClassName;
    std::vector<TPropInfo> FPropList;
    IniStore* FIniFile = nullptr;
    bool FIniOwned = false;
    std::vector<std::string> FDefPropNames;
    std::vector<std::string> FDefPropValues;
    std::string FFileName;
    std::string FPassword;
    TInvalidValueSink FOnInvalidValue;
    mutable std::set<std::string> FReported;  // section, key and text already reported
};

}  // namespace tessel
