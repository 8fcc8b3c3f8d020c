#include "host/http_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/failure.h"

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

size_t append_to_string(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct FileSink {
  std::FILE* file = nullptr;
  std::string path;
  long status = 0;
  CURL* curl = nullptr;
  std::uint64_t received = 0;
  const TransferProgress* progress = nullptr;
  int open_errno = 0;
};

void report_progress(FileSink& sink) {
  if (!sink.progress || !*sink.progress) return;
  curl_off_t total = -1;
  curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  (*sink.progress)(sink.received, total >= 0 ? std::optional<std::uint64_t>(total) : std::nullopt);
}

// Opens the target only once the final answer turned out to be a success, so that an
// error status leaves no file behind.
size_t write_to_file(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<FileSink*>(target);
  if (!sink->file) {
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &sink->status);
    if (sink->status < 200 || sink->status >= 300) return size * count;
    sink->file = std::fopen(sink->path.c_str(), "wb");
    if (!sink->file) {
      sink->open_errno = errno;
      return 0;
    }
  }
  const bool first_block = sink->received == 0;
  if (first_block) report_progress(*sink);
  if (std::fwrite(data, size, count, sink->file) != count) return 0;
  sink->received += size * count;
  report_progress(*sink);
  return size * count;
}

}  // namespace

std::string percent_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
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

HttpClient::HttpClient() {
  static CurlGlobal global;
  handle_ = curl_easy_init();
  if (!handle_) throw WorkerError("Cannot start the HTTP client");
}

HttpClient::~HttpClient() { curl_easy_cleanup(as_curl(handle_)); }

namespace {
void prepare(CURL* curl, const std::string& url, char* error_buffer) {
  curl_easy_reset(curl);
  error_buffer[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "mlworker/1.0");
}
}  // namespace

std::string HttpClient::get_body(const std::string& url) {
  CURL* curl = as_curl(handle_);
  char error_buffer[CURL_ERROR_SIZE];
  prepare(curl, url, error_buffer);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  check(curl_easy_perform(curl), "GET", url, error_buffer);
  return body;
}

void HttpClient::post_form(const std::string& url, const FormFields& fields) {
  CURL* curl = as_curl(handle_);
  char error_buffer[CURL_ERROR_SIZE];
  prepare(curl, url, error_buffer);
  const std::string body = form_urlencode(fields);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  check(curl_easy_perform(curl), "POST to", url, error_buffer);
}

void HttpClient::get_to_file(const std::string& url, const std::string& path, const TransferProgress& progress) {
  CURL* curl = as_curl(handle_);
  char error_buffer[CURL_ERROR_SIZE];
  prepare(curl, url, error_buffer);
  FileSink sink;
  sink.path = path;
  sink.curl = curl;
  sink.progress = &progress;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(curl);
  const bool flushed = !sink.file || std::fclose(sink.file) == 0;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK && (status < 200 || status >= 300)) {
    throw WorkerError("GET " + url + " failed: HTTP status " + std::to_string(status));
  }
  if (sink.open_errno) throw WorkerError("Cannot write " + path + ": " + std::strerror(sink.open_errno));
  check(code, "GET", url, error_buffer);
  if (!flushed) throw WorkerError("Cannot write " + path);
  if (!sink.file) {
    // A successful answer with an empty body still creates the (empty) file.
    std::FILE* empty = std::fopen(path.c_str(), "wb");
    if (!empty || std::fclose(empty) != 0) throw WorkerError("Cannot write " + path + ": " + std::strerror(errno));
    report_progress(sink);
  }
}

}  // namespace mlworker
