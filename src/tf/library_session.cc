/*
 * Makes a library session from a graph and serialized settings, and closes and deletes it at the
 * end unless it was marked as kept.
 */
#include "tf/library_session.h"

#include "tf/library_status.h"

namespace mlworker::tf {

Session::Session(const Graph& graph, const SessionConfig& config, const std::string& failure) : session_(nullptr) {
  TF_SessionOptions* options = TF_NewSessionOptions();
  const std::string bytes = config_bytes(config);
  const LibraryStatus status;
  TF_SetConfig(options, bytes.data(), bytes.size(), status.get());
  // After a refused configuration no session is tried, so the status still holds that error.
  if (status.ok()) session_ = TF_NewSession(graph.get(), options, status.get());
  TF_DeleteSessionOptions(options);
  // Checked last because it throws: the options are already freed by then.
  status.check(failure);
}

Session::~Session() {
  if (kept_) return;
  const LibraryStatus ignored;
  TF_CloseSession(session_, ignored.get());
  TF_DeleteSession(session_, ignored.get());
}

}  // namespace mlworker::tf
