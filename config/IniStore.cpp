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

int32_t IniStore::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
    std::string text;
    if (!ReadValue(section, key, text)) return def;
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
    if (s.empty()) return def;
    uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (ec != std::errc() || p != s.data() + s.size()) return def;
    if (base == 16 && !negative && magnitude <= 0xFFFFFFFFull)
        return static_cast<int32_t>(static_cast<uint32_t>(magnitude));
    if (negative) {
        if (magnitude > 2147483648ull) return def;
        return static_cast<int32_t>(-static_cast<int64_t>(magnitude));
    }
    if (magnitude > 2147483647ull) return def;
    return static_cast<int32_t>(magnitude);
}

void IniStore::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
    WriteValue(section, key, std::to_string(value));
}

bool IniStore::ReadBool(std::string_view section, std::string_view key, bool def) const {
    std::string text;
    if (!ReadValue(section, key, text)) return def;
    std::string_view s = Trim(text);
    if (SameText(s, "true")) return true;
    if (SameText(s, "false")) return false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (s.empty()) return def;
    uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, 10);
    if (ec == std::errc::result_out_of_range) return true;  // a huge number is still non-zero
    if (ec != std::errc() || p != s.data() + s.size()) return def;
    return magnitude != 0;
}

void IniStore::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteValue(section, key, value ? "1" : "0");
}

double IniStore::ReadFloat(std::string_view section, std::string_view key, double def) const {
    std::string text;
    if (!ReadValue(section, key, text)) return def;
    std::string_view s = Trim(text);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return def;
    double value = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(value)) return def;
    return value;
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
    Section* s = FindSection(section);
    if (!s) {
        FSections.push_back({std::string(section), {}});
        s = &FSections.back();
    }
    FModified = true;
    for (auto& [k, v] : s->Entries)
        if (SameText(k, key)) {
            v.assign(value);
            return;
        }
    s->Entries.emplace_back(std::string(key), std::string(value));
}

void MemIniStore::DeleteKey(std::string_view section, std::string_view key) {
    Section* s = FindSection(section);
    if (!s) return;
    auto it =
        std::find_if(s->Entries.begin(), s->Entries.end(), [&](auto& e) { return SameText(e.first, key); });
    if (it != s->Entries.end()) {
        s->Entries.erase(it);
        FModified = true;
    }
}

void MemIniStore::EraseSection(std::string_view section) {
    auto it =
        std::find_if(FSections.begin(), FSections.end(), [&](auto& s) { return SameText(s.Name, section); });
    if (it != FSections.end()) {
        FSections.erase(it);
        FModified = true;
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
    FModified = false;
}

// ---- files ----------------------------------------------------------------------------------

namespace {}  // namespace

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

IniFileStore::IniFileStore(std::string fileName) {
    FFileName = std::move(fileName);
    std::string data;
    if (ReadStoreFile(FFileName, data)) LoadFromText(data);
}

void IniFileStore::LoadFromText(std::string_view text) {
    Clear();
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    Section* current = nullptr;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            auto close = line.find(']');
            if (close == std::string_view::npos) {
                current = nullptr;  // damaged header: its entries have no section
                continue;
            }
            std::string_view name = Trim(line.substr(1, close - 1));
            current = FindSection(name);
            if (!current) {
                FSections.push_back({std::string(name), {}});
                current = &FSections.back();
            }
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos || !current) continue;
        std::string_view key = Trim(line.substr(0, eq));
        if (key.empty()) continue;
        std::string value = UnquoteValue(Trim(line.substr(eq + 1)));
        bool found = false;
        for (auto& [k, v] : current->Entries)
            if (SameText(k, key)) {  // a repeated key: the first one wins, as on lookup
                found = true;
                break;
            }
        if (!found) current->Entries.emplace_back(std::string(key), std::move(value));
    }
    FModified = false;
}

std::string IniFileStore::SaveToText() const {
    std::string out;
    for (const auto& s : FSections) {
        if (!out.empty()) out += '\n';
        out += '[';
        out += s.Name;
        out += "]\n";
        for (const auto& [k, v] : s.Entries) {
            out += k;
            out += '=';
            out += QuoteValue(v);
            out += '\n';
        }
    }
    return out;
}

void IniFileStore::UpdateFile() {
    WriteFileAtomic(FFileName, SaveToText());
    FModified = false;
}

}  // namespace tessel
