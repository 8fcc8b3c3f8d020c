// HTTP as the worker speaks it, through libcurl: redirects followed (at most
// kMaxRedirects), no retry. Transport failures are WorkerErrors naming the URL.
//
// Nothing waits for ever: a connection that cannot be made within a minute, and a
// transfer that receives no byte for ten minutes, fail with libcurl's text (TransferLimits).
// A slow transfer goes on for as long as bytes keep arriving.
//
// Only http and https are spoken, on the first request and on every redirect: a URL or
// a redirect to any other scheme (file:, ftp:, ...) fails before anything is read.
//
// get_body and post_form carry the job control's requests, whose form holds the host's
// secrets: they follow a redirect only within the origin (scheme, host and port) of the
// URL they were given, or from http to https on its host (keeps_origin_or_adds_tls in
// url.h). A redirect anywhere else fails, naming the URL, before anything is sent there.
// Each of their requests, each redirect too, is sent once, on a connection made for it
// and closed after its answer: on a kept-alive connection that closes before any byte
// of the answer, libcurl would send it again, and a host that had read a report would
// receive it twice. Here such a close is the request's failure. Downloads (get_to_file)
// follow redirects anywhere and keep their connections alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mlworker {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded, fields in the order given (space as '+').
std::string form_urlencode(const FormFields& fields);

// Percent-encodes every byte outside the unreserved characters A-Z a-z 0-9 - . _ ~
std::string percent_encode(const std::string& text);

// Called as bytes arrive: bytes received so far, and the announced total if any.
using TransferProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
// Asked about once a second while a transfer waits for bytes, and with every block that
// arrives: whatever it throws stops the transfer, so a caller can end a download whose
// server sends nothing at all.
using TransferCheck = std::function<void()>;

// Which schemes a download may use, on its first request and on every redirect.
enum class DownloadSchemes {
  http_or_https,
  // https only. A URL whose host is a loopback host (tests, local mirrors) may use http
  // as well, on its redirects too; any other URL that is not https is refused before
  // anything is sent.
  https_unless_loopback,
};

// The most bytes a download may bring, and what the body is, for the failure's text:
//   GET <url> stopped: the image is larger than the 268435456 bytes the worker downloads
struct BodyCeiling {
  std::uint64_t max_bytes;
  std::string what;  // "the image", "the base-network archive"
};

// The bytes of an answer that the worker reads whole (the cancellation answer): far
// above any real one, a few dozen bytes of JSON.
inline constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{1} << 20;  // 1 MiB

// Redirects followed in one transfer, then a failure naming the URL.
inline constexpr long kMaxRedirects = 30;

// Whether the URL's host, as libcurl reads it, is a loopback host: "localhost", an
// address in 127.0.0.0/8 or ::1. False for a URL that does not parse or has no host.
bool is_loopback_url(const std::string& url);

// The libcurl functions this file calls, by name, at the addresses the dynamic linker
// bound them to. They must be the system's libcurl, which gets security updates, and
// never the private copy that TensorFlow's libraries carry and export; a test looks
// at them in a process that has TensorFlow loaded, as every job has.
std::vector<std::pair<std::string, const void*>> bound_curl_functions();

// How long a request may wait on a host that does not answer. The defaults are the
// worker's; tests shorten them.
struct TransferLimits {
  // To make the connection (and for TLS its handshake), for each connection made.
  std::chrono::milliseconds connect = std::chrono::seconds(60);
  // With no byte received (nor sent, for an upload) at all, at any point of a request:
  // waiting for the answer or in the middle of its body. Whole seconds, at least 1.
  std::chrono::seconds silence = std::chrono::minutes(10);
};

class HttpClient {
 public:
  explicit HttpClient(const TransferLimits& limits = TransferLimits());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The body of a GET, whatever the status. A body larger than the ceiling stops the
  // transfer as the bytes arrive and fails ("GET <url> stopped: the answer is larger
  // than the 1048576 bytes the worker reads").
  std::string get_body(const std::string& url, const BodyCeiling& ceiling = {kMaxAnswerBytes, "the answer"});

  // POSTs the form; the answer, whatever its status, is ignored.
  void post_form(const std::string& url, const FormFields& fields);

  // Streams the body of a GET into `path` (created or replaced). A final status outside
  // 2xx fails and leaves no file; a body shorter than announced, or a transfer that
  // breaks off, fails after what arrived was written. A body larger than the ceiling
  // stops the transfer, before anything is written when its announced length says so,
  // else as the bytes arrive, and fails leaving no file. Whatever `progress` throws
  // stops the transfer and reaches the caller unchanged; the file then holds the bytes
  // that progress had been told of. So does whatever `stop_check` throws.
  void get_to_file(const std::string& url, const std::string& path, const BodyCeiling& ceiling,
                   const TransferProgress& progress = nullptr, DownloadSchemes schemes = DownloadSchemes::http_or_https,
                   const TransferCheck& check = nullptr);

 private:
  void* handle_;  // CURL*, reused so that the downloads' connections are kept alive
  TransferLimits limits_;
};

}  // namespace mlworker
