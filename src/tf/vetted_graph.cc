#include "tf/vetted_graph.h"

#include "tf/graph_vetting.h"

namespace mlworker::tf {

VettedGraph read_vetted_graph(const std::string& bytes, const std::string& path) {
  return VettedGraph{std::make_shared<const GraphMessage>(parse_vetted_graph(bytes, path))};
}

}  // namespace mlworker::tf
