// Runs that never return, as a hostile or broken graph makes them: the caller fails at
// the limit, the session is never deleted under the run, and other runs go on beside it.
#include "tf/session_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <optional>
#include <thread>

#include "common/task_runner.h"
#include "platform/process.h"
#include "support/failure_text.h"
#include "support/retrain_test_support.h"
#include "tf/library_graph.h"
#include "tf/library_session.h"
#include "tf/library_tensor.h"
#include "tf/model_graph.h"
#include "tf/stand_ins/hostile_graphs.h"
#include "tf/training_graph.h"

namespace mlworker::tf {
namespace {

using mlworker::testing::failure_of;
using mlworker::testing::TempDir;
using namespace mlworker::tf::testing;

constexpr std::chrono::seconds kLimit(2);
constexpr char kPastTheLimit[] = "The run of the model took longer than the limit of 2 s";

using Hook = std::string (*)(const std::string& graph, const std::string& trigger);

// A classifier ("Mul:0" in, "final_result:0" and "mean_colour:0" out) whose final
// result waits on `hang`.
std::string hanging_classifier(Hook hang) {
  TestClassifierSpec classifier;
  classifier.height = classifier.width = 4;
  classifier.outputs.resize(2);
  return hang(make_test_classifier_graph(classifier), "final_result");
}

// A session of its own over `graph`, with its graph: the graphs go to the session
// directly, past the vetting that refuses loops.
struct TestSession {
  explicit TestSession(const std::string& graph_def) {
    graph.import(graph_def, "", "Cannot import the graph", "unreadable");
    session = std::make_unique<Session>(graph, SessionConfig{}, "the test graph");
  }
  std::vector<Feed> black_image() const {
    std::vector<Feed> image;
    image.push_back({graph.output("Mul"), Tensor::of_floats({1, 4, 4, 3}, std::vector<float>(48))});
    return image;
  }
  std::string run_past_limit(RunScheduling scheduling) {
    return failure_of([&] {
      std::vector<Tensor> outputs;
      const LibraryStatus status = run_within_limit(*session, black_image(), {graph.output("final_result")}, {},
                                                    &outputs, kLimit, "the model", scheduling);
      ADD_FAILURE() << "the run returned: " << status.message();
    });
  }
  bool runs_mean_colour() {
    std::vector<Tensor> outputs;
    return run_within_limit(*session, black_image(), {graph.output("mean_colour")}, {}, &outputs,
                            std::chrono::minutes(1), "the model")
        .ok();
  }

  Graph graph;
  std::unique_ptr<Session> session;
};

// Expects `action` to return within a minute. One that does not still runs on its
// thread, in the objects of the test that waits for it, so the program cannot go on
// beside it: the test fails and the program ends there, with exit_now, as after a run
// left running. The thread is joined, never detached: a thread detached after it has
// ended can hand its bookkeeping to the next thread started while it is still leaving,
// in the POSIX threads of mingw-w64, and that thread then never runs, or runs another's
// work.
void expect_returns(const std::function<void()>& action, const char* what) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread acting([&action, &done] {
    action();
    done.set_value();
  });
  if (returned.wait_for(std::chrono::minutes(1)) == std::future_status::ready) {
    acting.join();
    return;
  }
  ADD_FAILURE() << "Did not return within a minute: " << what << "; the test program ends here";
  std::fflush(nullptr);
  platform::exit_now(1);
}

// A run the library ends at the limit (a queue nothing fills) and runs it cannot end,
// which deleting their session would wait for for ever: each fails with the same text at
// the limit, and the session stays usable and goes without waiting.
TEST(RunLeftRunning, FailsAtTheLimitAndKeepsTheSessionUsable) {
  struct Case {
    const char* name;
    Hook hang;
    RunScheduling scheduling;
    std::optional<std::size_t> left_running;  // none where the library's end and ours meet
  };
  for (const Case& c :
       {Case{"a queue nothing fills", with_unfilled_queue, RunScheduling::inter_op_pool, std::nullopt},
        Case{"a v1 loop whose condition is always true", with_endless_loop, RunScheduling::calling_thread, 1},
        Case{"an operation that never returns", with_never_returning_operation, RunScheduling::inter_op_pool, 1}}) {
    SCOPED_TRACE(c.name);
    TestSession test(hanging_classifier(c.hang));
    const std::size_t before = process_task_runner().left_running();
    const auto start = std::chrono::steady_clock::now();
    std::string failure;
    expect_returns([&] { failure = test.run_past_limit(c.scheduling); }, "the caller waits for the run");
    EXPECT_EQ(failure, kPastTheLimit);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
    if (c.left_running) {
      EXPECT_EQ(process_task_runner().left_running(), before + *c.left_running);
    }
    EXPECT_TRUE(test.runs_mean_colour()) << "the session was closed";
    expect_returns([&] { test.session.reset(); }, "letting the session go waits for its run");
  }
}

// Runs from several threads at once on one session: those that hang each fail at their
// own limit, and the others, started while they hang, return with their values.
TEST(RunLeftRunning, RunsOfSeveralThreadsAreInFlightAtOnce) {
  TestSession test(hanging_classifier(with_never_returning_operation));
  const std::size_t before = process_task_runner().left_running();
  constexpr int kHanging = 3;
  constexpr int kReturning = 3;
  std::vector<std::string> failures(kHanging);
  std::vector<char> returned(kReturning * 10, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < kHanging; ++i) {
    const RunScheduling scheduling = i % 2 == 0 ? RunScheduling::calling_thread : RunScheduling::inter_op_pool;
    callers.emplace_back([&, i, scheduling] { failures[i] = test.run_past_limit(scheduling); });
  }
  for (int i = 0; i < kReturning; ++i) {
    callers.emplace_back([&, i] {
      for (int run = 0; run < 10; ++run) returned[i * 10 + run] = test.runs_mean_colour() ? 1 : 0;
    });
  }
  expect_returns(
      [&] {
        for (std::thread& caller : callers) caller.join();
      },
      "the callers wait for their runs");
  for (const std::string& failure : failures) EXPECT_EQ(failure, kPastTheLimit);
  for (const char ok : returned) EXPECT_TRUE(ok);
  EXPECT_EQ(process_task_runner().left_running(), before + kHanging);
  expect_returns([&] { test.session.reset(); }, "letting the session go waits for its runs");
}

// The sessions of a labelling job and of a retrain: the run fails with the text a host
// receives, and the owner goes without waiting for the run.
TEST(RunLeftRunning, TheJobsSessionsFailAtTheLimitAndGoWithoutWaiting) {
  TempDir dir;
  const std::string model_path = dir / "model_graph.pb";
  write_file_atomically(model_path, hanging_classifier(with_never_returning_operation));
  auto model = std::make_unique<FrozenModel>(FrozenModel::load(model_path));
  model->set_run_limit(kLimit);
  std::string failure;
  expect_returns(
      [&] {
        failure = failure_of([&] {
          model->run({{1, 4, 4, 3}, std::vector<float>(48)}, "import/Mul", 0, "import/final_result");
        });
      },
      "the labelling run waits");
  EXPECT_EQ(failure, "The run of the model " + model_path + " took longer than the limit of 2 s");
  expect_returns([&] { model.reset(); }, "letting the model go waits for its run");

  BaseNetworkFile flat = write_flat_image_network(dir, 4, 4, 3);
  write_file_atomically(flat.path, with_never_returning_operation(read_file_bytes(flat.path), "flat"));
  std::unique_ptr<RetrainSession> training =
      open_session(flat, retrain_preparation(4, 4, 3, 0, 1), layer_of(2, flat.bottleneck_size));
  training->set_run_limit(kLimit);
  expect_returns([&] { failure = failure_of([&] { training->bottleneck_of_jpeg(uniform_jpeg(4, 4, 1, 1, 1)); }); },
                 "the base network's run waits");
  EXPECT_EQ(failure, "The run of the base network took longer than the limit of 2 s");
  expect_returns([&] { training.reset(); }, "letting the retrain session go waits for its run");
}

}  // namespace
}  // namespace mlworker::tf
