/*
 * Turns a serialized GraphDef, or the Event records of a file, into indented lines of text, and
 * finds the first place where two such texts differ. The add_ functions append to one shared list
 * of lines and pass a deeper indent down as they walk into a message. The comparison depends on
 * that form: it takes two spaces for one level of nesting and reads back the "[index] value value"
 * lines of add_values. A change to either must be made on both sides, and it makes recorded texts
 * differ.
 */
#include "support/golden_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>

#include "common/failure.h"
#include "common/files.h"
#include "common/sha256.h"
#include "tf/proto/event.pb.h"
#include "tf/proto/graph.pb.h"
#include "tf/records.h"

namespace mlworker::testing {
namespace {

using Lines = std::vector<std::string>;

// With no precision given, std::to_chars picks the shortest digits that read back to the same
// value, whatever the locale. It writes an int8 as a number, so 65 gives "65" and not "A". It has
// no form for bool, so callers spell those out themselves.
template <typename Number>
std::string number_text(Number value) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc()) throw WorkerError("Cannot write a number");
  return std::string(text, end);
}

// Bytes as C would write them in quotes: printable ASCII as it is, the rest escaped.
std::string escaped(std::string_view bytes) {
  std::string text = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      text += c;
    } else {
      text += fmt::format("\\x{:02x}", byte);
    }
  }
  return text + "\"";
}

// A block of values under `indent`, eight a line, or its count and digest when long.
void add_values(Lines& lines, const std::string& indent, const std::vector<std::string>& values) {
  if (values.size() > kValuesWrittenOut) {
    Sha256 digest;
    // The space marks where a value ends: without it, 1 and 23 would give the same digest as 12
    // and 3.
    for (const std::string& value : values) digest.add(value + " ");
    lines.push_back(fmt::format("{}{} values, sha256 {}", indent, values.size(), hex_of(digest.digest())));
    return;
  }
  // Ten values make two lines, "[0]" with eight of them and "[8]" with the last two. An empty
  // block adds no line.
  for (std::size_t first = 0; first < values.size(); first += 8) {
    std::string line = fmt::format("{}[{}]", indent, first);
    for (std::size_t i = first; i < values.size() && i < first + 8; ++i) line += " " + values[i];
    lines.push_back(std::move(line));
  }
}

template <typename Field, typename Write>
std::vector<std::string> texts_of(const Field& field, Write write) {
  std::vector<std::string> texts;
  for (const auto& value : field) texts.push_back(write(value));
  return texts;
}

// The pointer serves to choose Number and is not read, so callers pass a typed null.
template <typename Number>
std::vector<std::string> numbers_of(const Number* /*type*/, std::string_view bytes) {
  std::vector<std::string> texts;
  // The bound keeps a read inside the bytes: 12 bytes of float are read at 0, 4 and 8, and at 12
  // the loop ends.
  for (std::size_t at = 0; at + sizeof(Number) <= bytes.size(); at += sizeof(Number)) {
    Number value;
    // The bytes of a string need not be aligned for Number, so they are copied out rather than
    // read through a cast pointer. They are taken in the machine's own byte order.
    std::memcpy(&value, bytes.data() + at, sizeof value);
    texts.push_back(number_text(value));
  }
  return texts;
}

// tensor_content decoded by its type; bytes in hex for the types written as they are.
std::vector<std::string> content_values(tfproto::DataType type, std::string_view bytes) {
  switch (type) {
    case tfproto::DT_FLOAT: return numbers_of(static_cast<const float*>(nullptr), bytes);
    case tfproto::DT_DOUBLE: return numbers_of(static_cast<const double*>(nullptr), bytes);
    case tfproto::DT_INT32:
    case tfproto::DT_QINT32: return numbers_of(static_cast<const std::int32_t*>(nullptr), bytes);
    case tfproto::DT_INT64: return numbers_of(static_cast<const std::int64_t*>(nullptr), bytes);
    case tfproto::DT_INT8:
    case tfproto::DT_QINT8: return numbers_of(static_cast<const std::int8_t*>(nullptr), bytes);
    // One text for a byte, so the count written above the block is of bytes here: three DT_HALF
    // elements of two bytes show as 6 values.
    default: return texts_of(bytes, [](char c) { return fmt::format("{:02x}", static_cast<unsigned char>(c)); });
  }
}

// A scalar gives "[]", which keeps it apart from a tensor of unknown rank. Sizes 2, named batch,
// and -1 give "[2:batch,-1]".
std::string shape_text(const tfproto::TensorShapeProto& shape) {
  if (shape.unknown_rank()) return "unknown_rank";
  std::string text = "[";
  for (int i = 0; i < shape.dim_size(); ++i) {
    if (i > 0) text += ",";
    text += number_text(shape.dim(i).size());
    if (!shape.dim(i).name().empty()) text += ":" + shape.dim(i).name();
  }
  return text + "]";
}

// Writes the type and shape, then a block for each field that holds values. The field's name is
// part of the text, so the same numbers moved from float_val to tensor_content count as a
// difference.
void add_tensor(Lines& lines, const std::string& indent, const tfproto::TensorProto& tensor) {
  lines.push_back(fmt::format("{}{} {} version_number {}", indent, tfproto::DataType_Name(tensor.dtype()),
                              shape_text(tensor.tensor_shape()), tensor.version_number()));
  const auto add_field = [&](const char* name, const std::vector<std::string>& values) {
    if (values.empty()) return;
    lines.push_back(fmt::format("{}{} {} values", indent, name, values.size()));
    add_values(lines, indent + "  ", values);
  };
  const auto numbers = [](const auto& field) { return texts_of(field, [](auto v) { return number_text(v); }); };
  add_field("tensor_content", content_values(tensor.dtype(), tensor.tensor_content()));
  add_field("half_val", numbers(tensor.half_val()));
  add_field("float_val", numbers(tensor.float_val()));
  add_field("double_val", numbers(tensor.double_val()));
  add_field("int_val", numbers(tensor.int_val()));
  add_field("string_val", texts_of(tensor.string_val(), [](const std::string& s) { return escaped(s); }));
  add_field("scomplex_val", numbers(tensor.scomplex_val()));
  add_field("int64_val", numbers(tensor.int64_val()));
  add_field("bool_val", texts_of(tensor.bool_val(), [](bool b) { return std::string(b ? "true" : "false"); }));
  add_field("dcomplex_val", numbers(tensor.dcomplex_val()));
  add_field("uint32_val", numbers(tensor.uint32_val()));
  add_field("uint64_val", numbers(tensor.uint64_val()));
  // DT_UINT8 has no case of its own in content_values and so selects its hex form for these bytes.
  add_field("float8_val", content_values(tfproto::DT_UINT8, tensor.float8_val()));
}

// Declared ahead because the two call each other: an attribute can hold a function, which has
// attributes of its own.
void add_attrs(Lines& lines, const std::string& indent,
               const google::protobuf::Map<std::string, tfproto::AttrValue>& attrs);

// The kind is written before the value, so an integer 1 and a float 1 give "i 1" and "f 1" and do
// not pass for equal. What a tensor, list or function contains goes on further lines, two spaces
// deeper.
void add_attr(Lines& lines, const std::string& indent, const std::string& name, const tfproto::AttrValue& value) {
  const std::string head = indent + "attr " + name + " ";
  const std::string below = indent + "  ";
  switch (value.value_case()) {
    case tfproto::AttrValue::kS: lines.push_back(head + "s " + escaped(value.s())); break;
    case tfproto::AttrValue::kI: lines.push_back(head + "i " + number_text(value.i())); break;
    case tfproto::AttrValue::kF: lines.push_back(head + "f " + number_text(value.f())); break;
    case tfproto::AttrValue::kB: lines.push_back(head + "b " + (value.b() ? "true" : "false")); break;
    case tfproto::AttrValue::kType: lines.push_back(head + "type " + tfproto::DataType_Name(value.type())); break;
    case tfproto::AttrValue::kShape: lines.push_back(head + "shape " + shape_text(value.shape())); break;
    case tfproto::AttrValue::kTensor:
      lines.push_back(head + "tensor");
      add_tensor(lines, below, value.tensor());
      break;
    case tfproto::AttrValue::kList: {
      const tfproto::AttrValue::ListValue& list = value.list();
      lines.push_back(head + "list");
      const auto add_items = [&](const char* kind, const std::vector<std::string>& items) {
        // Kinds without items are left out, so an empty list is the "list" line alone.
        if (!items.empty()) lines.push_back(below + kind + " " + fmt::format("{}", fmt::join(items, " ")));
      };
      add_items("s", texts_of(list.s(), [](const std::string& s) { return escaped(s); }));
      add_items("i", texts_of(list.i(), [](std::int64_t i) { return number_text(i); }));
      add_items("f", texts_of(list.f(), [](float f) { return number_text(f); }));
      add_items("b", texts_of(list.b(), [](bool b) { return std::string(b ? "true" : "false"); }));
      add_items("type",
                texts_of(list.type(), [](int t) { return tfproto::DataType_Name(static_cast<tfproto::DataType>(t)); }));
      add_items("shape", texts_of(list.shape(), shape_text));
      for (const tfproto::TensorProto& tensor : list.tensor()) {
        lines.push_back(below + "tensor");
        add_tensor(lines, below + "  ", tensor);
      }
      for (const tfproto::NameAttrList& func : list.func()) {
        lines.push_back(below + "func " + func.name());
        add_attrs(lines, below + "  ", func.attr());
      }
      break;
    }
    case tfproto::AttrValue::kFunc:
      lines.push_back(head + "func " + value.func().name());
      add_attrs(lines, below, value.func().attr());
      break;
    case tfproto::AttrValue::kPlaceholder: lines.push_back(head + "placeholder " + value.placeholder()); break;
    // An attribute that is present with no value set still gets its line, which tells it from one
    // that is absent.
    case tfproto::AttrValue::VALUE_NOT_SET: lines.push_back(head + "none"); break;
  }
}

void add_attrs(Lines& lines, const std::string& indent,
               const google::protobuf::Map<std::string, tfproto::AttrValue>& attrs) {
  // The iteration order of a protobuf map is not defined and can change from run to run; the copy
  // into a std::map sorts by name, so equal attributes give equal texts.
  const std::map<std::string, tfproto::AttrValue> sorted(attrs.begin(), attrs.end());
  for (const auto& [name, value] : sorted) add_attr(lines, indent, name, value);
}

// The indent is empty for a node of the graph and two spaces for one in a function, which sets it
// under the function's line. Inputs keep their order, since an operation tells them apart by
// position.
void add_node(Lines& lines, const tfproto::NodeDef& node, const std::string& indent = "") {
  lines.push_back(indent + "node " + node.name());
  lines.push_back(indent + "  op " + node.op());
  for (const std::string& input : node.input()) lines.push_back(indent + "  input " + input);
  if (!node.device().empty()) lines.push_back(indent + "  device " + node.device());
  add_attrs(lines, indent + "  ", node.attr());
}

void add_histogram(Lines& lines, const tfproto::HistogramProto& histo) {
  lines.push_back(fmt::format("    min {} max {} num {} sum {} sum_squares {}", number_text(histo.min()),
                              number_text(histo.max()), number_text(histo.num()), number_text(histo.sum()),
                              number_text(histo.sum_squares())));
  const auto doubles = [](const auto& field) { return texts_of(field, [](double v) { return number_text(v); }); };
  lines.push_back(fmt::format("    bucket_limit {} values", histo.bucket_limit_size()));
  add_values(lines, "      ", doubles(histo.bucket_limit()));
  lines.push_back(fmt::format("    bucket {} values", histo.bucket_size()));
  add_values(lines, "      ", doubles(histo.bucket()));
}

void add_summary_value(Lines& lines, const tfproto::Summary::Value& value) {
  const std::string tag = value.tag();
  switch (value.value_case()) {
    case tfproto::Summary::Value::kSimpleValue:
      lines.push_back("  scalar " + tag + " " + number_text(value.simple_value()));
      break;
    case tfproto::Summary::Value::kHisto:
      lines.push_back("  histogram " + tag);
      add_histogram(lines, value.histo());
      break;
    case tfproto::Summary::Value::kTensor:
      lines.push_back("  tensor " + tag);
      add_tensor(lines, "    ", value.tensor());
      break;
    case tfproto::Summary::Value::kObsoleteOldStyleHistogram:
      lines.push_back("  old_style_histogram " + tag + " " + escaped(value.obsolete_old_style_histogram()));
      break;
    case tfproto::Summary::Value::VALUE_NOT_SET: lines.push_back("  none " + tag); break;
  }
  if (!value.node_name().empty()) lines.push_back("    node_name " + value.node_name());
  if (value.has_metadata()) {
    const tfproto::SummaryMetadata& metadata = value.metadata();
    lines.push_back("    metadata plugin " + escaped(metadata.plugin_data().plugin_name()) + " content " +
                    escaped(metadata.plugin_data().content()) + " display_name " + escaped(metadata.display_name()) +
                    " description " + escaped(metadata.summary_description()));
  }
}

// The text after the leading "[<index>]" of a values line, split at spaces, and the index.
std::optional<std::pair<std::size_t, std::vector<std::string_view>>> values_of(std::string_view line) {
  // Other lines with brackets, such as "DT_FLOAT [3] version_number 0", are turned away because
  // the bracket is not their first character after the indent.
  const std::size_t open = line.find_first_not_of(' ');
  if (open == std::string_view::npos || line[open] != '[') return std::nullopt;
  const std::size_t close = line.find(']', open);
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t first = 0;
  // The whole text between the brackets has to be a number: "[8]" gives 8, while "[]" and "[8x]"
  // are refused.
  const auto [end, error] = std::from_chars(line.data() + open + 1, line.data() + close, first);
  if (error != std::errc() || end != line.data() + close) return std::nullopt;
  // These are views into `line`, so they hold only as long as the caller keeps that text.
  std::vector<std::string_view> values;
  for (std::size_t at = close + 1; at < line.size();) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t stop = std::min(line.find(' ', start), line.size());
    values.push_back(line.substr(start, stop - start));
    at = stop;
  }
  return std::pair{first, values};
}

std::size_t indent_of(const std::string& line) { return std::min(line.find_first_not_of(' '), line.size()); }

}  // namespace

std::vector<std::string> graph_text(const std::string& bytes) {
  tfproto::GraphDef graph;
  if (!graph.ParseFromString(bytes)) throw WorkerError("Not a GraphDef");
  Lines lines;
  for (const tfproto::NodeDef& node : graph.node()) add_node(lines, node);
  lines.push_back(fmt::format("versions producer {} min_consumer {} bad_consumers {}", graph.versions().producer(),
                              graph.versions().min_consumer(), fmt::join(graph.versions().bad_consumers(), ",")));
  lines.push_back(fmt::format("version {}", graph.version()));
  for (const tfproto::FunctionDef& function : graph.library().function()) {
    lines.push_back("function " + function.signature().name());
    for (const tfproto::NodeDef& node : function.node_def()) add_node(lines, node, "  ");
  }
  for (const tfproto::GradientDef& gradient : graph.library().gradient()) {
    lines.push_back("gradient " + gradient.function_name() + " " + gradient.gradient_func());
  }
  return lines;
}

std::vector<std::string> event_file_text(const std::string& path) {
  Lines lines;
  for (const std::string& bytes : tf::records_in(read_file_bytes(path), path)) {
    tfproto::Event event;
    if (!event.ParseFromString(bytes)) throw WorkerError("A record of " + path + " is not an Event");
    // The wall time is left out because it differs from run to run even when the results are the
    // same.
    lines.push_back("event step " + number_text(event.step()));
    switch (event.what_case()) {
      case tfproto::Event::kFileVersion: lines.push_back("  file_version " + event.file_version()); break;
      case tfproto::Event::kGraphDef:
        lines.push_back(fmt::format("  graph_def {} bytes, sha256 {}", event.graph_def().size(),
                                    hex_of(sha256(event.graph_def()))));
        break;
      case tfproto::Event::kMetaGraphDef:
        lines.push_back(fmt::format("  meta_graph_def {} bytes", event.meta_graph_def().size()));
        break;
      case tfproto::Event::kSummary:
        for (const tfproto::Summary::Value& value : event.summary().value()) add_summary_value(lines, value);
        break;
      case tfproto::Event::WHAT_NOT_SET: lines.push_back("  nothing"); break;
    }
  }
  return lines;
}

// Drops comment lines from both texts, then compares them position by position up to the end of
// the longer one. It does not look for a new match after a difference: a line inserted in the run
// is reported at its place, against the recorded line that stood there.
std::optional<std::string> first_difference(const std::vector<std::string>& recorded,
                                            const std::vector<std::string>& now_with_comments) {
  // Comments are skipped; the numbers name lines of the recorded file.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    if (recorded[i].rfind('#', 0) != 0) kept.push_back(i);
  }
  std::vector<std::string> now;
  for (const std::string& line : now_with_comments) {
    if (line.rfind('#', 0) != 0) now.push_back(line);
  }
  std::vector<std::string> context;  // the last line so far of each indentation
  for (std::size_t k = 0; k < kept.size() || k < now.size(); ++k) {
    // A null pointer marks the side that has ended. The loop condition lets at most one of the two
    // be null, so there is a line to take the depth from.
    const std::string* before = k < kept.size() ? &recorded[kept[k]] : nullptr;
    const std::string* after = k < now.size() ? &now[k] : nullptr;
    // The lines that enclose this one: the last ones before it that are less indented.
    const std::size_t depth = indent_of(before ? *before : *after) / 2;
    const std::vector<std::string> enclosing(context.begin(), context.begin() + std::min(context.size(), depth));
    // Adding 1 turns an index into a line number. Once the recording has ended, the line after its
    // last is named: 8 for a recording of seven lines.
    const std::string where =
        fmt::format("at recorded line {}{}", before ? kept[k] + 1 : recorded.size() + 1,
                    enclosing.empty() ? "" : fmt::format(" (in {})", fmt::join(enclosing, " / ")));
    if (!before) return fmt::format("{}: the recording ends, the run goes on with `{}`", where, *after);
    if (!after) return fmt::format("{}: the run ends, the recording goes on with `{}`", where, *before);
    if (*before != *after) {
      const auto recorded_values = values_of(*before);
      const auto new_values = values_of(*after);
      // Single values are compared when both lines start at the same index; the second value of a
      // line "[8] ..." is then named [9]. If one line just has fewer values than the other, the
      // loop finds nothing and the whole lines are reported below.
      if (recorded_values && new_values && recorded_values->first == new_values->first) {
        for (std::size_t j = 0; j < recorded_values->second.size() && j < new_values->second.size(); ++j) {
          if (recorded_values->second[j] != new_values->second[j]) {
            return fmt::format("{}: value [{}] was {}, is now {}", where, recorded_values->first + j,
                               recorded_values->second[j], new_values->second[j]);
          }
        }
      }
      return fmt::format("{}: was `{}`, is now `{}`", where, *before, *after);
    }
    if (values_of(*before)) continue;
    // Cutting back to this depth removes the previous line of the same level and what stood under
    // it, so the new line takes their place. The limit of 60 characters keeps messages short when
    // an attribute is not.
    context.resize(std::min(context.size(), depth));
    context.push_back(before->substr(indent_of(*before), 60));
  }
  return std::nullopt;
}

}  // namespace mlworker::testing
