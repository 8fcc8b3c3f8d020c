#include "tf/vetted_graph.h"

#include "common/failure.h"
#include "tf/graph_vetting.h"

namespace mlworker::tf {

VettedGraph read_vetted_graph(const std::string& bytes, const std::string& path) {
  VettedGraph graph{std::make_shared<const GraphMessage>(parse_vetted_graph(bytes, path)), {}};
  // Bytes our messages read may still break a type the library's declare for a field
  // ours leave unknown.
  if (!graph.library_def.ParseFromString(bytes)) throw WorkerError("Cannot parse the graph in " + path);
  return graph;
}

}  // namespace mlworker::tf
