// The JSON-file and SQLite forms of the INI-shaped store.
#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "config/IniStore.h"

namespace tessel {

namespace json = boost::json;

// ---- JSON file ------------------------------------------------------------------------------

JsonFileStore::JsonFileStore(std::string fileName) {
    FFileName = std::move(fileName);
    std::string data;
    if (ReadStoreFile(FFileName, data)) LoadFromText(data);
}

void JsonFileStore::LoadFromText(std::string_view text) {
    boost::system::error_code ec;
    json::parse_options opt;
    opt.max_depth = 8;
    json::value root = json::parse(text, ec, {}, opt);
    if (ec || !root.is_object())
        throw EIniStoreError("设置文件不是有效的 JSON 对象: " + FFileName + (ec ? ": " + ec.message() : ""));
    for (const auto& [section, entries] : root.as_object())
        if (!entries.is_object())
            throw EIniStoreError("设置文件 " + FFileName + " 的节 \"" + std::string(section) + "\" 不是对象");
    Clear();
    for (const auto& [section, entries] : root.as_object()) {
        for (const auto& [key, value] : entries.as_object()) {
            std::string text;
            if (value.is_string())
                text = std::string(value.as_string());
            else if (value.is_bool())
                text.assign(1, value.as_bool() ? '1' : '0');
            else if (value.is_int64())
                text = std::to_string(value.as_int64());
            else if (value.is_uint64())
                text = std::to_string(value.as_uint64());
            else if (value.is_null())
                text.clear();
            else
                text = json::serialize(value);
            WriteValue(section, key, text);
        }
    }
    FChanges.clear();
}

std::string JsonFileStore::SaveToText() const {
    json::object root;
    for (const auto& s : FSections) {
        json::object entries;
        for (const auto& [k, v] : s.Entries) entries[k] = v;
        root[s.Name] = std::move(entries);
    }
    return json::serialize(root) + "\n";
}

void JsonFileStore::Reload() {
    std::vector<Change> pending = FChanges;
    std::string data;
    if (ReadStoreFile(FFileName, data))
        LoadFromText(data);
    else
        Clear();
    FChanges = std::move(pending);
    ReplayChanges();
}

void JsonFileStore::UpdateFile() {
    Reload();  // the file as it is now, with only the pending changes applied
    WriteFileAtomic(FFileName, SaveToText());
    FChanges.clear();
}

// ---- SQLite file ----------------------------------------------------------------------------

struct SqliteStore::Impl {
    sqlite3* db = nullptr;
    std::string file;

    [[noreturn]] void Fail(const std::string& what) const {
        throw EIniStoreError("设置库 " + file + " " + what + ": " + (db ? sqlite3_errmsg(db) : "?"));
    }

    struct Stmt {
        sqlite3_stmt* st = nullptr;
        ~Stmt() { sqlite3_finalize(st); }
    };

    void Prepare(Stmt& s, const char* sql) const {
        if (sqlite3_prepare_v2(db, sql, -1, &s.st, nullptr) != SQLITE_OK) Fail("prepare");
    }
    static void Bind(Stmt& s, int i, std::string_view v) {
        sqlite3_bind_text(s.st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    static std::string Column(Stmt& s, int i) {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(s.st, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s.st, i))) : std::string();
    }
    void Run(Stmt& s) const {
        int rc = sqlite3_step(s.st);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) Fail("write");
    }
};

SqliteStore::SqliteStore(std::string fileName, std::string password)
    : FImpl(new Impl), FFileName(std::move(fileName)) {
    (void)password;
    FImpl->file = FFileName;
    if (sqlite3_open_v2(FFileName.c_str(), &FImpl->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string msg = FImpl->db ? sqlite3_errmsg(FImpl->db) : "out of memory";
        sqlite3_close(FImpl->db);
        throw EIniStoreError("无法打开设置库 " + FFileName + ": " + msg);
    }
    sqlite3_busy_timeout(FImpl->db, 5000);
    char* err = nullptr;
    if (sqlite3_exec(FImpl->db,
                     "CREATE TABLE IF NOT EXISTS settings(section TEXT NOT NULL COLLATE NOCASE, "
                     "ident TEXT NOT NULL COLLATE NOCASE, value TEXT NOT NULL, PRIMARY KEY(section, ident))",
                     nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        sqlite3_close(FImpl->db);
        throw EIniStoreError("无法初始化设置库 " + FFileName + ": " + msg);
    }
    ::chmod(FFileName.c_str(), 0600);
}

SqliteStore::~SqliteStore() {
    sqlite3_close(FImpl->db);
}

bool SqliteStore::ReadValue(std::string_view section, std::string_view key, std::string& value) const {
    Impl::Stmt s;
    FImpl->Prepare(s, "SELECT value FROM settings WHERE section = ?1 AND ident = ?2");
    Impl::Bind(s, 1, section);
    Impl::Bind(s, 2, key);
    if (sqlite3_step(s.st) != SQLITE_ROW) return false;
    value = Impl::Column(s, 0);
    return true;
}

void SqliteStore::WriteValue(std::string_view section, std::string_view key, std::string_view value) {
    if (key.empty()) throw EIniStoreError("设置项名无效: [" + std::string(section) + "] \"\"");
    Impl::Stmt s;
    FImpl->Prepare(s,
                   "INSERT INTO settings(section, ident, value) VALUES(?1, ?2, ?3) "
                   "ON CONFLICT(section, ident) DO UPDATE SET value = excluded.value");
    Impl::Bind(s, 1, section);
    Impl::Bind(s, 2, key);
    Impl::Bind(s, 3, value);
    FImpl->Run(s);
}

void SqliteStore::DeleteKey(std::string_view section, std::string_view key) {
    Impl::Stmt s;
    FImpl->Prepare(s, "DELETE FROM settings WHERE section = ?1 AND ident = ?2");
    Impl::Bind(s, 1, section);
    Impl::Bind(s, 2, key);
    FImpl->Run(s);
}

void SqliteStore::EraseSection(std::string_view section) {
    Impl::Stmt s;
    FImpl->Prepare(s, "DELETE FROM settings WHERE section = ?1");
    Impl::Bind(s, 1, section);
    FImpl->Run(s);
}

bool SqliteStore::SectionExists(std::string_view section) const {
    Impl::Stmt s;
    FImpl->Prepare(s, "SELECT 1 FROM settings WHERE section = ?1 LIMIT 1");
    Impl::Bind(s, 1, section);
    return sqlite3_step(s.st) == SQLITE_ROW;
}

std::vector<std::string> SqliteStore::ReadSections() const {
    Impl::Stmt s;
    FImpl->Prepare(s, "SELECT section FROM settings GROUP BY section ORDER BY MIN(rowid)");
    std::vector<std::string> out;
    while (sqlite3_step(s.st) == SQLITE_ROW) out.push_back(Impl::Column(s, 0));
    return out;
}

TIniEntries SqliteStore::ReadSectionValues(std::string_view section) const {
    Impl::Stmt s;
    FImpl->Prepare(s, "SELECT ident, value FROM settings WHERE section = ?1 ORDER BY rowid");
    Impl::Bind(s, 1, section);
    TIniEntries out;
    while (sqlite3_step(s.st) == SQLITE_ROW) out.emplace_back(Impl::Column(s, 0), Impl::Column(s, 1));
    return out;
}

}  // namespace tessel
