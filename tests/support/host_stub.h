// HostStub: an in-process stand-in for the host's web service, for tests.
//
// It listens on 127.0.0.1 on a free port from construction to destruction and offers
//   - the job-control write endpoint, which records every POST with its form fields
//     decoded in the order they were sent;
//   - the job-control read endpoint, which answers the cancellation question from a
//     switch the test flips (or with any raw body, to test malformed answers);
//   - the image endpoint /v1/files/image, serving bytes by identifier;
//   - any other file at any path (e.g. a model-download server's archives);
//   - a redirect of any path, for every method, with the status asked for.
// Images and files can misbehave on demand: error status, redirect, slow answer, no
// answer while the stub lives, body cut short after a larger length was announced, a
// body that stops arriving part of the way through, no length at all (chunked), or a
// body of any length. The cancellation read can go unanswered too, and a report or a
// cancellation read can be read whole and its connection then closed without an answer.
//
// Handlers run on the server's threads; every accessor is safe to call from the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "host/http_client.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace mlworker::testing {

// Decodes application/x-www-form-urlencoded text ('+' as space, %XX as a byte), keeping
// the fields in order.
FormFields decode_form(const std::string& body);

// http://127.0.0.1:<port><path> for a port that nothing listens on (bound and released
// just now), for tests of a host that cannot be reached.
std::string closed_port_url(const std::string& path = "/");

// How a served file or image is answered.
struct ServeOptions {
  int status = 200;                             // any other: this status, with the bytes as its body
  std::string redirect_to;                      // non-empty: 302 to this location instead
  std::chrono::milliseconds delay{0};           // wait before answering
  std::optional<std::size_t> cut_after;         // announce the full length, send this many bytes, drop the connection
  bool chunked = false;                         // no Content-Length: chunked transfer
  std::optional<std::size_t> padded_to;         // the bytes, then zero bytes up to this length,
                                                // made as they are sent (a body larger than memory)
  bool held = false;                            // no answer until the stub is destroyed: a
                                                // client waits there as long as the test wants
  std::optional<std::size_t> stalled_after;     // announce the full length, send this many
                                                // bytes, then nothing until the stub is destroyed
  std::chrono::milliseconds between_pieces{0};  // a pause before each piece (16 KiB) but the first

  static ServeOptions error_status(int status);
  static ServeOptions redirect(const std::string& location);
  static ServeOptions cut_short(std::size_t bytes_sent, bool chunked = false);
  static ServeOptions without_length();
  static ServeOptions slow(std::chrono::milliseconds delay);
  static ServeOptions padded(std::size_t length, bool chunked = false);
  static ServeOptions held_until_destroyed();
  static ServeOptions stalled(std::size_t bytes_sent);
  static ServeOptions trickled(std::chrono::milliseconds between_pieces);
};

// One POST received at the write endpoint.
struct StatusReport {
  std::string target;  // path and query as requested
  std::string content_type;
  std::string body;   // as received
  FormFields fields;  // decoded, in order
  Json value;         // the `value` field parsed as JSON; null when absent or not JSON

  // The decoded value of the first field called `name`, if there is one.
  std::optional<std::string> field(const std::string& name) const;
};

class HostStub {
 public:
  HostStub();
  ~HostStub();
  HostStub(const HostStub&) = delete;
  HostStub& operator=(const HostStub&) = delete;

  std::string base_url() const;  // http://127.0.0.1:<port>, no trailing slash
  std::string read_url() const;
  std::string write_url() const;

  // A request's job_control member pointing at this host:
  // {"read": read_url(), "write": {"url": write_url(), "parameters": parameters}}.
  Json job_control(const Json& parameters = Json{{"auth_token", "stub-token"}}) const;

  // Cancellation. The read endpoint answers {"value": "<inner JSON text>"}; the inner
  // text is {"cancel": true} when canceled, else {}.
  void set_canceled(bool canceled);
  // The inner text to answer with, verbatim (e.g. {"cancel": 0}).
  void set_read_value(const std::string& inner_text);
  // The whole answer body, verbatim; overrides the two above.
  void set_read_body(const std::string& body);
  // From the n-th read on (counting from 1), answer as canceled.
  void cancel_from_read(int n);
  // The status of the read endpoint's answers (its body stays as above).
  void set_read_status(int status);
  // From the n-th read on (counting from 1), the read endpoint accepts each request and
  // never answers it while the stub lives.
  void hold_reads_from(int n);
  // The n-th read (counting from 1) is received and counted, and its connection then
  // closed without an answer.
  void drop_read(int n);
  int read_count() const;

  // Status reports.
  std::vector<StatusReport> reports() const;
  // The reports from the `first`-th on (none when there are not that many), for a
  // caller that follows them as they come without copying the whole list each time.
  std::vector<StatusReport> reports_from(std::size_t first) const;
  void set_write_status(int status);
  // The n-th report (counting from 1) is received and recorded, and its connection then
  // closed without an answer.
  void drop_report(int n);

  // Images, by identifier text, at /v1/files/image?...&id=<id>. Unknown ids get 404.
  void add_image(const std::string& id, std::string bytes, ServeOptions options = {});
  // The full target (path and query) of every image request, in order.
  std::vector<std::string> image_requests() const;

  // Any other GET path (starting with '/'). Unknown paths get 404.
  void serve(const std::string& path, std::string bytes, ServeOptions options = {});
  // The target of every request for a served path (known or not), in order.
  std::vector<std::string> file_requests() const;

  // Answers every request for `path` (any method, any query) with `status` and the
  // Location `location`, before any other handler.
  void redirect(const std::string& path, const std::string& location, int status);

  // Every request the stub received, as "<METHOD> <target>", in order.
  std::vector<std::string> request_log() const;

 private:
  struct Served {
    std::string bytes;
    ServeOptions options;
  };

  void install_handlers();
  // Looks `key` up in `table` (404 when absent), recording the request's target.
  void answer_lookup(const std::map<std::string, std::shared_ptr<const Served>>& table, const std::string& key,
                     std::vector<std::string>& requests, const httplib::Request& req, httplib::Response& res);
  void answer(const std::shared_ptr<const Served>& served, httplib::Response& res);
  // Blocks until the destructor begins.
  void wait_until_stopping();
  std::string read_answer();

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::condition_variable stopping_changed_;
  std::string read_value_ = "{}";
  std::optional<std::string> read_body_;
  std::optional<int> cancel_from_read_;
  int read_count_ = 0;
  int read_status_ = 200;
  std::optional<int> hold_reads_from_;
  std::optional<int> dropped_read_;
  int write_status_ = 200;
  std::optional<int> dropped_report_;
  std::vector<StatusReport> reports_;
  std::map<std::string, std::shared_ptr<const Served>> images_;
  std::map<std::string, std::shared_ptr<const Served>> files_;
  std::vector<std::string> image_requests_;
  std::vector<std::string> file_requests_;
  std::vector<std::string> request_log_;
  std::map<std::string, std::pair<std::string, int>> redirects_;  // path -> location, status
};

}  // namespace mlworker::testing
