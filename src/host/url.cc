#include "host/url.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif
#include <curl/curl.h>

#include <cstring>
#include <memory>

namespace mlworker {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> url_part(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  const std::unique_ptr<char, CurlStringDeleter> text(raw);
  return std::string(text.get());
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// A handle holding `url`, or none when libcurl cannot read it. Schemes this libcurl
// cannot fetch are read all the same, so that they are refused by the caller's rule,
// with its text, rather than as unreadable.
UrlHandle url_handle(const std::string& url) {
  // libcurl reads a C string: a NUL inside would hide what follows it from the check.
  if (url.find('\0') != std::string::npos) return nullptr;
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return handle;
}

}  // namespace

std::optional<UrlParts> parse_url(const std::string& url) {
  const UrlHandle handle = url_handle(url);
  if (!handle) return std::nullopt;
  std::optional<std::string> scheme = url_part(handle.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = url_part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  const std::optional<std::string> port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return UrlParts{ascii_lower(*scheme), *host, port.value_or("")};
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
  const UrlHandle handle = url_handle(base);
  if (!handle || reference.find('\0') != std::string::npos) return std::nullopt;
  // The flags libcurl itself reads a Location header with.
  if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(handle.get(), CURLUPART_URL);
}

bool keeps_origin_or_adds_tls(const UrlParts& from, const UrlParts& to) {
  if (ascii_lower(from.host) != ascii_lower(to.host)) return false;
  if (from.scheme == to.scheme) return from.port == to.port;
  // A server that moves its plain-http clients to TLS keeps its port or goes from the
  // default port of one scheme to that of the other.
  return from.scheme == "http" && to.scheme == "https" &&
         (from.port == to.port || (from.port == "80" && to.port == "443"));
}

std::string origin_text(const UrlParts& url) { return url.scheme + "://" + url.host + ":" + url.port; }

bool is_loopback_host(const std::string& host) {
  if (ascii_lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  const std::string bare = bracketed ? host.substr(1, host.size() - 2) : host;
  in6_addr v6{};
  return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

bool is_https_or_loopback(const UrlParts& url) {
  return url.scheme == "https" || (url.scheme == "http" && is_loopback_host(url.host));
}

}  // namespace mlworker
