// A session of TensorFlow's C interface over one graph, owned. Included only inside
// src/tf/; runs go through run_within_limit (tf/session_run.h).
//
// The session keeps its graph alive, and operations added to the graph after the session
// was made are there for its next runs. Several threads may run one session at once.
// Closing or deleting a session waits for its runs; one whose run was left running past
// its limit is kept for ever (keep_for_ever()) and never closed nor deleted.
#pragma once

#include <atomic>
#include <string>

#include "tensorflow/c/c_api.h"
#include "tf/library_graph.h"
#include "tf/session_config.h"

namespace mlworker::tf {

class Session {
 public:
  // A WorkerError "<failure>: <the library's message>" when the library makes none.
  Session(const Graph& graph, const SessionConfig& config, const std::string& failure);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  TF_Session* get() const { return session_; }

  // From any thread, once a run of the session is left running.
  void keep_for_ever() { kept_ = true; }

 private:
  TF_Session* session_;
  std::atomic<bool> kept_{false};
};

}  // namespace mlworker::tf
