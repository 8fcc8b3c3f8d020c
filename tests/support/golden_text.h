// The text form of a run's results that a golden file holds, and the comparison of two
// such texts, for tests that compare a run with one recorded before.
//
// One item a line, so that a reviewer can diff two recordings and a comparison can name
// the first difference. Numbers are written so that they read back to the same bits:
// floats and doubles in their shortest round-trip form (std::to_chars), integers in
// decimal. Blocks of values go eight to a line, each line starting with the index of
// its first value ("[16] ..."); a block of more than kValuesWrittenOut values is written
// as its count and the SHA-256 of its text instead.
//
// A frozen graph: every node in order with its op, inputs, device and attributes (sorted
// by name), a tensor attribute with its type, shape, the field its values are in and the
// values; then the graph's versions and functions. An event file: every event in order
// with its step and what it holds (file version, graph, summary values: scalars,
// histograms with every statistic and bucket, tensors), never the wall time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace mlworker::testing {

inline constexpr std::size_t kValuesWrittenOut = 4096;

// The lines of the serialized GraphDef `bytes`; a WorkerError when it does not parse.
std::vector<std::string> graph_text(const std::string& bytes);

// The lines of the event file at `path`; a WorkerError when a record is not an Event.
std::vector<std::string> event_file_text(const std::string& path);

// Where `now` first differs from `recorded`, named by its line number, the node or event
// and the item it belongs to, and, within a block of values, the index of the first
// differing value; nothing when they are the same. Lines starting with '#' are
// comments, skipped in both.
std::optional<std::string> first_difference(const std::vector<std::string>& recorded,
                                            const std::vector<std::string>& now);

}  // namespace mlworker::testing
