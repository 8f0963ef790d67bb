#include "config/IniStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "system/Utils.h"

namespace tessel {

namespace {

std::string_view Trim(std::string_view s) {
    const char* blanks = " \t\r\n\f\v";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

std::string ErrnoText() {
    return std::strerror(errno);
}

}  // namespace

// ---- typed readers -------------------------------------------------------------------------

std::string IniStore::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
    std::string value;
    if (ReadValue(section, key, value)) return value;
    return std::string(def);
}

void IniStore::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    WriteValue(section, key, value);
}

bool IniStore::ParseInteger(std::string_view text, int32_t& value) {
    std::string_view s = Trim(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (!s.empty() && s[0] == '$') {
        base = 16;
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    if (base == 16 && !negative && magnitude <= 0xFFFFFFFFull) {
        value = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
        return true;
    }
    if (negative) {
        if (magnitude > 2147483648ull) return false;
        value = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
        return true;
    }
    if (magnitude > 2147483647ull) return false;
    value = static_cast<int32_t>(magnitude);
    return true;
}

bool IniStore::ParseBool(std::string_view text, bool& value) {
    std::string_view s = Trim(text);
    if (SameText(s, "true") || SameText(s, "false")) {
        value = SameText(s, "true");
        return true;
    }
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (s.empty()) return false;
    uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, 10);
    if (ec == std::errc::result_out_of_range && p == s.data() + s.size()) {
        value = true;  // a huge number is still non-zero
        return true;
    }
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    value = magnitude != 0;
    return true;
}

bool IniStore::ParseFloat(std::string_view text, double& value) {
    std::string_view s = Trim(text);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return false;
    value = d;
    return true;
}

int32_t IniStore::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
    std::string text;
    int32_t value = def;
    return ReadValue(section, key, text) && ParseInteger(text, value) ? value : def;
}

void IniStore::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
    WriteValue(section, key, std::to_string(value));
}

bool IniStore::ReadBool(std::string_view section, std::string_view key, bool def) const {
    std::string text;
    bool value = def;
    return ReadValue(section, key, text) && ParseBool(text, value) ? value : def;
}

void IniStore::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteValue(section, key, value ? "1" : "0");
}

double IniStore::ReadFloat(std::string_view section, std::string_view key, double def) const {
    std::string text;
    double value = def;
    return ReadValue(section, key, text) && ParseFloat(text, value) ? value : def;
}

void IniStore::WriteFloat(std::string_view section, std::string_view key, double value) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    WriteValue(section, key, ec == std::errc() ? std::string_view(buf, p - buf) : std::string_view("0"));
}

// ---- in-memory sections ---------------------------------------------------------------------

MemIniStore::Section* MemIniStore::FindSection(std::string_view name) {
    for (auto& s : FSections)
        if (SameText(s.Name, name)) return &s;
    return nullptr;
}

const MemIniStore::Section* MemIniStore::FindSection(std::string_view name) const {
    for (const auto& s : FSections)
        if (SameText(s.Name, name)) return &s;
    return nullptr;
}

bool MemIniStore::ReadValue(std::string_view section, std::string_view key, std::string& value) const {
    const Section* s = FindSection(section);
    if (!s) return false;
    for (const auto& [k, v] : s->Entries)
        if (SameText(k, key)) {
            value = v;
            return true;
        }
    return false;
}

void MemIniStore::WriteValue(std::string_view section, std::string_view key, std::string_view value) {
    if (HasLineBreak(section) || section.find(']') != std::string_view::npos || Trim(section) != section)
        throw EIniStoreError("设置节名无效: \"" + std::string(section) + "\"");
    if (key.empty() || HasLineBreak(key) || key.find('=') != std::string_view::npos || Trim(key) != key ||
        key[0] == '[' || key[0] == ';' || key[0] == '#')
        throw EIniStoreError("设置项名无效: [" + std::string(section) + "] \"" + std::string(key) + "\"");
    if (!PutValue(section, key, value)) return;  // the same value: nothing to write back
    // A later change of the same key replaces the earlier one, unless its section was erased since.
    for (auto it = FChanges.rbegin(); it != FChanges.rend(); ++it) {
        if (!SameText(it->Section, section)) continue;
        if (it->Kind == Change::ckErase) break;
        if (SameText(it->Key, key)) {
            FChanges.erase(std::next(it).base());
            break;
        }
    }
    FChanges.push_back({Change::ckWrite, std::string(section), std::string(key), std::string(value)});
}

void MemIniStore::DeleteKey(std::string_view section, std::string_view key) {
    if (RemoveKey(section, key)) FChanges.push_back({Change::ckDelete, std::string(section), std::string(key), {}});
}

void MemIniStore::EraseSection(std::string_view section) {
    if (RemoveSection(section)) FChanges.push_back({Change::ckErase, std::string(section), {}, {}});
}

bool MemIniStore::PutValue(std::string_view section, std::string_view key, std::string_view value) {
    Section* s = FindSection(section);
    if (!s) {
        FSections.push_back({std::string(section), {}});
        s = &FSections.back();
    }
    for (auto& [k, v] : s->Entries)
        if (SameText(k, key)) {
            if (v == value) return false;
            v.assign(value);
            return true;
        }
    s->Entries.emplace_back(std::string(key), std::string(value));
    return true;
}

bool MemIniStore::RemoveKey(std::string_view section, std::string_view key) {
    Section* s = FindSection(section);
    if (!s) return false;
    auto it =
        std::find_if(s->Entries.begin(), s->Entries.end(), [&](auto& e) { return SameText(e.first, key); });
    if (it == s->Entries.end()) return false;
    s->Entries.erase(it);
    return true;
}

bool MemIniStore::RemoveSection(std::string_view section) {
    auto it =
        std::find_if(FSections.begin(), FSections.end(), [&](auto& s) { return SameText(s.Name, section); });
    if (it == FSections.end()) return false;
    FSections.erase(it);
    return true;
}

void MemIniStore::ReplayChanges() {
    for (const Change& c : FChanges) {
        if (c.Kind == Change::ckWrite)
            PutValue(c.Section, c.Key, c.Value);
        else if (c.Kind == Change::ckDelete)
            RemoveKey(c.Section, c.Key);
        else
            RemoveSection(c.Section);
    }
}

bool MemIniStore::SectionExists(std::string_view section) const {
    return FindSection(section) != nullptr;
}

std::vector<std::string> MemIniStore::ReadSections() const {
    std::vector<std::string> names;
    for (const auto& s : FSections) names.push_back(s.Name);
    return names;
}

TIniEntries MemIniStore::ReadSectionValues(std::string_view section) const {
    const Section* s = FindSection(section);
    return s ? s->Entries : TIniEntries{};
}

void MemIniStore::Clear() {
    FSections.clear();
    FChanges.clear();
}

// ---- files ----------------------------------------------------------------------------------

bool ReadStoreFile(const std::string& path, std::string& data) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw EIniStoreError("无法打开设置文件 " + path + ": " + ErrnoText());
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw EIniStoreError("无法读取设置文件 " + path + ": " + ErrnoText());
    if (!S_ISREG(st.st_mode)) throw EIniStoreError("设置文件不是普通文件: " + path);
    if (static_cast<uint64_t>(st.st_size) > kMaxStoreFileSize)
        throw EIniStoreError("设置文件过大 (" + std::to_string(st.st_size) + " 字节): " + path);
    data.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EIniStoreError("无法读取设置文件 " + path + ": " + ErrnoText());
        }
        if (n == 0) break;
        if (data.size() + static_cast<std::size_t>(n) > kMaxStoreFileSize)
            throw EIniStoreError("设置文件过大: " + path);
        data.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

std::string QuoteValue(std::string_view v) {
    bool needs = HasLineBreak(v) || Trim(v).size() != v.size() || (!v.empty() && v.front() == '"');
    if (!needs) return std::string(v);
    std::string out = "\"";
    for (char c : v) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string UnquoteValue(std::string_view v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
    v = v.substr(1, v.size() - 2);
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c == '\\' && i + 1 < v.size()) {
            char n = v[i + 1];
            if (n == 'n' || n == 'r' || n == '\\' || n == '"') {
                out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

}  // namespace

void WriteFileAtomic(const std::string& path, std::string_view data) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::random_device rd;
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(rd() & 0xFFFFFF);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw EIniStoreError("无法创建设置文件 " + tmp + ": " + ErrnoText());
    auto fail = [&](const char* step) {
        std::string why = ErrnoText();
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw EIniStoreError(std::string("写设置文件失败 (") + step + ") " + path + ": " + why);
    };
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail("fsync");
    if (::close(fd) != 0) {
        fd = -1;
        fail("close");
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename");
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

namespace {

using Document = IniFileStore::Document;
using Line = IniFileStore::Line;

// Splits INI text into lines. In strict mode a line that is not blank, a comment, a header or an
// entry inside a section throws, naming fileName and the line number.
Document ParseDocument(std::string_view text, bool strict, const std::string& fileName) {
    Document doc;
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
        doc.Bom = true;
    }
    auto bad = [&](std::size_t number, const char* why) {
        throw EIniStoreError("设置文件 " + fileName + " 第 " + std::to_string(number) + " 行" + why +
                             "，文件未被改动");
    };
    if (strict && text.find('\0') != std::string_view::npos) {
        std::size_t number = 1 + static_cast<std::size_t>(
                                     std::count(text.begin(), text.begin() + text.find('\0'), '\n'));
        bad(number, "含有 NUL 字节（不是 INI 文本）");
    }
    bool inSection = false;
    std::string current;
    std::size_t number = 0;
    while (!text.empty()) {
        auto nl = text.find('\n');
        Line line;
        line.Text = std::string(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++number;
        if (number == 1) doc.Crlf = !line.Text.empty() && line.Text.back() == '\r';
        std::string_view t = Trim(line.Text);
        if (t.empty() || t[0] == ';' || t[0] == '#') {
            doc.Lines.push_back(std::move(line));
            continue;
        }
        if (t[0] == '[') {
            auto close = t.find(']');
            if (close == std::string_view::npos) {
                if (strict) bad(number, "的节名缺少 \"]\"");
                inSection = false;  // damaged header: its entries have no section
            } else {
                line.Kind = Line::lkHeader;
                line.Section = std::string(Trim(t.substr(1, close - 1)));
                current = line.Section;
                inSection = true;
            }
            doc.Lines.push_back(std::move(line));
            continue;
        }
        auto eq = t.find('=');
        std::string_view key = eq == std::string_view::npos ? std::string_view() : Trim(t.substr(0, eq));
        if (key.empty()) {
            if (strict) bad(number, eq == std::string_view::npos ? "不是 \"键=值\" 形式" : "的键名为空");
        } else if (!inSection) {
            if (strict) bad(number, "不在任何 [节] 之内");
        } else {
            line.Kind = Line::lkEntry;
            line.Section = current;
            line.Key = std::string(key);
            line.Value = UnquoteValue(Trim(t.substr(eq + 1)));
        }
        doc.Lines.push_back(std::move(line));
    }
    return doc;
}

bool IsBlankLine(const Line& line) {
    return Trim(line.Text).empty();
}

// The entry line's text with a new value: what stood before the value (key, "=", blanks) is kept.
std::string EntryText(const Line& line, std::string_view value, bool crlf) {
    std::string text;
    auto eq = line.Text.find('=');
    if (eq == std::string::npos) {
        text = line.Key + "=";
    } else {
        auto start = line.Text.find_first_not_of(" \t", eq + 1);
        text = line.Text.substr(0, start == std::string::npos ? eq + 1 : start);
    }
    text += QuoteValue(value);
    if (crlf) text += '\r';
    return text;
}

void ApplyWrite(Document& doc, const std::string& section, const std::string& key, const std::string& value) {
    const bool crlf = doc.Crlf;
    for (Line& line : doc.Lines)
        if (line.Kind == Line::lkEntry && SameText(line.Section, section) && SameText(line.Key, key)) {
            bool lineCrlf = !line.Text.empty() && line.Text.back() == '\r';
            line.Text = EntryText(line, value, lineCrlf);
            line.Value = value;
            return;
        }
    Line entry;
    entry.Kind = Line::lkEntry;
    entry.Section = section;
    entry.Key = key;
    entry.Value = value;
    entry.Text = key + "=" + QuoteValue(value) + (crlf ? "\r" : "");
    for (std::size_t h = 0; h < doc.Lines.size(); ++h) {
        if (doc.Lines[h].Kind != Line::lkHeader || !SameText(doc.Lines[h].Section, section)) continue;
        doc.Lines[h].Erased = false;
        // After the section's last entry; in a section without entries, after the comment lines
        // that follow its header.
        std::size_t at = h + 1;
        bool hasEntry = false;
        for (std::size_t i = h + 1; i < doc.Lines.size() && doc.Lines[i].Kind != Line::lkHeader; ++i)
            if (doc.Lines[i].Kind == Line::lkEntry) {
                at = i + 1;
                hasEntry = true;
            }
        if (!hasEntry)
            while (at < doc.Lines.size() && doc.Lines[at].Kind == Line::lkOther && !IsBlankLine(doc.Lines[at])) ++at;
        doc.Lines.insert(doc.Lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
        return;
    }
    if (!doc.Lines.empty() && !IsBlankLine(doc.Lines.back())) {
        Line blank;
        blank.Text = crlf ? "\r" : "";
        doc.Lines.push_back(std::move(blank));
    }
    Line header;
    header.Kind = Line::lkHeader;
    header.Section = section;
    header.Text = "[" + section + "]" + (crlf ? "\r" : "");
    doc.Lines.push_back(std::move(header));
    doc.Lines.push_back(std::move(entry));
}

void ApplyDelete(Document& doc, const std::string& section, const std::string& key) {
    std::erase_if(doc.Lines, [&](const Line& line) {
        return line.Kind == Line::lkEntry && SameText(line.Section, section) && SameText(line.Key, key);
    });
}

// The entries go; the headers stay marked, so that entries written next land where the section
// was, and are dropped when nothing was written into them.
void ApplyErase(Document& doc, const std::string& section) {
    std::erase_if(doc.Lines,
                  [&](const Line& line) { return line.Kind == Line::lkEntry && SameText(line.Section, section); });
    for (Line& line : doc.Lines)
        if (line.Kind == Line::lkHeader && SameText(line.Section, section)) line.Erased = true;
}

std::string DocumentText(const Document& doc) {
    std::string out = doc.Bom ? "\xEF\xBB\xBF" : "";
    for (const Line& line : doc.Lines) {
        out += line.Text;
        out += '\n';
    }
    return out;
}

}  // namespace

IniFileStore::IniFileStore(std::string fileName) {
    FFileName = std::move(fileName);
    Load(ReadDocument());
}

IniFileStore::Document IniFileStore::ReadDocument() const {
    std::string data;
    if (!ReadStoreFile(FFileName, data)) return {};
    return ParseDocument(data, true, FFileName);
}

void IniFileStore::Load(Document ADocument) {
    FDocument = std::move(ADocument);
    FSections.clear();
    for (const Line& line : FDocument.Lines) {
        if (line.Kind == Line::lkHeader && !FindSection(line.Section)) FSections.push_back({line.Section, {}});
        if (line.Kind != Line::lkEntry) continue;
        Section* s = FindSection(line.Section);
        bool found = false;
        for (auto& [k, v] : s->Entries)
            if (SameText(k, line.Key)) {  // a repeated key: the first one wins, as on lookup
                found = true;
                break;
            }
        if (!found) s->Entries.emplace_back(line.Key, line.Value);
    }
}

void IniFileStore::LoadFromText(std::string_view text) {
    FChanges.clear();
    Load(ParseDocument(text, false, FFileName));
}

std::string IniFileStore::SaveToText() const {
    Document doc = FDocument;
    for (const Change& c : FChanges) {
        if (c.Kind == Change::ckWrite)
            ApplyWrite(doc, c.Section, c.Key, c.Value);
        else if (c.Kind == Change::ckDelete)
            ApplyDelete(doc, c.Section, c.Key);
        else
            ApplyErase(doc, c.Section);
    }
    std::erase_if(doc.Lines, [](const Line& line) { return line.Erased; });
    return DocumentText(doc);
}

void IniFileStore::Reload() {
    Document doc = ReadDocument();
    Load(std::move(doc));
    ReplayChanges();
}

void IniFileStore::UpdateFile() {
    // The file as it is now, so that edits made to it since it was read are kept; a file that
    // cannot be read is never replaced.
    Load(ReadDocument());
    ReplayChanges();
    const std::string text = SaveToText();
    WriteFileAtomic(FFileName, text);  // on failure the changes stay pending
    FChanges.clear();
    Load(ParseDocument(text, false, FFileName));
}

}  // namespace tessel
