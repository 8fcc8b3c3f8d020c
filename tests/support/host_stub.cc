#include "support/host_stub.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

#include "support/stub_sockets.h"

namespace mlworker::testing {
namespace {

constexpr char kReadPath[] = "/jobs/read";
constexpr char kWritePath[] = "/jobs/write";
constexpr char kImagePath[] = "/v1/files/image";
constexpr std::size_t kPieceSize = 16 * 1024;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed %-sequence is kept as it stands, so that a test comparing fields sees it.
std::string decode_form_component(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Answers with `served`, misbehaving as its options ask. The content providers run
// after the handler has returned, so they hold on to `served` themselves.
void HostStub::answer(const std::shared_ptr<const Served>& served, httplib::Response& res) {
  const ServeOptions& options = served->options;
  if (options.delay.count() > 0) std::this_thread::sleep_for(options.delay);
  if (!options.redirect_to.empty()) {
    res.set_redirect(options.redirect_to, 302);
    return;
  }
  if (options.status != 200) {
    res.status = options.status;
    res.set_content(served->bytes.empty() ? "status " + std::to_string(options.status) : served->bytes, "text/plain");
    return;
  }
  const std::size_t size = std::max(served->bytes.size(), options.padded_to.value_or(0));
  const std::size_t limit = std::min(size, options.cut_after.value_or(size));
  const auto send_piece = [this, served, limit](std::size_t offset, httplib::DataSink& sink) {
    const std::optional<std::size_t> stall = served->options.stalled_after;
    if (stall && offset >= *stall) wait_until_stopping();
    if (offset > 0 && offset < limit) std::this_thread::sleep_for(served->options.between_pieces);
    // Returning false makes the server drop the connection mid-body.
    if (offset >= limit || (stall && offset >= *stall)) return false;
    const std::size_t length = std::min({kPieceSize, limit - offset, stall.value_or(limit) - offset});
    const std::string& bytes = served->bytes;
    if (offset + length <= bytes.size()) return sink.write(bytes.data() + offset, length);
    std::string piece(length, '\0');
    if (offset < bytes.size()) bytes.copy(piece.data(), bytes.size() - offset, offset);
    return sink.write(piece.data(), length);
  };
  if (options.chunked) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [send_piece, size, limit](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= size && limit == size) {
                                         sink.done();
                                         return true;
                                       }
                                       return send_piece(offset, sink);
                                     });
  } else if (limit < size || size > served->bytes.size() || options.stalled_after ||
             options.between_pieces.count() > 0) {
    res.set_content_provider(
        size, "application/octet-stream",
        [send_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) { return send_piece(offset, sink); });
  } else {
    res.set_content(served->bytes, "application/octet-stream");
  }
}

std::string closed_port_url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + path;
}

FormFields decode_form(const std::string& body) {
  FormFields fields;
  if (body.empty()) return fields;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      fields.emplace_back(decode_form_component(pair), "");
    } else {
      fields.emplace_back(decode_form_component(pair.substr(0, equals)),
                          decode_form_component(pair.substr(equals + 1)));
    }
    start = end + 1;
  }
  return fields;
}

ServeOptions ServeOptions::error_status(int status) {
  ServeOptions options;
  options.status = status;
  return options;
}

ServeOptions ServeOptions::redirect(const std::string& location) {
  ServeOptions options;
  options.redirect_to = location;
  return options;
}

ServeOptions ServeOptions::cut_short(std::size_t bytes_sent, bool chunked) {
  ServeOptions options;
  options.cut_after = bytes_sent;
  options.chunked = chunked;
  return options;
}

ServeOptions ServeOptions::without_length() {
  ServeOptions options;
  options.chunked = true;
  return options;
}

ServeOptions ServeOptions::padded(std::size_t length, bool chunked) {
  ServeOptions options;
  options.padded_to = length;
  options.chunked = chunked;
  return options;
}

ServeOptions ServeOptions::stalled(std::size_t bytes_sent) {
  ServeOptions options;
  options.stalled_after = bytes_sent;
  return options;
}

ServeOptions ServeOptions::trickled(std::chrono::milliseconds between_pieces) {
  ServeOptions options;
  options.between_pieces = between_pieces;
  return options;
}

ServeOptions ServeOptions::held_until_destroyed() {
  ServeOptions options;
  options.held = true;
  return options;
}

ServeOptions ServeOptions::slow(std::chrono::milliseconds delay) {
  ServeOptions options;
  options.delay = delay;
  return options;
}

std::optional<std::string> StatusReport::field(const std::string& name) const {
  for (const auto& [field_name, field_value] : fields) {
    if (field_name == name) return field_value;
  }
  return std::nullopt;
}

HostStub::HostStub() : server_(std::make_unique<httplib::Server>()) {
  install_handlers();
  // Short keep-alive, so that the destructor is not held up by idle client connections.
  server_->set_keep_alive_timeout(1);
  // Without it, a header and body written separately wait out a delayed ACK (40 ms).
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HostStub: cannot bind a port on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HostStub::~HostStub() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string HostStub::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string HostStub::read_url() const { return base_url() + kReadPath; }
std::string HostStub::write_url() const { return base_url() + kWritePath; }

Json HostStub::job_control(const Json& parameters) const {
  Json write = Json::object();
  write["url"] = write_url();
  write["parameters"] = parameters;
  Json control = Json::object();
  control["read"] = read_url();
  control["write"] = write;
  return control;
}

void HostStub::set_canceled(bool canceled) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_value_ = canceled ? R"({"cancel": true})" : "{}";
}

void HostStub::set_read_value(const std::string& inner_text) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_value_ = inner_text;
}

void HostStub::set_read_body(const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_body_ = body;
}

void HostStub::cancel_from_read(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  cancel_from_read_ = n;
}

void HostStub::set_read_status(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_status_ = status;
}

int HostStub::read_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_count_;
}

std::vector<StatusReport> HostStub::reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

std::vector<StatusReport> HostStub::reports_from(std::size_t first) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (first >= reports_.size()) return {};
  return std::vector<StatusReport>(reports_.begin() + static_cast<std::ptrdiff_t>(first), reports_.end());
}

void HostStub::set_write_status(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_status_ = status;
}

void HostStub::add_image(const std::string& id, std::string bytes, ServeOptions options) {
  std::lock_guard<std::mutex> lock(mutex_);
  images_[id] = std::make_shared<const Served>(Served{std::move(bytes), std::move(options)});
}

std::vector<std::string> HostStub::image_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return image_requests_;
}

void HostStub::serve(const std::string& path, std::string bytes, ServeOptions options) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[path] = std::make_shared<const Served>(Served{std::move(bytes), std::move(options)});
}

std::vector<std::string> HostStub::file_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_requests_;
}

void HostStub::redirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  redirects_[path] = {location, status};
}

std::vector<std::string> HostStub::request_log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_log_;
}

std::string HostStub::read_answer() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++read_count_;
  if (read_body_) return *read_body_;
  const bool canceled_by_count = cancel_from_read_ && read_count_ >= *cancel_from_read_;
  Json answer = Json::object();
  answer["value"] = canceled_by_count ? std::string(R"({"cancel": true})") : read_value_;
  return answer.dump();
}

void HostStub::install_handlers() {
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    request_log_.push_back(req.method + " " + req.target);
    const auto redirect = redirects_.find(req.path);
    if (redirect == redirects_.end()) return httplib::Server::HandlerResponse::Unhandled;
    res.status = redirect->second.second;
    res.set_header("Location", redirect->second.first);
    return httplib::Server::HandlerResponse::Handled;
  });

  server_->Get(kReadPath, [this](const httplib::Request& req, httplib::Response& res) {
    bool held = false;
    bool dropped = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held = hold_reads_from_ && read_count_ + 1 >= *hold_reads_from_;
      dropped = dropped_read_ == read_count_ + 1;
    }
    if (held) wait_until_stopping();
    res.set_content(read_answer(), "application/json");
    if (dropped) close_without_answer(port_, req.remote_port);
    std::lock_guard<std::mutex> lock(mutex_);
    res.status = read_status_;
  });

  server_->Post(kWritePath, [this](const httplib::Request& req, httplib::Response& res) {
    StatusReport report;
    report.target = req.target;
    report.content_type = req.get_header_value("Content-Type");
    report.body = req.body;
    report.fields = decode_form(req.body);
    if (const auto value = report.field("value")) report.value = Json::parse(*value, nullptr, false);
    if (report.value.is_discarded()) report.value = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::move(report));
    res.status = write_status_;
    res.set_content("{}", "application/json");
    if (dropped_report_ == static_cast<int>(reports_.size())) close_without_answer(port_, req.remote_port);
  });

  server_->Get(kImagePath, [this](const httplib::Request& req, httplib::Response& res) {
    answer_lookup(images_, req.get_param_value("id"), image_requests_, req, res);
  });

  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    answer_lookup(files_, req.path, file_requests_, req, res);
  });
}

void HostStub::answer_lookup(const std::map<std::string, std::shared_ptr<const Served>>& table, const std::string& key,
                             std::vector<std::string>& requests, const httplib::Request& req, httplib::Response& res) {
  std::shared_ptr<const Served> served;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests.push_back(req.target);
    const auto found = table.find(key);
    if (found != table.end()) served = found->second;
  }
  if (!served) {
    res.status = 404;
    res.set_content("not found: " + key, "text/plain");
    return;
  }
  if (served->options.held) wait_until_stopping();
  answer(served, res);
}

void HostStub::wait_until_stopping() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_changed_.wait(lock, [this] { return stopping_; });
}

void HostStub::drop_read(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropped_read_ = n;
}

void HostStub::drop_report(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropped_report_ = n;
}

void HostStub::hold_reads_from(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_reads_from_ = n;
}

}  // namespace mlworker::testing
