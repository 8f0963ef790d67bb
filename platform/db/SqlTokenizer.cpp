#include "platform/db/SqlTokenizer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "system/Utils.h"

namespace tessel::db {
namespace {

// Lexical rules used internally; the public SqlDialect is the subset callers choose between.
struct Lexer {
    bool backslashEscapes = false;
    bool dollarQuotes = true;
    bool hashComments = false;
    bool bracketIdentifiers = false;
    bool dashCommentNeedsSpace = false;  // MySQL: "--" starts a comment only before white space
    bool executableComments = false;     // MySQL: the content of /*! ... */ is code
    bool escapeStrings = true;           // PostgreSQL: E'...' takes backslash escapes
    bool doubleQuoteBackslash = false;   // MySQL: "..." is a string with backslash escapes
    bool nestedComments = false;         // PostgreSQL, SQL Server: /* /* */ */ is one comment
    bool lineCommentEndsAtCR = false;    // PostgreSQL: a lone carriage return ends a -- comment
};

Lexer LexerOf(const SqlDialect& d) {
    Lexer lx;
    lx.backslashEscapes = d.backslashEscapes;
    lx.dollarQuotes = d.dollarQuotes;
    lx.hashComments = d.hashComments;
    lx.bracketIdentifiers = d.bracketIdentifiers;
    return lx;
}

bool IsAsciiSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of a white-space character at s[i] (ASCII or a Unicode space in UTF-8), 0 if none.
std::size_t SpaceLength(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (IsAsciiSpace(c)) return 1;
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (at(1) == 0xA0 || at(1) == 0x85)) return 2;  // NBSP, NEL
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;    // ideographic space
    if (c == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return 3;    // byte order mark
    if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8B || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;  // en/em spaces, zero width space, line/paragraph separators, narrow NBSP
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // medium mathematical space
    return 0;
}

bool IsWordStart(unsigned char c) {
    return std::isalpha(c) || c == '_' || c >= 0x80;
}
bool IsWordChar(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80;
}
bool IsNameChar(unsigned char c) {
    return std::isalnum(c) || c == '_' || c >= 0x80;
}

class Scanner {
  public:
    Scanner(std::string_view s, const Lexer& lx) : s_(s), lx_(lx) {}

    std::vector<SqlToken> Run() {
        std::vector<SqlToken> out;
        out.reserve(s_.size() / 4 + 4);
        while (i_ < s_.size()) {
            const std::size_t start = i_;
            const SqlTokenKind kind = Next();
            out.push_back(SqlToken{kind, s_.substr(start, i_ - start), start});
        }
        return out;
    }

  private:
    unsigned char At(std::size_t k) const { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0; }

    SqlTokenKind Next() {
        const unsigned char c = At(i_);
        if (std::size_t n = SpaceLength(s_, i_)) {
            while (i_ < s_.size() && (n = SpaceLength(s_, i_))) i_ += n;
            return SqlTokenKind::Space;
        }
        if (c == '-' && At(i_ + 1) == '-' &&
            (!lx_.dashCommentNeedsSpace || i_ + 2 >= s_.size() || IsAsciiSpace(At(i_ + 2)) ||
             At(i_ + 2) < 0x20))
            return LineComment();
        if (c == '#' && lx_.hashComments) return LineComment();
        if (c == '/' && At(i_ + 1) == '*') {
            const bool mariadb = At(i_ + 2) == 'M' && At(i_ + 3) == '!';
            if (lx_.executableComments && (At(i_ + 2) == '!' || mariadb)) {
                // The opener (/*! or MariaDB's /*M!, with its optional version number) is white
                // space; the content is code.
                i_ += mariadb ? 4 : 3;
                while (std::isdigit(At(i_))) ++i_;
                ++execDepth_;
                return SqlTokenKind::Space;
            }
            return BlockComment();
        }
        if (c == '*' && At(i_ + 1) == '/' && execDepth_ > 0) {
            --execDepth_;
            i_ += 2;
            return SqlTokenKind::Space;
        }
        if (c == '\'') return Quote('\'', lx_.backslashEscapes, SqlTokenKind::String);
        if ((c == 'E' || c == 'e') && At(i_ + 1) == '\'' && lx_.escapeStrings) {
            ++i_;
            return Quote('\'', true, SqlTokenKind::String);
        }
        if ((c == 'N' || c == 'n' || c == 'X' || c == 'x' || c == 'B' || c == 'b') && At(i_ + 1) == '\'') {
            ++i_;
            return Quote('\'', lx_.backslashEscapes, SqlTokenKind::String);
        }
        if (c == '"') return Quote('"', lx_.doubleQuoteBackslash, SqlTokenKind::Quoted);
        if (c == '`') return Quote('`', false, SqlTokenKind::Quoted);
        if (c == '[' && lx_.bracketIdentifiers) return Quote(']', false, SqlTokenKind::Quoted);
        if (c == '$' && lx_.dollarQuotes) {
            if (auto k = DollarQuote()) return *k;
        }
        if (IsWordStart(c)) {
            ++i_;
            while (i_ < s_.size() && IsWordChar(At(i_)) && !SpaceLength(s_, i_)) ++i_;
            return SqlTokenKind::Word;
        }
        if (std::isdigit(c) || (c == '.' && std::isdigit(At(i_ + 1)))) return Number();
        if (c == ':') {
            if (At(i_ + 1) == ':') {
                i_ += 2;
                return SqlTokenKind::Symbol;
            }
            const bool afterWord = i_ > 0 && (IsWordChar(At(i_ - 1)) || At(i_ - 1) == ':');
            if (!afterWord && IsNameChar(At(i_ + 1)) && !SpaceLength(s_, i_ + 1)) {
                ++i_;
                while (i_ < s_.size() && IsNameChar(At(i_)) && !SpaceLength(s_, i_)) ++i_;
                return SqlTokenKind::Parameter;
            }
        }
        ++i_;
        return SqlTokenKind::Symbol;
    }

    // A block comment from s_[i_]; an unterminated one runs to the end. Nested openers count where
    // the server nests them.
    SqlTokenKind BlockComment() {
        int depth = 0;
        while (i_ < s_.size()) {
            if (At(i_) == '/' && At(i_ + 1) == '*' && (depth == 0 || lx_.nestedComments)) {
                ++depth;
                i_ += 2;
            } else if (At(i_) == '*' && At(i_ + 1) == '/') {
                i_ += 2;
                if (--depth == 0) return SqlTokenKind::Comment;
            } else {
                ++i_;
            }
        }
        return SqlTokenKind::Comment;
    }

    SqlTokenKind LineComment() {
        const std::size_t end = s_.find_first_of(lx_.lineCommentEndsAtCR ? "\n\r" : "\n", i_);
        i_ = end == std::string_view::npos ? s_.size() : end;
        return SqlTokenKind::Comment;
    }

    // A quoted run that starts at s_[i_] (the opening character) and ends at `close`; a doubled closing
    // character stands for itself.
    SqlTokenKind Quote(char close, bool backslash, SqlTokenKind kind) {
        ++i_;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (backslash && c == '\\') {
                i_ += 2;
                continue;
            }
            ++i_;
            if (c == close) {
                if (i_ < s_.size() && s_[i_] == close) {
                    ++i_;
                    continue;
                }
                return kind;
            }
        }
        i_ = s_.size();
        return kind;
    }

    std::optional<SqlTokenKind> DollarQuote();

    SqlTokenKind Number() {
        while (std::isdigit(At(i_))) ++i_;
        if (At(i_) == '.' && std::isdigit(At(i_ + 1))) {
            ++i_;
            while (std::isdigit(At(i_))) ++i_;
        } else if (At(i_) == '.' && !IsWordStart(At(i_ + 1))) {
            ++i_;
        }
        if ((At(i_) == 'e' || At(i_) == 'E') &&
            (std::isdigit(At(i_ + 1)) ||
             ((At(i_ + 1) == '+' || At(i_ + 1) == '-') && std::isdigit(At(i_ + 2))))) {
            i_ += 2;
            while (std::isdigit(At(i_))) ++i_;
        }
        return SqlTokenKind::Number;
    }

    std::string_view s_;
    Lexer lx_;
    std::size_t i_ = 0;
    int execDepth_ = 0;
};

std::optional<SqlTokenKind> Scanner::DollarQuote() {
    // $tag$ with an empty tag or one that starts like a name; $1 and $name are not quotes.
    std::size_t j = i_ + 1;
    if (j < s_.size() && s_[j] != '$') {
        if (!(std::isalpha(At(j)) || At(j) == '_' || At(j) >= 0x80)) return std::nullopt;
        while (j < s_.size() && (std::isalnum(At(j)) || At(j) == '_' || At(j) >= 0x80)) ++j;
        if (j >= s_.size() || s_[j] != '$') return std::nullopt;
    }
    if (j >= s_.size()) return std::nullopt;
    const std::string_view tag = s_.substr(i_, j + 1 - i_);
    const std::size_t end = s_.find(tag, j + 1);
    i_ = end == std::string_view::npos ? s_.size() : end + tag.size();
    return SqlTokenKind::String;
}

bool Significant(const SqlToken& t) {
    return t.kind != SqlTokenKind::Space && t.kind != SqlTokenKind::Comment;
}

bool IsSymbol(const SqlToken* t, char c) {
    return t && t->kind == SqlTokenKind::Symbol && t->text.size() == 1 && t->text[0] == c;
}

bool IsWord(const SqlToken* t, std::string_view upper) {
    if (!t || t->kind != SqlTokenKind::Word || t->text.size() != upper.size()) return false;
    for (std::size_t k = 0; k < upper.size(); ++k)
        if (std::toupper(static_cast<unsigned char>(t->text[k])) != upper[k]) return false;
    return true;
}

template <typename Fn>
void ForEachStatement(const std::vector<SqlToken>& tokens, Fn&& fn) {
    std::vector<const SqlToken*> sig;
    auto flush = [&] {
        if (!sig.empty()) fn(sig);
        sig.clear();
    };
    for (const SqlToken& t : tokens) {
        if (IsSymbol(&t, ';')) {
            flush();
            continue;
        }
        if (Significant(t)) sig.push_back(&t);
    }
    flush();
}

bool IsQuestionMark(const SqlToken* t) {
    return t && (IsSymbol(t, '?') || t->kind == SqlTokenKind::Parameter);
}

// A name as written, quotes removed, upper-cased (for the lists below).
std::string NameOf(const SqlToken* t) {
    if (!t) return {};
    if (t->kind == SqlTokenKind::Quoted && t->text.size() >= 2) return UpperCase(t->text.substr(1, t->text.size() - 2));
    return UpperCase(t->text);
}

template <std::size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view w) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

// Functions that write outside the rows a rights check sees, read or write server files, run
// statement texts or change the session's read-only state: a call of one can do anything.
constexpr std::array<std::string_view, 72> kUnsafeFunctions = {
    // PostgreSQL: large objects, server files, other connections, settings, sequences, servers
    "LO_IMPORT", "LO_EXPORT", "LO_UNLINK", "LO_CREATE", "LO_CREAT", "LO_FROM_BYTEA", "LO_PUT", "LO_TRUNCATE",
    "LO_TRUNCATE64", "LO_OPEN", "LOWRITE", "PG_READ_FILE", "PG_READ_BINARY_FILE", "PG_LS_DIR", "PG_STAT_FILE",
    "PG_FILE_WRITE", "PG_FILE_RENAME", "PG_FILE_UNLINK", "PG_FILE_SYNC", "PG_LOGDIR_LS", "PG_LS_LOGDIR",
    "PG_LS_WALDIR", "PG_LS_TMPDIR", "PG_LS_ARCHIVE_STATUSDIR", "DBLINK", "DBLINK_EXEC", "DBLINK_CONNECT",
    "DBLINK_CONNECT_U", "DBLINK_SEND_QUERY", "SET_CONFIG", "SETVAL", "NEXTVAL", "PG_TERMINATE_BACKEND",
    "PG_CANCEL_BACKEND", "PG_RELOAD_CONF", "PG_ROTATE_LOGFILE", "PG_PROMOTE", "PG_SWITCH_WAL",
    "PG_CREATE_RESTORE_POINT", "PG_START_BACKUP", "PG_STOP_BACKUP", "PG_BACKUP_START", "PG_BACKUP_STOP",
    "PG_CREATE_LOGICAL_REPLICATION_SLOT", "PG_CREATE_PHYSICAL_REPLICATION_SLOT", "PG_DROP_REPLICATION_SLOT",
    "PG_LOGICAL_EMIT_MESSAGE", "PG_REPLICATION_ORIGIN_CREATE", "PG_NOTIFY", "PG_IMPORT_SYSTEM_COLLATIONS",
    "QUERY_TO_XML", "QUERY_TO_XMLSCHEMA", "QUERY_TO_XML_AND_XMLSCHEMA", "CURSOR_TO_XML",
    // MySQL / MariaDB
    "LOAD_FILE", "SYS_EXEC", "SYS_EVAL", "EXECUTE_PREPARED_STMT",
    // SQLite (extensions and the shell's file functions)
    "LOAD_EXTENSION", "WRITEFILE", "READFILE", "FTS3_TOKENIZER", "FSDIR", "ZIPFILE",
    // SQL Server
    "OPENROWSET", "OPENDATASOURCE", "OPENQUERY", "OPENXML", "SP_EXECUTESQL", "SP_SQLEXEC", "XP_CMDSHELL",
    "SP_CONFIGURE"};

// SQL Server routines that run statement texts, shell commands or change the server; unsafe wherever
// they are named (EXEC master..xp_cmdshell 'x'). Names starting with XP_ count as well.
constexpr std::array<std::string_view, 12> kUnsafeRoutines = {
    "SP_EXECUTESQL", "SP_SQLEXEC",  "SP_CONFIGURE",   "SP_OACREATE",        "SP_OAMETHOD",
    "SP_ADDEXTENDEDPROC", "SP_EXECUTE_EXTERNAL_SCRIPT", "SP_ADDSRVROLEMEMBER", "SP_ADDLOGIN",
    "SP_PASSWORD", "SP_MAKEWEBTASK", "SP_SEND_DBMAIL"};

bool IsUnsafeRoutineName(std::string_view upper) {
    return upper.starts_with("XP_") || In(kUnsafeRoutines, upper) || upper == "EXECUTE_PREPARED_STMT";
}

// Statements that only steer the session or the transaction: harmless by themselves (what follows
// in the same statement is still read).
constexpr std::array<std::string_view, 16> kSessionHeads = {
    "BEGIN", "START", "COMMIT", "ROLLBACK", "END",   "SAVEPOINT", "RELEASE", "ABORT",
    "USE",   "DECLARE", "FETCH", "CLOSE",  "DEALLOCATE", "DELIMITER", "GO", "SET"};

// Pragmas that take an argument in parentheses only to read.
constexpr std::array<std::string_view, 10> kReadingPragmas = {
    "TABLE_INFO",       "TABLE_XINFO",       "INDEX_LIST",      "INDEX_INFO",  "INDEX_XINFO",
    "FOREIGN_KEY_LIST", "FOREIGN_KEY_CHECK", "INTEGRITY_CHECK", "QUICK_CHECK", "TABLE_LIST"};
// Pragmas that write even without a value.
constexpr std::array<std::string_view, 4> kWritingPragmas = {"OPTIMIZE", "INCREMENTAL_VACUUM", "WAL_CHECKPOINT",
                                                            "SHRINK_MEMORY"};

// PRAGMA [schema.]name, PRAGMA name(arg), PRAGMA name = value: only the reading forms are harmless.
bool PragmaIsHarmless(const std::vector<const SqlToken*>& sig, std::size_t first) {
    std::size_t i = first + 1;
    if (i + 1 < sig.size() && IsSymbol(sig[i + 1], '.')) i += 2;
    if (i >= sig.size()) return false;
    const std::string name = NameOf(sig[i]);
    const std::size_t rest = sig.size() - i - 1;
    if (rest == 0) return !In(kWritingPragmas, name);
    if (IsSymbol(sig[i + 1], '(')) return In(kReadingPragmas, name);
    return false;
}

// Names that no plain session variable of SET has: scopes beyond the session, roles, passwords,
// the read-only switches this layer sets, replication and logging switches.
bool IsUnsafeSetName(std::string_view upper) {
    static constexpr std::array<std::string_view, 13> kNames = {
        "GLOBAL",     "PERSIST",  "PERSIST_ONLY", "PASSWORD",     "ROLE",        "AUTHORIZATION", "CHARACTERISTICS",
        "STATEMENT",  "DEFAULT",  "SQL_LOG_BIN",  "QUERY_ONLY",   "SESSION_REPLICATION_ROLE", "TERM"};
    return In(kNames, upper) || upper.find("READ_ONLY") != std::string_view::npos;
}

// SET a = 1, b TO 2, @v := 3, NOCOUNT ON: harmless when every assignment names a plain session
// variable. "SET TERM" is a script's delimiter command (the script splitter reads it).
bool SetIsHarmless(const std::vector<const SqlToken*>& sig, std::size_t first) {
    if (first + 1 < sig.size() && IsWord(sig[first + 1], "TERM")) return true;
    int depth = 0;
    bool inName = true;  // before the '=' / TO of the current assignment
    for (std::size_t i = first + 1; i < sig.size(); ++i) {
        const SqlToken* t = sig[i];
        if (IsSymbol(t, '(')) ++depth;
        if (IsSymbol(t, ')')) --depth;
        if (depth != 0) continue;
        if (IsSymbol(t, ',')) {
            inName = true;
            continue;
        }
        if (IsSymbol(t, '=') || IsWord(t, "TO") || IsSymbol(t, ':')) {
            inName = false;
            continue;
        }
        if (inName && (t->kind == SqlTokenKind::Word || t->kind == SqlTokenKind::Quoted) &&
            IsUnsafeSetName(NameOf(t)))
            return false;
    }
    return true;
}

SqlAccessSet ClassifyStatement(const std::vector<const SqlToken*>& sig) {
    SqlAccessSet set = 0;
    std::size_t first = 0;
    while (first < sig.size() && IsSymbol(sig[first], '(')) ++first;
    // The ODBC call escape: {call p(...)}, {? = call f(...)}.
    if (first < sig.size() && IsSymbol(sig[first], '{')) {
        ++first;
        if (first < sig.size() && IsQuestionMark(sig[first])) ++first;
        if (first < sig.size() && IsSymbol(sig[first], '=')) ++first;
        if (first >= sig.size() || !IsWord(sig[first], "CALL")) return saUnsafe;
    }
    if (first >= sig.size()) return saUnsafe;
    if (sig[first]->kind != SqlTokenKind::Word) return saUnsafe;  // "@x", 'text', 1, ?: not a statement we know

    static constexpr std::array<std::string_view, 5> kDDL = {"CREATE", "DROP", "ALTER", "RENAME", "COMMENT"};
    static constexpr std::array<std::string_view, 7> kReadOnly = {"SELECT",   "VALUES", "TABLE",  "SHOW",
                                                                  "DESCRIBE", "DESC",   "EXPLAIN"};
    static constexpr std::array<std::string_view, 8> kWrites = {"WITH",    "INSERT", "UPDATE", "DELETE",
                                                                "REPLACE", "UPSERT", "MERGE",  "TRUNCATE"};
    const std::string head = UpperCase(sig[first]->text);
    const SqlToken* second = first + 1 < sig.size() ? sig[first + 1] : nullptr;
    if (In(kReadOnly, head)) {
        set |= saSelect;
    } else if (In(kWrites, head) || In(kDDL, head)) {
        // read below
    } else if (head == "EXEC" || head == "CALL") {
        // A named routine: what it does is the database's business. A text or a variable to run
        // (EXEC('...'), EXEC @sql, EXEC N'...') can be anything.
        if (!second || IsSymbol(second, '(') || IsSymbol(second, '@') || second->kind == SqlTokenKind::String ||
            second->kind == SqlTokenKind::Parameter)
            set |= saUnsafe;
        else
            set |= saProcedure;
    } else if (head == "PRAGMA") {
        set |= PragmaIsHarmless(sig, first) ? saOther : saUnsafe;
    } else if (head == "SET") {
        set |= SetIsHarmless(sig, first) ? saOther : saUnsafe;
    } else if (In(kSessionHeads, head)) {
        set |= saOther;
    } else {
        // GRANT, REVOKE, DO, COPY, PREPARE, EXECUTE, LOAD, ATTACH, VACUUM and every verb not named
        // above: nothing proves them harmless.
        set |= saUnsafe;
    }
    if (head == "COMMENT") set |= saDDL;
    if (head == "GRANT" || head == "REVOKE") set |= saDDL;

    const bool ddlHead = In(kDDL, head);
    std::string lastVerb;
    const SqlAccessSet writes = saInsert | saUpdate | saDelete;
    for (std::size_t i = first; i < sig.size(); ++i) {
        const SqlToken* t = sig[i];
        const SqlToken* prev = i > 0 ? sig[i - 1] : nullptr;
        const SqlToken* prev2 = i > 1 ? sig[i - 2] : nullptr;
        const SqlToken* next = i + 1 < sig.size() ? sig[i + 1] : nullptr;
        if (t->kind == SqlTokenKind::Word || t->kind == SqlTokenKind::Quoted) {
            // Wherever they are, qualified or quoted: functions and routines that can do anything.
            const std::string name = NameOf(t);
            if ((IsSymbol(next, '(') && In(kUnsafeFunctions, name)) || IsUnsafeRoutineName(name)) set |= saUnsafe;
            // READ WRITE switches off the read-only state the connection may have been given.
            if (IsWord(t, "WRITE") && IsWord(prev, "READ")) set |= saUnsafe;
        }
        if (t->kind != SqlTokenKind::Word) continue;
        // Parts of qualified names (t.update, delete.x) are names, not verbs.
        if (IsSymbol(prev, '.') || IsSymbol(next, '.')) continue;
        const bool atHead = i == first;
        const bool call = IsSymbol(next, '(') && !atHead;  // a function of the same name: REPLACE(a,b,c)
        const std::string w = UpperCase(t->text);
        if (w == "SELECT") {
            set |= saSelect;
            lastVerb = w;
        } else if (w == "INSERT") {
            if (call && !IsWord(prev, "THEN")) continue;
            set |= saInsert;
            lastVerb = w;
        } else if (w == "UPDATE") {
            // FOR UPDATE / FOR NO KEY UPDATE lock rows; ON UPDATE is a referential action or column
            // rule of a table definition (elsewhere "ON" may end a SET NOCOUNT ON before an UPDATE).
            if (IsWord(prev, "FOR") || (ddlHead && IsWord(prev, "ON")) ||
                (IsWord(prev, "KEY") && IsWord(prev2, "NO")) || call)
                continue;
            set |= saUpdate;
            lastVerb = w;
        } else if (w == "DELETE") {
            if ((ddlHead && IsWord(prev, "ON")) || call) continue;
            set |= saDelete;
            lastVerb = w;
        } else if (w == "REPLACE") {
            if (call || (IsWord(prev, "OR") && (IsWord(prev2, "CREATE") || IsWord(prev2, "ALTER")))) continue;
            set |= saInsert | saDelete;
            lastVerb = w;
        } else if (w == "UPSERT") {
            set |= saInsert | saUpdate;
            lastVerb = w;
        } else if (w == "MERGE") {
            if (call) continue;
            lastVerb = w;
        } else if (w == "TRUNCATE") {
            if (call) continue;
            set |= saDDL | saDelete;
        } else if (In(kDDL, w) || w == "GRANT" || w == "REVOKE") {
            if (w == "COMMENT") continue;  // only a verb at the head (COMMENT is also a column option)
            if (!atHead && next && next->kind == SqlTokenKind::Symbol) continue;  // used as a name
            set |= saDDL;
        } else if (w == "EXEC" || w == "EXECUTE") {
            // Inside a batch: a text or a variable to run is unsafe, a routine is a call.
            if (IsSymbol(next, '(') || IsSymbol(next, '@') || (next && next->kind == SqlTokenKind::String) ||
                IsWord(next, "IMMEDIATE"))
                set |= saUnsafe;
            else if (!atHead)
                set |= saProcedure;
        } else if (w == "CALL") {
            if (!atHead) set |= saProcedure;
        } else if (w == "INTO") {
            // SELECT ... INTO new_table creates a table; INTO OUTFILE / DUMPFILE writes a server
            // file; INTO @var / :var only assigns.
            if (lastVerb != "SELECT") continue;
            if (IsWord(next, "OUTFILE") || IsWord(next, "DUMPFILE")) {
                set |= saUnsafe;
                continue;
            }
            if (next && (IsSymbol(next, '@') || next->kind == SqlTokenKind::Parameter)) continue;
            set |= saDDL | saInsert;
        }
    }
    if (head == "MERGE" && !(set & writes)) set |= writes;
    if (set == 0) set |= saOther;
    return set;
}

SqlAccessSet ClassifyWith(std::string_view sql, const Lexer& lx) {
    SqlAccessSet set = 0;
    ForEachStatement(Scanner(sql, lx).Run(),
                     [&](const std::vector<const SqlToken*>& sig) { set |= ClassifyStatement(sig); });
    return set;
}

std::string Unquote(const SqlToken& t) {
    if (t.kind != SqlTokenKind::Quoted || t.text.size() < 2) return std::string(t.text);
    const char close = t.text.front() == '[' ? ']' : t.text.front();
    std::string r;
    std::string_view in = t.text.substr(1, t.text.size() - 2);
    for (std::size_t k = 0; k < in.size(); ++k) {
        r += in[k];
        if (in[k] == close && k + 1 < in.size() && in[k + 1] == close) ++k;
    }
    return r;
}

}  // namespace

std::vector<SqlToken> TokenizeSql(std::string_view sql, const SqlDialect& dialect) {
    return Scanner(sql, LexerOf(dialect)).Run();
}

std::vector<std::string_view> SplitSqlStatements(std::string_view sql, const SqlDialect& dialect) {
    std::vector<std::string_view> out;
    const auto tokens = TokenizeSql(sql, dialect);
    std::size_t begin = 0, end = 0;
    bool any = false;
    auto flush = [&] {
        if (any) out.push_back(sql.substr(begin, end - begin));
        any = false;
    };
    for (const SqlToken& t : tokens) {
        if (IsSymbol(&t, ';')) {
            flush();
            continue;
        }
        if (t.kind == SqlTokenKind::Space) continue;
        if (!any) begin = t.offset;
        end = t.offset + t.text.size();
        any = true;
    }
    flush();
    // Drop pieces made only of comments.
    std::erase_if(out, [&](std::string_view piece) {
        for (const SqlToken& t : TokenizeSql(piece, dialect))
            if (Significant(t)) return false;
        return true;
    });
    return out;
}

namespace {

// How each server reads strings and comments, under each of its settings that change it. A text is
// classified under every reading: where two readings split it differently, the union counts what
// either finds, so no server runs a statement that a reading took for a string or a comment.
std::vector<Lexer> EngineReadings() {
    std::vector<Lexer> out;
    Lexer sqlite;  // '' strings, "", `` and [] names, no escapes, no $$, comments do not nest
    sqlite.dollarQuotes = false;
    sqlite.escapeStrings = false;
    sqlite.bracketIdentifiers = true;
    out.push_back(sqlite);
    Lexer pg;  // standard_conforming_strings on: '' plain, E'' with escapes, $$ quotes, nesting comments
    pg.nestedComments = true;
    pg.lineCommentEndsAtCR = true;
    out.push_back(pg);
    pg.backslashEscapes = true;  // standard_conforming_strings off
    out.push_back(pg);
    Lexer mysql;  // backslash escapes in '' and "", # and "-- " comments, /*! code */
    mysql.backslashEscapes = true;
    mysql.doubleQuoteBackslash = true;
    mysql.dollarQuotes = false;
    mysql.escapeStrings = false;
    mysql.hashComments = true;
    mysql.dashCommentNeedsSpace = true;
    mysql.executableComments = true;
    out.push_back(mysql);
    mysql.doubleQuoteBackslash = false;  // ANSI_QUOTES: "" are names
    out.push_back(mysql);
    mysql.backslashEscapes = false;  // NO_BACKSLASH_ESCAPES
    out.push_back(mysql);
    Lexer plain;  // the standard reading (Firebird and others behind ODBC): '' and "" only
    plain.dollarQuotes = false;
    plain.escapeStrings = false;
    plain.lineCommentEndsAtCR = true;
    out.push_back(plain);
    Lexer mssql;  // '' strings, [] and "" names, no escapes, nesting comments
    mssql.dollarQuotes = false;
    mssql.escapeStrings = false;
    mssql.bracketIdentifiers = true;
    mssql.nestedComments = true;
    mssql.lineCommentEndsAtCR = true;
    out.push_back(mssql);
    return out;
}

// Whether the readings of EngineReadings can tokenize the text differently: they differ only in
// what quotes, brackets, $, # and comment openers start (and so in what ends them).
bool ReadingsMayDiffer(std::string_view sql) {
    for (std::size_t i = 0; i < sql.size(); ++i) {
        switch (sql[i]) {
            case '\'':
            case '"':
            case '[':
            case '$':
            case '#':
                return true;
            case '-':
            case '/':
                if (i + 1 < sql.size() && (sql[i + 1] == '-' || sql[i + 1] == '*')) return true;
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace

SqlAccessSet ClassifySql(std::string_view sql) {
    static const std::vector<Lexer> readings = EngineReadings();
    // Read alike by every server: one reading says what all of them would.
    if (!ReadingsMayDiffer(sql)) return ClassifyWith(sql, readings.front());
    SqlAccessSet set = 0;
    for (const Lexer& lx : readings) set |= ClassifyWith(sql, lx);
    return set;
}

void RoutineBodyTracker::Word(std::string_view upper, std::string_view nextUpper) {
    const bool afterEnd = last_ == "END";
    last_ = std::string(upper);
    if (!routine_ && words_.size() < 8) {
        words_.emplace_back(upper);
        if (words_[0] == "BEGIN") {
            routine_ = words_.size() == 2 && upper == "NOT";
            if (routine_) depth_ = 1;  // the block's own BEGIN
            return;
        }
        if (words_[0] != "CREATE") {
            words_.resize(8);  // decided: not a routine
            return;
        }
        if (upper == "PROCEDURE" || upper == "FUNCTION" || upper == "TRIGGER" || upper == "EVENT" ||
            upper == "PACKAGE")
            routine_ = true;
        if (upper == "TABLE" || upper == "VIEW" || upper == "INDEX" || upper == "DATABASE" || upper == "SCHEMA" ||
            upper == "USER" || upper == "SEQUENCE" || upper == "ROLE")
            words_.resize(8);  // a name like "function" later on is a column, not a routine
        return;
    }
    if (!routine_) return;
    if (upper == "BEGIN" || (upper == "CASE" && !afterEnd)) {  // END CASE closes, it opens nothing
        ++depth_;
    } else if (upper == "END") {
        if (nextUpper != "IF" && nextUpper != "LOOP" && nextUpper != "WHILE" && nextUpper != "REPEAT" &&
            nextUpper != "FOR")
            depth_ = std::max(0, depth_ - 1);
    }
}

std::string SqlAccessNames(SqlAccessSet set) {
    static constexpr std::array<std::pair<SqlAccess, std::string_view>, 8> kNames = {
        {{saSelect, "select"},
         {saInsert, "insert"},
         {saUpdate, "update"},
         {saDelete, "delete"},
         {saDDL, "ddl"},
         {saProcedure, "procedure"},
         {saOther, "other"},
         {saUnsafe, "unsafe"}}};
    std::string r;
    for (const auto& [bit, name] : kNames) {
        if (!(set & bit)) continue;
        if (!r.empty()) r += ',';
        r += name;
    }
    return r.empty() ? "none" : r;
}

SqlSelectSource AnalyzeSelect(std::string_view sql) {
    SqlDialect d;
    d.bracketIdentifiers = true;
    return AnalyzeSelect(TokenizeSql(sql, d));
}

SqlSelectSource AnalyzeSelect(std::span<const SqlToken> tokens) {
    SqlSelectSource out;
    std::vector<const SqlToken*> sig;
    for (const SqlToken& t : tokens) {
        if (IsSymbol(&t, ';')) break;
        if (Significant(t)) sig.push_back(&t);
    }
    if (sig.empty() || !IsWord(sig[0], "SELECT")) return out;
    int depth = 0;
    std::size_t i = 1;
    for (; i < sig.size(); ++i) {
        if (IsSymbol(sig[i], '('))
            ++depth;
        else if (IsSymbol(sig[i], ')'))
            --depth;
        else if (depth == 0 && IsWord(sig[i], "FROM"))
            break;
    }
    if (++i >= sig.size()) return out;
    // The first source: a name, maybe qualified.
    std::string name;
    while (i < sig.size() && (sig[i]->kind == SqlTokenKind::Word || sig[i]->kind == SqlTokenKind::Quoted)) {
        if (sig[i]->kind == SqlTokenKind::Word && (IsWord(sig[i], "ONLY") || IsWord(sig[i], "LATERAL")) &&
            name.empty()) {
            if (IsWord(sig[i], "LATERAL")) return out;
            ++i;
            continue;
        }
        name += Unquote(*sig[i]);
        ++i;
        if (i < sig.size() && IsSymbol(sig[i], '.')) {
            name += '.';
            ++i;
            continue;
        }
        break;
    }
    if (name.empty() || name.back() == '.' || (i < sig.size() && IsSymbol(sig[i], '('))) return out;
    out.tableName = name;
    static constexpr std::array<std::string_view, 11> kEnd = {"WHERE",  "GROUP",  "ORDER",    "HAVING",
                                                              "LIMIT",  "OFFSET", "FETCH",    "FOR",
                                                              "WINDOW", "UNION",  "RETURNING"};
    depth = 0;
    for (; i < sig.size(); ++i) {
        const SqlToken* t = sig[i];
        if (IsSymbol(t, '('))
            ++depth;
        else if (IsSymbol(t, ')'))
            --depth;
        if (depth != 0) continue;
        if (IsSymbol(t, ',') || IsWord(t, "JOIN")) {
            out.severalTables = true;
            break;
        }
        if (t->kind == SqlTokenKind::Word &&
            std::find(kEnd.begin(), kEnd.end(), UpperCase(t->text)) != kEnd.end())
            break;
    }
    // Set operations read further SELECTs.
    for (; i < sig.size(); ++i)
        if (IsWord(sig[i], "UNION") || IsWord(sig[i], "INTERSECT") || IsWord(sig[i], "EXCEPT")) {
            out.severalTables = true;
            break;
        }
    return out;
}

}  // namespace tessel::db
