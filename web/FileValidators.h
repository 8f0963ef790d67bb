// The validators of a file answer (Last-Modified, a strong ETag) and the conditional request
// headers that compare against them (If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since, If-Range), in the order HTTP evaluates them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// What a file answer says about the version it sends.
struct TFileValidators {
    std::string ETag;          // strong: "<inode>-<size>-<modification time in ns>" in hex, quoted
    std::string LastModified;  // IMF-fixdate of the modification time (whole seconds)
    std::int64_t ModifiedSeconds = 0;
};

// The validators of a file by its status. Two versions of a file share an ETag only when inode,
// size and modification time (to the nanosecond the file system keeps) are all the same.
TFileValidators MakeFileValidators(const struct stat& AStatus);

// "Sun, 06 Nov 1994 08:49:37 GMT" of a Unix time (UTC, English names whatever the locale).
std::string FormatHttpDate(std::int64_t AUnixSeconds);
// The Unix time of an HTTP date in any of its three forms (IMF-fixdate, the obsolete RFC 850
// form and asctime's); nullopt for anything else. Such a header is then ignored, as HTTP asks.
std::optional<std::int64_t> ParseHttpDate(std::string_view AText);

// The conditional headers of a request, as received ("" when absent).
struct TRequestConditions {
    std::string IfMatch;
    std::string IfNoneMatch;
    std::string IfModifiedSince;
    std::string IfUnmodifiedSince;
};

enum class TConditionOutcome {
    coProceed,             // answer as usual
    coNotModified,         // 304: the client's copy is current
    coPreconditionFailed,  // 412: the file is not the version the client's condition names
};

// Evaluates the conditions of a GET or HEAD of an existing file: If-Match (strong comparison)
// else If-Unmodified-Since may fail it; then If-None-Match (weak comparison) else
// If-Modified-Since may answer "not modified". A date that cannot be read is ignored.
TConditionOutcome EvaluateConditions(const TRequestConditions& AConditions, const TFileValidators& AFile);

// Whether a Range request's If-Range holds for the file, so that the range is sent: an entity tag
// must match strongly (a weak tag never does), a date must equal Last-Modified. An empty header
// holds; anything else (a changed file, a date that cannot be read) means the whole file is sent.
bool IfRangeHolds(std::string_view AIfRange, const TFileValidators& AFile);

}  // namespace tessel
