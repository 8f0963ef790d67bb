// Cross-origin answers: origin matching, the preflight answer and the headers of real answers.
#include "platform/http/Cors.h"

#include <algorithm>

#include "platform/http/Connection.h"
#include "platform/http/Error.h"
#include "platform/http/Value.h"

namespace tessel::http {

namespace {

// The request headers a call may carry besides the ones browsers always allow.
constexpr std::string_view kAllowedHeaders =
    "Content-Type, Accept, Authorization, X-Session-Id, X-Requested-With, Range, Cache-Control";
// The answer headers a page may read besides the ones browsers always show.
constexpr std::string_view kExposedHeaders = "X-Session-Id, Content-Range, Accept-Ranges, Content-Encoding";

}  // namespace

CorsPolicy::CorsPolicy(CorsOptions options) : credentials_(options.allowCredentials), maxAge_(options.maxAge) {
    for (std::string& origin : options.allowedOrigins) {
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        if (origin.empty()) continue;
        if (origin.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw Error("a CORS origin holds a line break or NUL byte");
        // Browsers send scheme and host in lower case; a setting may be written otherwise.
        for (char& c : origin)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (origin == "*") any_ = true;
        if (std::find(origins_.begin(), origins_.end(), origin) == origins_.end())
            origins_.push_back(std::move(origin));
    }
    if (any_ && credentials_)
        throw Error("the CORS origin \"*\" cannot be allowed together with credentials: name the origins");
    if (maxAge_.count() < 0) maxAge_ = std::chrono::seconds(0);
}

std::string CorsPolicy::AllowedOrigin(std::string_view origin) const {
    if (origin.empty() || origins_.empty()) return {};
    if (any_) return "*";
    for (const std::string& allowed : origins_)
        if (allowed == origin) return allowed;
    return {};
}

bool CorsPolicy::IsPreflight(const Connection& connection) const {
    return Enabled() && connection.Method() == "OPTIONS" &&
           !connection.Header("Access-Control-Request-Method").empty() &&
           !AllowedOrigin(connection.Header("Origin")).empty();
}

void CorsPolicy::AnswerPreflight(Connection& connection, std::string_view methods) const {
    connection.SetStatus(204);
    Apply(connection);
    connection.SetHeader("Access-Control-Allow-Methods", std::string(methods));
    connection.SetHeader("Access-Control-Allow-Headers", std::string(kAllowedHeaders));
    connection.SetHeader("Access-Control-Max-Age", std::to_string(maxAge_.count()));
}

void CorsPolicy::Apply(Connection& connection) const {
    if (!Enabled()) return;
    std::string vary = connection.ResponseHeader("Vary");
    if (vary.empty())
        vary = "Origin";
    else if (vary.find("Origin") == std::string::npos)
        vary += ", Origin";
    connection.SetHeader("Vary", std::move(vary));
    std::string allowed = AllowedOrigin(connection.Header("Origin"));
    if (allowed.empty()) return;
    connection.SetHeader("Access-Control-Allow-Origin", std::move(allowed));
    if (credentials_) connection.SetHeader("Access-Control-Allow-Credentials", "true");
    connection.SetHeader("Access-Control-Expose-Headers", std::string(kExposedHeaders));
}

bool CorsPolicy::IsCorsHeader(std::string_view name) {
    constexpr std::string_view prefix = "Access-Control-";
    return name.size() >= prefix.size() && NamesEqual(name.substr(0, prefix.size()), prefix);
}

std::vector<std::string> CorsPolicy::ParseList(std::string_view text) {
    std::vector<std::string> list;
    std::string item;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!item.empty()) list.push_back(std::move(item));
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty()) list.push_back(std::move(item));
    return list;
}

}  // namespace tessel::http
