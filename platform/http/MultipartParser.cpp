#include "platform/http/MultipartParser.h"

#include "platform/http/Error.h"
#include "system/Utils.h"

namespace tessel::http {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits `a; b="x;y"; c=d` into its parameters, honouring quoted strings with backslash escapes.
// Calls `param(name, value, quoted)` for each name=value (names lower-cased); the first element
// (the type or disposition) goes to `first`.
template <class F>
void Parameters(std::string_view text, std::string& first, F param) {
    std::size_t i = 0;
    auto token = [&](std::string_view stops) {
        const std::size_t start = i;
        while (i < text.size() && stops.find(text[i]) == std::string_view::npos) ++i;
        return Trim(text.substr(start, i - start));
    };
    first = LowerCase(token(";"));
    while (i < text.size()) {
        ++i;  // the ';'
        std::string name = LowerCase(token("=;"));
        if (i >= text.size() || text[i] == ';') {
            if (!name.empty()) param(name, std::string(), false);
            continue;
        }
        ++i;  // the '='
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::string value;
        bool quoted = false;
        if (i < text.size() && text[i] == '"') {
            quoted = true;
            ++i;
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i++];
            }
            if (i < text.size()) ++i;  // closing quote
            token(";");                // anything up to the next ';' is dropped
        } else {
            value = std::string(token(";"));
        }
        param(name, value, quoted);
    }
}

}  // namespace

std::string MultipartParser::BoundaryOf(std::string_view contentType) {
    std::string type, boundary;
    Parameters(contentType, type, [&](const std::string& name, const std::string& value, bool) {
        if (name == "boundary") boundary = value;
    });
    if (type.rfind("multipart/", 0) != 0)
        throw Error("not a multipart body (Content-Type \"" + std::string(contentType) + "\")");
    if (boundary.empty() || boundary.size() > 200)
        throw Error("multipart Content-Type without a usable boundary: \"" + std::string(contentType) + "\"");
    return boundary;
}

MultipartParser::MultipartParser(std::string boundary, Handler handler, std::size_t maxPartHeaderSize)
    : delimiter_("\r\n--" + boundary), handler_(std::move(handler)), maxHeader_(maxPartHeaderSize) {
    if (boundary.empty()) throw Error("empty multipart boundary");
    // The first boundary may open the body without a line break before it: pretend there is one.
    buffer_ = "\r\n";
}

void MultipartParser::Fail(const std::string& why) {
    state_ = State::Failed;
    buffer_.clear();
    throw Error("malformed multipart body: " + why);
}

void MultipartParser::Feed(std::string_view piece) {
    if (state_ == State::Failed) throw Error("malformed multipart body: fed after an error");
    if (state_ == State::Done) return;  // the epilogue is ignored
    buffer_.append(piece);
    Run();
}

void MultipartParser::Finish() {
    if (state_ == State::Done) return;
    if (state_ == State::Failed) throw Error("malformed multipart body: finished after an error");
    Fail(parts_ == 0 && state_ == State::Preamble ? "no boundary found"
                                                  : "the body ends before its closing boundary");
}

void MultipartParser::BeginPart(std::string_view block) {
    Part part;
    std::size_t at = 0;
    while (at < block.size()) {
        std::size_t eol = block.find("\r\n", at);
        if (eol == std::string_view::npos) eol = block.size();
        const std::string_view line = block.substr(at, eol - at);
        at = eol + 2;
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            Fail("part header line without a name: \"" + std::string(line) + "\"");
        part.headers.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    }
    std::string disposition;
    Parameters(part.headers.Get("Content-Disposition"), disposition,
               [&](const std::string& name, const std::string& value, bool) {
                   if (name == "name") part.name = value;
                   if (name == "filename") {
                       part.fileName = value;
                       part.hasFileName = true;
                   }
               });
    part.contentType = part.headers.Get("Content-Type");
    ++parts_;
    if (handler_.partBegin) handler_.partBegin(part);
}

void MultipartParser::Run() {
    for (;;) {
        switch (state_) {
            case State::Preamble: {
                const std::size_t hit = buffer_.find(delimiter_);
                if (hit == std::string::npos) {
                    // Keep only what could still be the start of a delimiter.
                    if (buffer_.size() >= delimiter_.size())
                        buffer_.erase(0, buffer_.size() - delimiter_.size() + 1);
                    return;
                }
                buffer_.erase(0, hit + delimiter_.size());
                state_ = State::AfterBoundary;
                break;
            }
            case State::AfterBoundary: {
                if (buffer_.size() < 2) return;
                if (buffer_.compare(0, 2, "--") == 0) {
                    state_ = State::Done;
                    buffer_.clear();
                    return;
                }
                std::size_t i = 0;
                while (i < buffer_.size() && (buffer_[i] == ' ' || buffer_[i] == '\t'))
                    ++i;  // transport padding
                if (i > 256) Fail("padding after a boundary runs on");
                if (buffer_.size() < i + 2) return;
                if (buffer_.compare(i, 2, "\r\n") != 0) Fail("a boundary is not followed by a line break");
                buffer_.erase(0, i + 2);
                state_ = State::Headers;
                break;
            }
            case State::Headers: {
                std::size_t end;
                if (buffer_.compare(0, 2, "\r\n") == 0) {
                    end = 0;  // a part without headers
                } else {
                    end = buffer_.find("\r\n\r\n");
                    if (end == std::string::npos) {
                        if (buffer_.size() > maxHeader_)
                            Fail("part header larger than " + std::to_string(maxHeader_) + " bytes");
                        return;
                    }
                    end += 2;
                }
                if (end > maxHeader_)
                    Fail("part header larger than " + std::to_string(maxHeader_) + " bytes");
                const std::string block = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                state_ = State::Data;
                BeginPart(block);
                break;
            }
            case State::Data: {
                const std::size_t hit = buffer_.find(delimiter_);
                if (hit == std::string::npos) {
                    // Hand out all but a tail that might be the beginning of the delimiter.
                    const std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
                    const std::size_t give = buffer_.size() - keep;
                    if (give > 0) {
                        if (handler_.partData) handler_.partData(std::string_view(buffer_).substr(0, give));
                        buffer_.erase(0, give);
                    }
                    return;
                }
                if (hit > 0 && handler_.partData) handler_.partData(std::string_view(buffer_).substr(0, hit));
                buffer_.erase(0, hit + delimiter_.size());
                state_ = State::AfterBoundary;
                if (handler_.partEnd) handler_.partEnd();
                break;
            }
            case State::Done:
            case State::Failed:
                return;
        }
    }
}

}  // namespace tessel::http
