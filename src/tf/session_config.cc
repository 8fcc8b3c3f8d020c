#include "tf/session_config.h"

#include <algorithm>
#include <cstdint>

#include "tf/proto/config.pb.h"

namespace mlworker::tf {

std::string config_bytes(const SessionConfig& config) {
  tfproto::ConfigProto proto;
  proto.set_intra_op_parallelism_threads(config.intra_op_threads);
  proto.set_inter_op_parallelism_threads(config.inter_op_threads);
  if (config.prune_each_run) proto.mutable_graph_options()->set_place_pruned_graph(true);
  if (config.run_as_built) proto.mutable_graph_options()->mutable_rewrite_options()->set_disable_meta_optimizer(true);
  return proto.SerializeAsString();
}

std::string run_options_bytes(std::chrono::milliseconds limit, RunScheduling scheduling) {
  tfproto::RunOptions proto;
  proto.set_timeout_in_ms(std::max<std::int64_t>(limit.count(), 1));
  // A negative pool is the library's way of saying the calling thread: the thread the
  // run stands on.
  if (scheduling == RunScheduling::calling_thread) proto.set_inter_op_thread_pool(-1);
  return proto.SerializeAsString();
}

}  // namespace mlworker::tf
