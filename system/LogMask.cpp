#include "system/LogMask.h"

#include <array>
#include <cctype>

#include "system/Utils.h"

namespace tessel {

namespace {

// Names compared whole; add a name here to mask it everywhere (queries, JSON members, parameters).
constexpr std::array<std::string_view, 26> kSecretNames = {
    "password",     "passwd",        "pwd",           "pass",      "token",
    "access_token", "refresh_token", "secret",        "appsecret", "access_key_secret",
    "apikey",       "api_key",       "key",           "session",   "sessionid",
    "sid",          "auth",          "authorization", "code",      "verify_code",
    "sign",         "signature",     "validatecode",  "verifycode", "smscode",
    "captcha"};
constexpr std::array<std::string_view, 4> kSecretParts = {"password", "passwd", "secret", "token"};

// A small JSON scanner that copies its input and replaces secret members' values.
class JsonMasker {
  public:
    explicit JsonMasker(std::string_view in) : in_(in) { out_.reserve(in.size()); }

    std::string Run() {
        SkipBlanks();
        const std::size_t start = pos_;
        if (Value(0)) {
            SkipBlanks();
            out_.append(in_.substr(pos_));  // trailing text after the JSON value
        } else if (pos_ == start && !secretCut_) {
            out_.append(in_.substr(pos_));  // not JSON at all: nothing to mask by name
        } else {
            // Broken JSON could hide a secret member in what follows: it is left out.
            if (!secretCut_) out_ += "...";
            out_ += "(" + std::to_string(in_.size() - pos_) + " bytes not JSON)";
        }
        return std::move(out_);
    }

  private:
    static constexpr int kMaxDepth = 64;

    bool AtEnd() const { return pos_ >= in_.size(); }
    char Peek() const { return in_[pos_]; }

    void SkipBlanks() {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n'))
            out_ += in_[pos_++];
    }

    // Copies one value; false (with nothing of it consumed past what was copied) when it is not JSON.
    bool Value(int depth) {
        if (AtEnd() || depth > kMaxDepth) return false;  // too deep: treated as broken, the rest is cut
        const char c = Peek();
        if (c == '{') return Object(depth);
        if (c == '[') return Array(depth);
        if (c == '"') {
            std::string ignored;
            return String(ignored);
        }
        const std::size_t start = pos_;
        while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '-' ||
                            Peek() == '+' || Peek() == '.'))
            ++pos_;
        if (pos_ == start) return false;
        out_.append(in_.substr(start, pos_ - start));
        return true;
    }

    // Copies a string and gives its decoded text (for member names).
    bool String(std::string& decoded) {
        const std::size_t start = pos_++;
        while (!AtEnd()) {
            const char c = in_[pos_++];
            if (c == '"') {
                out_.append(in_.substr(start, pos_ - start));
                return true;
            }
            if (c != '\\') {
                decoded += c;
                continue;
            }
            if (AtEnd()) break;
            const char e = in_[pos_++];
            switch (e) {
                case 'b':
                    decoded += '\b';
                    break;
                case 'f':
                    decoded += '\f';
                    break;
                case 'n':
                    decoded += '\n';
                    break;
                case 'r':
                    decoded += '\r';
                    break;
                case 't':
                    decoded += '\t';
                    break;
                case 'u': {
                    unsigned v = 0;
                    for (int i = 0; i < 4 && !AtEnd(); ++i) {
                        const char h = in_[pos_++];
                        v = v * 16 + static_cast<unsigned>(
                                         std::isdigit(static_cast<unsigned char>(h))
                                             ? h - '0'
                                             : (std::tolower(static_cast<unsigned char>(h)) - 'a' + 10) & 15);
                    }
                    // Only the ASCII range matters for the name check; others stay as a marker byte.
                    decoded += v < 0x80 ? static_cast<char>(v) : '\x80';
                    break;
                }
                default:
                    decoded += e;
            }
        }
        pos_ = start;
        return false;
    }

    // Skips a value without copying it (the value of a secret member).
    bool Skip(int depth) {
        const std::size_t mark = out_.size();
        const bool ok = Value(depth);
        out_.resize(mark);
        return ok;
    }

    bool Object(int depth) {
        out_ += in_[pos_++];  // {
        SkipBlanks();
        if (!AtEnd() && Peek() == '}') {
            out_ += in_[pos_++];
            return true;
        }
        for (;;) {
            SkipBlanks();
            if (AtEnd() || Peek() != '"') return false;
            std::string name;
            if (!String(name)) return false;
            SkipBlanks();
            if (AtEnd() || Peek() != ':') return false;
            out_ += in_[pos_++];
            SkipBlanks();
            if (IsSecretName(name)) {
                const bool ok = Skip(depth + 1);
                out_ += "\"***\"";
                if (!ok) {
                    secretCut_ = true;
                    return false;
                }
            } else if (!Value(depth + 1)) {
                return false;
            }
            SkipBlanks();
            if (AtEnd()) return false;
            const char c = in_[pos_];
            out_ += in_[pos_++];
            if (c == '}') return true;
            if (c != ',') return false;
        }
    }

    bool Array(int depth) {
        out_ += in_[pos_++];  // [
        SkipBlanks();
        if (!AtEnd() && Peek() == ']') {
            out_ += in_[pos_++];
            return true;
        }
        for (;;) {
            SkipBlanks();
            if (!Value(depth + 1)) return false;
            SkipBlanks();
            if (AtEnd()) return false;
            const char c = in_[pos_];
            out_ += in_[pos_++];
            if (c == ']') return true;
            if (c != ',') return false;
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string out_;
    bool secretCut_ = false;
};

}  // namespace

std::size_t Utf8Prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t n = limit;
    // Step back over continuation bytes (10xxxxxx) to the start of the character that would be cut.
    std::size_t back = 0;
    while (n > 0 && back < 4 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
        --n;
        ++back;
    }
    return back < 4 ? n : limit;
}

bool IsSecretName(std::string_view name) {
    std::string clean;
    clean.reserve(name.size());
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F) clean += c;
    }
    std::string_view n = clean;
    while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
    while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
    for (const std::string_view s : kSecretNames)
        if (SameText(n, s)) return true;
    const std::string lower = LowerCase(n);
    for (const std::string_view part : kSecretParts)
        if (lower.find(part) != std::string::npos) return true;
    return false;
}

std::string ClipLogText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::string out(text.substr(0, Utf8Prefix(text, limit)));
    out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

namespace {

// A query value that holds JSON (REST plugins take their "data" so): its secret members masked and
// the result percent-encoded again; any other value, or JSON without secrets, as written.
std::string MaskJsonValue(std::string_view AValue) {
    std::string decoded = URLDecode(AValue);
    const std::size_t first = decoded.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (decoded[first] != '{' && decoded[first] != '[')) return std::string(AValue);
    const std::string masked = MaskJsonSecrets(decoded);
    // Unchanged, or changed only by the note on text that is not JSON: kept as written.
    if (masked == decoded || masked.find("\"***\"") == std::string::npos) return std::string(AValue);
    return URLEncode(masked);
}

}  // namespace

std::string MaskQuerySecrets(std::string_view target) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, q + 1));
    std::string_view query = target.substr(q + 1);
    const std::size_t hash = query.find('#');
    const std::string_view fragment =
        hash == std::string_view::npos ? std::string_view() : query.substr(hash);
    query = query.substr(0, hash == std::string_view::npos ? query.size() : hash);
    for (;;) {
        const std::size_t sep = query.find_first_of("&;");
        const std::string_view pair = query.substr(0, sep);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && IsSecretName(URLDecode(pair.substr(0, eq)))) {
            out.append(pair.substr(0, eq + 1));
            out.append("***");
        } else if (eq != std::string_view::npos) {
            out.append(pair.substr(0, eq + 1));
            out.append(MaskJsonValue(pair.substr(eq + 1)));
        } else {
            out.append(pair);
        }
        if (sep == std::string_view::npos) break;
        out.push_back(query[sep]);
        query = query.substr(sep + 1);
    }
    out.append(fragment);
    return out;
}

std::string MaskJsonSecrets(std::string_view json) {
    return JsonMasker(json).Run();
}

}  // namespace tessel
