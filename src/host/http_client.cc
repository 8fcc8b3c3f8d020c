#include "host/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/file_error.h"
#include "host/url.h"
#include "platform/files.h"

namespace mlworker {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

CURL* as_curl(void* handle) { return static_cast<CURL*>(handle); }

void check(CURLcode code, const char* what, const std::string& url, const char* detail) {
  if (code == CURLE_OK) return;
  std::string text = std::string(what) + " " + url + " failed: " + curl_easy_strerror(code);
  if (detail && *detail) text += std::string(" (") + detail + ")";
  throw WorkerError(text);
}

// libcurl's callbacks are called from C frames that no exception may cross. A
// callback catches whatever is thrown, keeps it here and stops the transfer; the caller
// rethrows it, unchanged, once curl_easy_perform has returned.
struct CallbackFailure {
  std::exception_ptr exception;

  void rethrow_if_any() const {
    if (exception) std::rethrow_exception(exception);
  }
};

struct BodySink {
  std::string body;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
  CallbackFailure failure;
};

size_t append_to_string(char* data, size_t size, size_t count, void* target) noexcept {
  auto* sink = static_cast<BodySink*>(target);
  try {
    // Counted as the bytes arrive: an answer announces nothing that can be trusted.
    if (size * count > sink->max_bytes - sink->body.size()) {
      sink->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    sink->body.append(data, size * count);
    return size * count;
  } catch (...) {
    sink->failure.exception = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Keeps a request with the host of the URL it was given: each redirect's Location is
// resolved as libcurl will resolve it, against the URL of the answer that names it, and
// one that leaves the origin other than by adding TLS (keeps_origin_or_adds_tls), or
// cannot be read, stops the transfer before libcurl follows it. Judged hop by hop, a
// chain keeps to the first host, and once on https never goes back to http.
struct OriginGuard {
  CURL* curl = nullptr;
  long status = 0;                     // of the answer whose header lines are being read
  std::optional<std::string> refused;  // the origin a redirect led to, as text
  CallbackFailure failure;
};

bool allows_redirect(OriginGuard& guard, std::string_view location) {
  const char* current = nullptr;
  curl_easy_getinfo(guard.curl, CURLINFO_EFFECTIVE_URL, &current);
  const std::string from_url = current ? current : "";
  const std::optional<UrlParts> from = parse_url(from_url);
  const std::optional<std::string> resolved = resolve_url(from_url, std::string(location));
  const std::optional<UrlParts> target = resolved ? parse_url(*resolved) : std::nullopt;
  if (from && target && keeps_origin_or_adds_tls(*from, *target)) return true;
  guard.refused = target ? origin_text(*target) : "a location that cannot be read";
  return false;
}

size_t watch_redirects(char* data, size_t size, size_t count, void* target) noexcept {
  auto* guard = static_cast<OriginGuard*>(target);
  try {
    const std::string_view line = trimmed(std::string_view(data, size * count));
    if (line.substr(0, 5) == "HTTP/") {  // a status line starts the next answer
      const size_t space = line.find(' ');
      guard->status = 0;
      if (space != std::string_view::npos)
        std::from_chars(line.data() + space + 1, line.data() + line.size(), guard->status);
    } else if (guard->status >= 300 && guard->status < 400 && line.size() >= 9 &&
               ::strncasecmp(line.data(), "location:", 9) == 0) {
      if (!allows_redirect(*guard, trimmed(line.substr(9)))) return 0;
    }
    return size * count;
  } catch (...) {
    guard->failure.exception = std::current_exception();
    return 0;
  }
}

// Installs `guard` on the request `prepare` set up.
void guard_origin(CURL* curl, OriginGuard& guard) {
  guard.curl = curl;
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, watch_redirects);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &guard);
}

// After the transfer: a redirect to another origin is the request's failure.
void check_origin(const OriginGuard& guard, const char* what, const std::string& url) {
  guard.failure.rethrow_if_any();
  if (guard.refused) {
    throw WorkerError(std::string(what) + " " + url + " refused: the answer redirects to another origin (" +
                      *guard.refused + ")");
  }
}

// The file a download writes into, closed on every way out.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() {
    if (file_) std::fclose(file_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates or truncates `path`; false, with errno set, when it cannot.
  bool open(const std::string& path) {
    file_ = platform::open_stream(path, "wb");
    return file_ != nullptr;
  }
  bool write(const char* data, size_t size) { return std::fwrite(data, 1, size, file_) == size; }
  // Flushes and closes it now; false, with errno set, when either fails. True when it
  // was never open.
  bool close() { return !file_ || std::fclose(std::exchange(file_, nullptr)) == 0; }

 private:
  std::FILE* file_ = nullptr;
};

struct FileSink {
  std::string path;
  CURL* curl = nullptr;
  const TransferProgress* progress = nullptr;
  const TransferCheck* check = nullptr;
  std::uint64_t max_bytes = 0;
  OutputFile file;
  bool opened = false;
  std::uint64_t received = 0;
  int file_errno = 0;      // the file could not be opened or written
  bool too_large = false;  // the body is larger than max_bytes
  CallbackFailure failure;
};

void report_progress(FileSink& sink) {
  if (!sink.progress || !*sink.progress) return;
  curl_off_t total = -1;
  curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  (*sink.progress)(sink.received, total >= 0 ? std::optional<std::uint64_t>(total) : std::nullopt);
}

// Opens the target only once the final answer turned out to be a success, so that an
// error status leaves no file behind. False stops the transfer.
bool write_block(FileSink& sink, const char* data, size_t size) {
  if (!sink.opened) {
    long status = 0;
    curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return true;
    curl_off_t announced = -1;
    curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && static_cast<std::uint64_t>(announced) > sink.max_bytes) {
      sink.too_large = true;
      return false;
    }
    if (!sink.file.open(sink.path)) {
      sink.file_errno = errno;
      return false;
    }
    sink.opened = true;
    report_progress(sink);
  }
  // Counted as the bytes arrive too: a server need not announce a length, nor keep to it.
  if (size > sink.max_bytes - sink.received) {
    sink.too_large = true;
    return false;
  }
  if (!sink.file.write(data, size)) {
    sink.file_errno = errno;
    return false;
  }
  sink.received += size;
  report_progress(sink);
  return true;
}

// libcurl's progress callback, which it calls about once a second even while no byte
// arrives: the caller's check, whose failure stops the transfer.
int check_transfer(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* sink = static_cast<FileSink*>(target);
  try {
    (*sink->check)();
    return 0;
  } catch (...) {
    sink->failure.exception = std::current_exception();
    return 1;
  }
}

size_t write_to_file(char* data, size_t size, size_t count, void* target) noexcept {
  auto* sink = static_cast<FileSink*>(target);
  try {
    return write_block(*sink, data, size * count) ? size * count : CURL_WRITEFUNC_ERROR;
  } catch (...) {
    sink->failure.exception = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

}  // namespace

std::string percent_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string form_urlencode(const FormFields& fields) {
  const auto encode = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == ' ') {
        out += '+';
      } else {
        out += percent_encode(std::string(1, c));
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += encode(name);
    body += '=';
    body += encode(value);
  }
  return body;
}

HttpClient::HttpClient(const TransferLimits& limits) : limits_(limits) {
  static CurlGlobal global;
  handle_ = curl_easy_init();
  if (!handle_) throw WorkerError("Cannot start the HTTP client");
}

HttpClient::~HttpClient() { curl_easy_cleanup(as_curl(handle_)); }

namespace {

constexpr char kHttpOrHttps[] = "http,https";

void prepare(CURL* curl, const std::string& url, const char* protocols, const TransferLimits& limits,
             char* error_buffer) {
  curl_easy_reset(curl);
  error_buffer[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // A redirect to itself would otherwise be followed until curl's header budget ends it.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "mlworker/1.0");
  // libcurl has no limit of its own on the connection's answer or on a stalled body:
  // without these, a host that accepts and never answers holds the job for ever. Less
  // than 1 byte a second over the whole silence means no byte at all.
  const auto at_least_one = [](std::int64_t count) { return static_cast<long>(std::max<std::int64_t>(count, 1)); };
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, at_least_one(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, at_least_one(limits.silence.count()));
}

// For a request that must reach the host at most once. libcurl sends a request again,
// on a new connection, when a connection it reused closes before any byte of the
// answer: a host that read the request and then closed would get it twice. A
// connection made for the request (and for each redirect, since none is kept) is never
// a reused one, so such a close fails the request instead.
void send_once(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
}

// The protocols a download may use, or a failure before anything is sent.
const char* download_protocols(const std::string& url, DownloadSchemes schemes) {
  if (schemes == DownloadSchemes::http_or_https || is_loopback_url(url)) return kHttpOrHttps;
  const std::optional<UrlParts> parts = parse_url(url);
  if (!parts || parts->scheme != "https") {
    throw WorkerError("GET " + url + " refused: this download must use https");
  }
  return "https";
}

}  // namespace

std::vector<std::pair<std::string, const void*>> bound_curl_functions() {
  // Taken here, where the calls are, so that the addresses go through the same bindings.
  const auto at = [](auto* function) { return reinterpret_cast<const void*>(function); };
  return {{"curl_global_init", at(&curl_global_init)},   {"curl_easy_init", at(&curl_easy_init)},
          {"curl_easy_cleanup", at(&curl_easy_cleanup)}, {"curl_easy_reset", at(&curl_easy_reset)},
          {"curl_easy_setopt", at(&curl_easy_setopt)},   {"curl_easy_perform", at(&curl_easy_perform)},
          {"curl_easy_getinfo", at(&curl_easy_getinfo)}, {"curl_easy_strerror", at(&curl_easy_strerror)}};
}

bool is_loopback_url(const std::string& url) {
  const std::optional<UrlParts> parts = parse_url(url);
  return parts && is_loopback_host(parts->host);
}

std::string HttpClient::get_body(const std::string& url, const BodyCeiling& ceiling) {
  CURL* curl = as_curl(handle_);
  char error_buffer[CURL_ERROR_SIZE];
  prepare(curl, url, kHttpOrHttps, limits_, error_buffer);
  send_once(curl);
  OriginGuard guard;
  guard_origin(curl, guard);
  BodySink sink;
  sink.max_bytes = ceiling.max_bytes;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(curl);
  sink.failure.rethrow_if_any();
  if (sink.too_large) {
    throw WorkerError(fmt::format("GET {} stopped: {} is larger than the {} bytes the worker reads", url, ceiling.what,
                                  ceiling.max_bytes));
  }
  check_origin(guard, "GET", url);
  check(code, "GET", url, error_buffer);
  return std::move(sink.body);
}

void HttpClient::post_form(const std::string& url, const FormFields& fields) {
  CURL* curl = as_curl(handle_);
  char error_buffer[CURL_ERROR_SIZE];
  prepare(curl, url, kHttpOrHttps, limits_, error_buffer);
  send_once(curl);
  OriginGuard guard;
  guard_origin(curl, guard);
  const std::string body = form_urlencode(fields);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode code = curl_easy_perform(curl);
  check_origin(guard, "POST to", url);
  check(code, "POST to", url, error_buffer);
}

void HttpClient::get_to_file(const std::string& url, const std::string& path, const BodyCeiling& ceiling,
                             const TransferProgress& progress, DownloadSchemes schemes,
                             const TransferCheck& stop_check) {
  CURL* curl = as_curl(handle_);
  char error_buffer[CURL_ERROR_SIZE];
  prepare(curl, url, download_protocols(url, schemes), limits_, error_buffer);
  FileSink sink;
  sink.path = path;
  sink.curl = curl;
  sink.progress = &progress;
  sink.max_bytes = ceiling.max_bytes;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (stop_check) {
    sink.check = &stop_check;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode code = curl_easy_perform(curl);
  sink.failure.rethrow_if_any();
  if (sink.too_large) {
    sink.file.close();
    std::remove(path.c_str());  // a part of the body is of no use to anyone
    throw WorkerError(fmt::format("GET {} stopped: {} is larger than the {} bytes the worker downloads", url,
                                  ceiling.what, ceiling.max_bytes));
  }
  const bool flushed = sink.file.close();
  const int close_errno = errno;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK && (status < 200 || status >= 300)) {
    throw WorkerError("GET " + url + " failed: HTTP status " + std::to_string(status));
  }
  if (sink.file_errno) throw_file_error("write", path, sink.file_errno);
  check(code, "GET", url, error_buffer);
  if (!flushed) throw_file_error("write", path, close_errno);
  if (!sink.opened) {
    // A successful answer with an empty body still creates the (empty) file.
    OutputFile empty;
    if (!empty.open(path) || !empty.close()) throw_file_error("write", path, errno);
    report_progress(sink);
  }
}

}  // namespace mlworker
