// Web addresses as libcurl reads them, and where the worker may fetch from: https
// anywhere, plain http only from this machine (tests and local mirrors listen on the
// loopback). URLs are taken apart by libcurl's own parser, never by hand, so the host
// judged here is the host that libcurl will connect to: "http://127.0.0.1:80@example.com"
// goes to example.com.
#pragma once

#include <optional>
#include <string>

namespace mlworker {

struct UrlParts {
  std::string scheme;  // lower case: "https"
  std::string host;    // as libcurl gives it: IPv4 normalised ("127.1" -> "127.0.0.1"),
                       // IPv6 in brackets ("[::1]"), a name as written
  std::string port;    // in decimal, the scheme's default when the URL names none; empty
                       // for a scheme libcurl does not know
};

// The parts of an absolute URL with a host; nothing when libcurl cannot read it so.
std::optional<UrlParts> parse_url(const std::string& url);

// `reference` (absolute, or relative as in a Location header) resolved against `base`,
// as libcurl resolves a redirect; nothing when either does not parse.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

// Whether a request that carries the host's secrets may follow a redirect from `from`
// to `to`: within the origin (scheme, host in any letter case, port), or from http to
// https on the same host, with the same port or from http's default port 80 to https's
// 443. TLS may be added, never dropped: https to http is refused, and so is every
// other change of host, port or scheme.
bool keeps_origin_or_adds_tls(const UrlParts& from, const UrlParts& to);

// "scheme://host:port", to name an origin in a failure's text.
std::string origin_text(const UrlParts& url);

// 127.0.0.0/8 in dotted-decimal form, ::1 (with or without brackets), and the name
// localhost in any letter case.
bool is_loopback_host(const std::string& host);

// https to any host, or http to a loopback host.
bool is_https_or_loopback(const UrlParts& url);

}  // namespace mlworker
