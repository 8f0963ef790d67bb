// What every log line that carries client text goes through: secret names masked, the text clipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

// Most bytes of client-supplied text one log line carries.
inline constexpr std::size_t kLogClientTextMax = 4096;

// Whether a parameter, query key or member name names a secret: password, passwd, pwd, pass, token,
// access_token, refresh_token, secret, appsecret, access_key_secret, apikey, api_key, key, session,
// sessionid, sid, auth, authorization, code, verify_code, sign, signature, validatecode, verifycode,
// smscode, captcha, and any name holding
// "password", "passwd", "secret" or "token". Compared without case after dropping control bytes
// (NUL included) and surrounding blanks, so "password\0" and " Token" count as secrets too. Give the
// name decoded (percent-decoding, JSON escapes).
bool IsSecretName(std::string_view name);

// The length of the longest prefix of `text` of at most `limit` bytes that does not split a UTF-8
// character (the byte limit itself when the text is not UTF-8 there).
std::size_t Utf8Prefix(std::string_view text, std::size_t limit);

// The text cut to at most `limit` bytes (never inside a UTF-8 character), followed by
// "...(N bytes)" with N its whole length; text within the limit is returned as it is.
std::string ClipLogText(std::string_view text, std::size_t limit = kLogClientTextMax);

// A request target as written, with the value of every query parameter whose name (percent-decoded,
// "+" as a space) IsSecretName replaced by "***"; pairs split at '&' and ';'. A value that holds
// JSON ("data={...}") has its secret members masked (MaskJsonSecrets) and is percent-encoded again.
std::string MaskQuerySecrets(std::string_view target);

// JSON text with the value of every member whose name IsSecretName (at any depth, whatever the
// value's kind) written as "***". Text that is not JSON is returned unchanged from the point where
// it stops being JSON, so nothing before it is lost.
std::string MaskJsonSecrets(std::string_view json);

}  // namespace tessel
