#include "platform/db/SqlScript.h"

#include <algorithm>
#include <cstdint>

#include "platform/db/Connection.h"
#include "platform/db/SqlParams.h"
#include "system/Utils.h"

namespace tessel::db {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool IsOpaque(SqlTokenKind kind) {
    return kind == SqlTokenKind::String || kind == SqlTokenKind::Quoted || kind == SqlTokenKind::Comment;
}

bool IsAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsLineBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Turns byte offsets into lines and columns; offsets asked for must not decrease.
class LineCounter {
  public:
    explicit LineCounter(std::string_view s) : s_(s) {}
    ScriptPosition At(std::size_t offset) {
        offset = std::min(offset, s_.size());
        for (; at_.offset < offset; ++at_.offset) {
            const auto c = static_cast<unsigned char>(s_[at_.offset]);
            if (c == '\n') {
                ++at_.line;
                at_.column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++at_.column;
            }
        }
        // A continuation byte does not start a character: columns count characters.
        return at_;
    }

  private:
    std::string_view s_;
    ScriptPosition at_;
};

std::string Where(const ScriptPosition& p) {
    return "line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

class Splitter {
  public:
    Splitter(std::string_view s, const SqlDialect& dialect) : s_(s), base_(dialect), lines_(s) {}

    ScriptSplit Run() {
        // A T-SQL script: split at its GO lines only.
        for (const SqlToken& t : TokenizeSql(s_, base_)) {
            std::size_t next = 0;
            std::uint64_t count = 0;
            if (t.kind == SqlTokenKind::Word && GoLine(t.offset, next, count)) {
                goMode_ = true;
                break;
            }
        }
        Lex(0);
        std::size_t pos = 0;
        std::size_t ti = 0;
        while (!out_.problem) {
            if (ti >= tokens_.size()) {
                if (lexedTo_ >= s_.size()) break;
                window_ = std::max(window_, std::min(2 * window_, kLongWindow));
                LexWindow(lexedTo_);
                ti = 0;
                continue;
            }
            const SqlToken& t = tokens_[ti];
            const std::size_t end = t.offset + t.text.size();
            if (pos >= end) {
                ++ti;
                continue;
            }
            if (IsOpaque(t.kind)) {
                if (t.offset < pos) {
                    // A delimiter command ended inside what was read as a string or comment.
                    Lex(pos);
                    ti = 0;
                    continue;
                }
                if (end == s_.size() && !Closed(t)) {
                    Fail(t.offset, UnterminatedWhat(t));
                    break;
                }
                // MySQL runs the text of /*! ... */ (dumps set their session up that way): it is code.
                if (t.kind != SqlTokenKind::Comment || (base_.hashComments && t.text.starts_with("/*!")))
                    Significant(t.offset, end);
                pos = end;
                ++ti;
                continue;
            }
            if (t.kind == SqlTokenKind::Space) {
                pos = end;
                ++ti;
                continue;
            }
            if (stmtStart_ == npos) {
                std::size_t next = pos;
                if (DelimiterCommand(pos, next) || SetTermCommand(pos, next)) {
                    if (out_.problem) break;
                    pos = next;
                    if (WantDollarQuotes() != dollarQuotes_) {
                        Lex(pos);
                        ti = 0;
                    }
                    continue;
                }
            }
            if (t.kind == SqlTokenKind::Word && pos == t.offset && pos >= fedUpTo_) {
                if (goMode_) {
                    std::size_t next = 0;
                    std::uint64_t count = 0;
                    if (GoLine(pos, next, count)) {
                        if (count < 1 || count > kMaxGoCount) {
                            Fail(pos, "GO count " + std::to_string(count) + " outside 1.." +
                                          std::to_string(kMaxGoCount));
                            break;
                        }
                        EndStatement(static_cast<std::uint32_t>(count));
                        pos = next;
                        continue;
                    }
                }
                body_.Word(UpperCase(t.text), NextWord(ti));
                fedUpTo_ = t.offset + t.text.size();
            }
            if (!goMode_ && !(delim_ == ";" && body_.InsideBody()) && AtDelimiter(pos, ti)) {
                EndStatement();
                pos += delim_.size();
                continue;
            }
            Significant(pos, pos + 1);
            ++pos;
        }
        if (!out_.problem) EndStatement();
        return std::move(out_);
    }

  private:
    bool WantDollarQuotes() const { return base_.dollarQuotes && delim_.find('$') == std::string::npos; }

    SqlDialect CurrentDialect() const {
        SqlDialect d = base_;
        d.dollarQuotes = dollarQuotes_;
        return d;
    }

    // Starts reading tokens at `from` under the rules of the current delimiter.
    void Lex(std::size_t from) {
        dollarQuotes_ = WantDollarQuotes();
        window_ = kFirstWindow;
        LexWindow(from);
    }

    // Tokens of a window of the text from `from` on, offsets into s_. The rules change with the
    // delimiter, so the text is read a window at a time (the rest may have to be read again): tokens
    // near the end of a window, which more text could lengthen, are left for the next window. A
    // window that holds no whole token is doubled.
    void LexWindow(std::size_t from) {
        const SqlDialect d = CurrentDialect();
        for (;;) {
            const std::size_t to = std::min(s_.size(), from + window_);
            tokens_ = TokenizeSql(s_.substr(from, to - from), d);
            for (SqlToken& t : tokens_) t.offset += from;
            if (to == s_.size()) {
                lexedTo_ = to;
                return;
            }
            // Tokens look at most two characters ahead, except that "$" starts a $tag$ only when the
            // tag's closing "$" follows (the tag itself is left for the next window).
            while (!tokens_.empty() && tokens_.back().offset + tokens_.back().text.size() + 3 > to)
                tokens_.pop_back();
            if (!tokens_.empty() && tokens_.back().text == "$") tokens_.pop_back();
            if (!tokens_.empty()) {
                lexedTo_ = tokens_.back().offset + tokens_.back().text.size();
                return;
            }
            window_ *= 2;
        }
    }

    // An unterminated string, quoted name or comment runs to the end of the text; whether it was
    // closed shows when more text follows it.
    bool Closed(const SqlToken& t) const {
        std::string probe(t.text);
        probe += "\n;";
        const auto tokens = TokenizeSql(probe, CurrentDialect());
        return !tokens.empty() && tokens.front().text.size() == t.text.size();
    }

    static std::string UnterminatedWhat(const SqlToken& t) {
        switch (t.kind) {
            case SqlTokenKind::Quoted:
                return "unterminated quoted name";
            case SqlTokenKind::Comment:
                return "unterminated comment";
            default:
                return t.text.starts_with("$") ? "unterminated $tag$ quoted text" : "unterminated string";
        }
    }

    void Significant(std::size_t from, std::size_t to) {
        if (stmtStart_ == npos) stmtStart_ = from;
        stmtEnd_ = to;
    }

    void EndStatement(std::uint32_t repeat = 1) {
        body_.Reset();
        if (stmtStart_ == npos) return;
        ScriptStatement st;
        st.text = std::string(s_.substr(stmtStart_, stmtEnd_ - stmtStart_));
        st.position = lines_.At(stmtStart_);
        st.repeat = repeat;
        out_.statements.push_back(std::move(st));
        stmtStart_ = npos;
    }

    // The next word after token ti, upper-cased ("" when a symbol or nothing read follows).
    std::string NextWord(std::size_t ti) const {
        for (std::size_t k = ti + 1; k < tokens_.size(); ++k) {
            if (tokens_[k].kind == SqlTokenKind::Space || tokens_[k].kind == SqlTokenKind::Comment) continue;
            return tokens_[k].kind == SqlTokenKind::Word ? UpperCase(tokens_[k].text) : std::string();
        }
        return {};
    }

    // "GO" at `pos`, alone on its line but for blanks, an optional count and a "--" comment; `next`
    // is the end of the line, `count` the count (1 without one; a count too long to read is the
    // largest number).
    bool GoLine(std::size_t pos, std::size_t& next, std::uint64_t& count) const {
        if (pos + 2 > s_.size() || !SameText(s_.substr(pos, 2), "GO")) return false;
        for (std::size_t b = pos; b > 0 && s_[b - 1] != '\n'; --b)
            if (!IsLineBlank(s_[b - 1])) return false;
        std::size_t q = pos + 2;
        if (q < s_.size() && !IsAsciiSpace(s_[q])) return false;
        while (q < s_.size() && IsLineBlank(s_[q])) ++q;
        count = 1;
        if (q < s_.size() && s_[q] >= '0' && s_[q] <= '9') {
            count = 0;
            for (; q < s_.size() && s_[q] >= '0' && s_[q] <= '9'; ++q)
                count = count > UINT64_MAX / 20 ? UINT64_MAX / 2 : count * 10 + static_cast<unsigned>(s_[q] - '0');
            while (q < s_.size() && IsLineBlank(s_[q])) ++q;
        }
        if (s_.compare(q, 2, "--") == 0) q = std::min(s_.find('\n', q), s_.size());
        if (q < s_.size() && s_[q] != '\n') return false;
        next = q;
        return true;
    }

    void Fail(std::size_t offset, const std::string& what) {
        const ScriptPosition p = lines_.At(offset);
        const std::size_t index = out_.statements.size();
        out_.problem.emplace(
            "SQL script: " + what + " at " + Where(p) + " (statement " + std::to_string(index + 1) + ")",
            index, p);
    }

    // The delimiter starts at `pos` and lies in plain text.
    bool AtDelimiter(std::size_t pos, std::size_t ti) const {
        if (s_.compare(pos, delim_.size(), delim_) != 0) return false;
        std::size_t last = pos + delim_.size() - 1;
        if (last >= lexedTo_) {
            // The delimiter runs past the tokens read so far: read its bytes (and the two that decide
            // what they start) on their own. A delimiter holds no "$" while $tag$ quotes are on.
            for (const SqlToken& t : TokenizeSql(s_.substr(lexedTo_, last + 3 - lexedTo_), CurrentDialect()))
                if (t.offset + lexedTo_ <= last && IsOpaque(t.kind)) return false;
            if (lexedTo_ <= pos) return true;
            last = lexedTo_ - 1;
        }
        while (ti < tokens_.size() && tokens_[ti].offset + tokens_[ti].text.size() <= last) ++ti;
        return ti < tokens_.size() && !IsOpaque(tokens_[ti].kind);
    }

    // The word `word` at `pos`, followed by white space or the end; returns the offset after it.
    std::size_t Word(std::size_t pos, std::string_view word) const {
        if (pos + word.size() > s_.size() || !SameText(s_.substr(pos, word.size()), word)) return npos;
        const std::size_t after = pos + word.size();
        if (after < s_.size() && !IsAsciiSpace(s_[after])) return npos;
        return after;
    }

    // A run of bytes up to white space or the end.
    std::string_view Run(std::size_t& pos) const {
        const std::size_t from = pos;
        while (pos < s_.size() && !IsAsciiSpace(s_[pos])) ++pos;
        return s_.substr(from, pos - from);
    }

    // An empty text when `d` can be a delimiter, else why not.
    std::string Refuse(std::string_view d) const {
        if (d.empty()) return "an empty delimiter";
        if (d.find_first_of("'\"`\\") != npos) return "a delimiter with a quote or a backslash";
        if (d.find("--") != npos || d.find("/*") != npos || (base_.hashComments && d.find('#') != npos))
            return "a delimiter that starts a comment";
        if (base_.bracketIdentifiers && d.find('[') != npos) return "a delimiter that starts a quoted name";
        return {};
    }

    bool SetDelimiter(std::string_view d, std::size_t at) {
        if (std::string why = Refuse(d); !why.empty()) {
            Fail(at, why + " ('" + std::string(d) + "')");
            return false;
        }
        delim_ = std::string(d);
        return true;
    }

    // DELIMITER <d> with nothing else on its line.
    bool DelimiterCommand(std::size_t pos, std::size_t& next) {
        std::size_t q = Word(pos, "DELIMITER");
        if (q == npos) return false;
        while (q < s_.size() && IsLineBlank(s_[q])) ++q;
        const std::size_t argAt = q;
        const std::string_view arg = Run(q);
        if (arg.empty()) {
            Fail(pos, "DELIMITER without a delimiter");
            return true;
        }
        std::size_t rest = q;
        while (rest < s_.size() && IsLineBlank(s_[rest])) ++rest;
        if (rest < s_.size() && s_[rest] != '\n') {
            Fail(rest, "text after the DELIMITER command");
            return true;
        }
        if (SetDelimiter(arg, argAt)) next = rest;
        return true;
    }

    // SET TERM <new> <current>: the command ends with the current delimiter (or the end of the text).
    bool SetTermCommand(std::size_t pos, std::size_t& next) {
        std::size_t q = Word(pos, "SET");
        if (q == npos) return false;
        while (q < s_.size() && IsAsciiSpace(s_[q])) ++q;
        q = Word(q, "TERM");
        if (q == npos) return false;
        while (q < s_.size() && IsLineBlank(s_[q])) ++q;
        const std::size_t argAt = q;
        std::string_view arg = Run(q);
        if (arg.empty()) {
            Fail(pos, "SET TERM without a terminator");
            return true;
        }
        if (arg.size() > delim_.size() && arg.ends_with(delim_)) {
            arg.remove_suffix(delim_.size());
        } else {
            while (q < s_.size() && IsAsciiSpace(s_[q])) ++q;
            if (s_.compare(q, delim_.size(), delim_) == 0) {
                q += delim_.size();
            } else if (q < s_.size()) {
                Fail(q, "SET TERM not ended by the current terminator '" + delim_ + "'");
                return true;
            }
        }
        if (SetDelimiter(arg, argAt)) next = q;
        return true;
    }

    std::string_view s_;
    SqlDialect base_;
    LineCounter lines_;
    // A window starts small after each change of rules (delimiter commands may come close together)
    // and grows while the rules stay.
    static constexpr std::size_t kFirstWindow = 512;
    static constexpr std::size_t kLongWindow = 65536;
    std::vector<SqlToken> tokens_;
    std::size_t lexedTo_ = 0;  // tokens_ cover the text up to here
    std::size_t window_ = kFirstWindow;
    bool dollarQuotes_ = true;
    std::string delim_ = ";";
    std::size_t stmtStart_ = npos;
    std::size_t stmtEnd_ = 0;
    RoutineBodyTracker body_;
    std::size_t fedUpTo_ = 0;  // words before this offset were given to body_ already
    bool goMode_ = false;
    ScriptSplit out_;
};

}  // namespace

ScriptSplit SplitSqlScript(std::string_view script, const SqlDialect& dialect) {
    return Splitter(script, dialect).Run();
}

SqlDialect ScriptDialectFor(std::string_view driverId) {
    SqlDialect d;
    if (SameText(driverId, "MySQL")) {
        d.backslashEscapes = true;
        d.hashComments = true;
        d.dollarQuotes = false;
    } else if (SameText(driverId, "MSSQL") || SameText(driverId, "MSSQL2000") || SameText(driverId, "ODBC")) {
        d.bracketIdentifiers = true;
        d.dollarQuotes = false;
    }
    return d;
}

ScriptPosition PositionInText(std::string_view text, std::size_t offset) {
    return LineCounter(text).At(offset);
}

SqlScript::SqlScript(std::string text, SqlDialect dialect) : text_(std::move(text)), dialect_(dialect) {
    Split();
}

void SqlScript::SetText(std::string text) {
    text_ = std::move(text);
    Split();
}

void SqlScript::SetDialect(const SqlDialect& dialect) {
    dialect_ = dialect;
    Split();
}

void SqlScript::Split() {
    split_ = SplitSqlScript(text_, dialect_);
    for (const ScriptStatement& st : split_.statements)
        for (const std::string& name : ParseSqlParams(st.text, dialect_).names) params_.FindOrAdd(name);
}

void SqlScript::Validate() const {
    if (split_.problem) throw *split_.problem;
}

SqlAccessSet SqlScript::Access() const {
    // The whole text too: the union only ever sees more.
    SqlAccessSet set = ClassifyScript(text_);
    for (const ScriptStatement& st : split_.statements) set |= ClassifySql(st.text);
    return set;
}

namespace {

// Whether the text may hold a command that moves statement boundaries away from ";": DELIMITER,
// SET TERM, or a GO line. Without one, the script splitter finds no statement that ClassifySql of
// the whole text does not read.
bool MayHoldScriptCommands(std::string_view text) {
    const std::string upper = UpperCase(text);
    if (upper.find("DELIMITER") != npos || upper.find("TERM") != npos) return true;
    bool lineStart = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            lineStart = true;
            continue;
        }
        if (lineStart && IsLineBlank(c)) continue;
        if (lineStart && (c == 'g' || c == 'G') && i + 1 < text.size() && (text[i + 1] == 'o' || text[i + 1] == 'O') &&
            (i + 2 >= text.size() || IsAsciiSpace(text[i + 2])))
            return true;
        lineStart = false;
    }
    return false;
}

}  // namespace

SqlAccessSet ClassifyScript(std::string_view text) {
    SqlAccessSet set = ClassifySql(text);
    if (!MayHoldScriptCommands(text)) return set;
    for (const char* driver : {"PG", "MySQL", "MSSQL"})
        for (const ScriptStatement& st : SplitSqlScript(text, ScriptDialectFor(driver)).statements)
            set |= ClassifySql(st.text);
    return set;
}

std::int64_t SqlScript::Execute(Connection& connection, std::int64_t timeoutMs) {
    Validate();
    rowsAffected_ = 0;
    const std::size_t count = split_.statements.size();
    // MySQL and MariaDB commit every DDL statement at once: a rollback cannot undo those.
    const bool ddlCommits = SameText(connection.DriverId(), "MySQL");
    std::string committed;  // the DDL statements run so far, "1, 3"
    for (std::size_t i = 0; i < count; ++i) {
        const ScriptStatement& st = split_.statements[i];
        ExecRequest request;
        request.sql = st.text;
        request.params = &params_;
        request.describeFields = false;
        request.timeoutMs = timeoutMs;
        auto failure = [&](const char* message) {
            std::string text = "SQL script: statement " + std::to_string(i + 1) + " of " + std::to_string(count) +
                               " (" + Where(st.position) + ") failed: " + message;
            if (!committed.empty())
                text += " (the server committed the DDL of statement(s) " + committed +
                        " when it ran them: a rollback does not undo those)";
            return text;
        };
        try {
            for (std::uint32_t run = 0; run < st.repeat; ++run)
                rowsAffected_ += connection.Execute(request).rowsAffected;
        } catch (const DatabaseError& e) {
            throw SqlScriptError(failure(e.what()), i, st.position, e.DriverId(), e.NativeCode(),
                                 e.SqlState());
        } catch (const std::exception& e) {
            throw SqlScriptError(failure(e.what()), i, st.position);
        }
        if (ddlCommits && (ClassifySql(st.text) & saDDL))
            committed += (committed.empty() ? "" : ", ") + std::to_string(i + 1);
    }
    return rowsAffected_;
}

}  // namespace tessel::db
