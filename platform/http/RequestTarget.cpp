#include "platform/http/RequestTarget.h"

#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>

namespace tessel::http {

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
    RequestTarget r;
    if (target == "*") {
        r.path = "*";
        return r;
    }
    if (target.empty()) return std::nullopt;
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) {
        parsed = boost::urls::parse_absolute_uri(target);
        if (!parsed) return std::nullopt;
    }
    const boost::urls::url_view& u = *parsed;
    r.path = u.path();
    if (r.path.empty()) r.path = "/";
    r.queryText = std::string(u.encoded_query());
    for (auto p : u.params(boost::urls::encoding_opts(true)))
        r.query.Add(std::string(p.key), std::string(p.value));
    return r;
}

std::optional<NameValueList> DecodeFormValues(std::string_view text) {
    NameValueList values;
    if (text.empty()) return values;
    if (!boost::urls::parse_query(text)) return std::nullopt;
    try {
        boost::urls::params_view view(text, boost::urls::encoding_opts(true));
        for (auto p : view) values.Add(std::string(p.key), std::string(p.value));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return values;
}

}  // namespace tessel::http
