#include "common/json_file.h"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/files.h"
#include "common/json_members.h"
#include "common/json_object_builder.h"
#include "common/utf8.h"

namespace mlworker {
namespace {

// Builds the value from the parser's events, so that it can refuse nesting beyond the
// limit before building it, and add each object member through an index (the library's
// own builder looks every name up by scanning the members before it). Failures throw
// out of the parser.
class JsonTreeBuilder {
 public:
  explicit JsonTreeBuilder(const std::string& what) : what_(what) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(Json::number_integer_t value) { return add(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) { return add(value); }
  bool string(Json::string_t& value) { return add(std::move(value)); }
  bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }

  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool start_object(std::size_t /*size*/) { return open(OpenObject{}); }
  bool key(Json::string_t& name) {
    std::get<OpenObject>(open_.back()).name = std::move(name);
    return true;
  }
  bool end_array() { return close(); }
  bool end_object() { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Json::exception& failure) {
    throw WorkerError(what_ + " is not valid JSON: " + failure.what());
  }

  Json take_value() { return std::move(value_); }

 private:
  struct OpenObject {
    JsonObjectBuilder members;
    std::string name;  // of the member whose value comes next
  };
  // An array is built in place; an object through its index.
  using Open = std::variant<Json, OpenObject>;

  bool open(Open container) {
    if (open_.size() == kMaxJsonNesting) {
      throw WorkerError(fmt::format("{} nests arrays and objects more than {} deep", what_, kMaxJsonNesting));
    }
    open_.push_back(std::move(container));
    return true;
  }

  bool close() {
    Json value = std::holds_alternative<Json>(open_.back()) ? std::move(std::get<Json>(open_.back()))
                                                            : std::get<OpenObject>(open_.back()).members.take();
    open_.pop_back();
    return add(std::move(value));
  }

  bool add(Json value) {
    if (open_.empty()) {
      value_ = std::move(value);
    } else if (auto* object = std::get_if<OpenObject>(&open_.back())) {
      object->members[std::move(object->name)] = std::move(value);
    } else {
      std::get<Json>(open_.back()).push_back(std::move(value));
    }
    return true;
  }

  const std::string& what_;
  std::vector<Open> open_;
  Json value_;
};

}  // namespace

Json parse_json_text(const std::string& text, const std::string& what) {
  // The parser would skip a byte-order mark silently; it is not JSON, so refuse it.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    throw WorkerError(what + " is not valid JSON: it begins with a byte-order mark");
  }
  JsonTreeBuilder builder(what);
  Json::sax_parse(text, &builder);
  return builder.take_value();
}

Json read_json_object_file(const std::string& path, const std::string& what, std::optional<std::uint64_t> max_bytes) {
  return parse_json_object_bytes(max_bytes ? read_regular_file(path, *max_bytes, what) : read_file_bytes(path), path,
                                 what);
}

Json parse_json_object_bytes(const std::string& bytes, const std::string& path, const std::string& what) {
  const size_t bad = find_invalid_utf8(bytes);
  if (bad != std::string::npos) {
    throw WorkerError(what + " " + path + " is not UTF-8 (invalid byte at offset " + std::to_string(bad) + ")");
  }
  Json value = parse_json_text(bytes, what + " " + path);
  if (!value.is_object()) {
    throw wrong_type(what + " " + path, "hold a JSON object at its top level", value);
  }
  return value;
}

bool json_truth(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    // empty() counts a string as one scalar value, never empty; ask the string itself.
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;
  }
}

}  // namespace mlworker
