// Cross-origin answers: which page origins may call a provider from a browser, the preflight
// (OPTIONS) answer they get, and the Access-Control-* headers of the real answers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::http {

class Connection;

struct CorsOptions {
    // Origins as browsers send them ("https://app.example.com", "http://127.0.0.1:8080"), compared
    // exactly with the Origin header (a trailing "/" dropped, the setting taken in lower case as
    // browsers send it); "*" allows every origin. Empty: no CORS headers at all.
    std::vector<std::string> allowedOrigins;
    // Answers to a named origin say that the browser may send cookies and HTTP authentication.
    // Refused together with "*" (CorsPolicy's constructor throws): any page could then act with
    // the user's credentials.
    bool allowCredentials = false;
    std::chrono::seconds maxAge{600};  // how long a browser may keep a preflight answer
};

class CorsPolicy {
  public:
    CorsPolicy() = default;
    // Throws Error for "*" together with allowCredentials, or an origin holding CR, LF or NUL.
    explicit CorsPolicy(CorsOptions options);

    bool Enabled() const { return !origins_.empty(); }
    // The value of Access-Control-Allow-Origin for this Origin header, "" when it is not allowed.
    std::string AllowedOrigin(std::string_view origin) const;

    // An OPTIONS request from an allowed origin that names the method it means to send
    // (Access-Control-Request-Method).
    bool IsPreflight(const Connection& connection) const;
    // Answers a preflight: 204 with the origin, `methods`, the request headers calls may carry and
    // the cache time. Call for requests IsPreflight took.
    void AnswerPreflight(Connection& connection, std::string_view methods) const;
    // The headers of a real answer: for an allowed origin the origin itself, the credentials flag
    // and the answer headers a page may read; always "Vary: Origin" while enabled, so a cache never
    // gives one origin's answer to another.
    void Apply(Connection& connection) const;

    // Header names this policy owns: a provider with its own fixed header lines leaves these out
    // while the policy is enabled.
    static bool IsCorsHeader(std::string_view name);

    // Splits a settings value: origins separated by commas or blanks.
    static std::vector<std::string> ParseList(std::string_view text);

  private:
    std::vector<std::string> origins_;
    bool any_ = false;
    bool credentials_ = false;
    std::chrono::seconds maxAge_{600};
};

}  // namespace tessel::http
