// Runs that never return, as a hostile or broken graph makes them: the caller fails at
// the limit, the session is never deleted under the run, and other runs go on beside it.
// The graphs go to the session directly, past the vetting that refuses loops. Both
// sessions are checked: the library's C++ one and the one of its C interface.
#include "tf/session_run.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "common/task_runner.h"
#include "support/failure_text.h"
#include "support/retrain_test_support.h"
#include "tf/library_graph.h"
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

tensorflow::Tensor black_image() {
  tensorflow::Tensor image(tensorflow::DT_FLOAT, tensorflow::TensorShape({1, 4, 4, 3}));
  image.flat<float>().setZero();
  return image;
}

OwnedSession session_over(const std::string& graph) {
  OwnedSession session = new_session(tensorflow::SessionOptions(), "the test graph");
  check_status(session->Create(parse_graph(graph)), "create");
  return session;
}

// Whether `action` returns within a minute. One that does not is left on its thread:
// the test fails instead of hanging.
bool returns(std::function<void()> action) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([action = std::move(action), done] {
    action();
    done->set_value();
  }).detach();
  return returned.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

std::string run_past_limit(tensorflow::Session& session, RunScheduling scheduling) {
  std::vector<tensorflow::Tensor> outputs;
  return failure_of([&] {
    const absl::Status status = run_within_limit(session, {{"Mul:0", black_image()}}, {"final_result:0"}, {}, &outputs,
                                                 kLimit, "the model", scheduling);
    ADD_FAILURE() << "the run returned: " << status;
  });
}

absl::Status run_mean_colour(tensorflow::Session& session) {
  std::vector<tensorflow::Tensor> outputs;
  return run_within_limit(session, {{"Mul:0", black_image()}}, {"mean_colour:0"}, {}, &outputs, std::chrono::minutes(1),
                          "the model");
}

// The library's own time-out ends neither of these runs; deleting their session would
// wait for them for ever.
TEST(RunLeftRunning, FailsAtTheLimitAndKeepsTheSessionUsable) {
  struct Case {
    const char* name;
    Hook hang;
    RunScheduling scheduling;
  };
  for (const Case& c :
       {Case{"a v1 loop whose condition is always true", with_endless_loop, RunScheduling::calling_thread},
        Case{"an operation that never returns", with_never_returning_operation, RunScheduling::inter_op_pool}}) {
    SCOPED_TRACE(c.name);
    OwnedSession session = session_over(hanging_classifier(c.hang));
    const std::size_t before = process_task_runner().left_running();
    const auto start = std::chrono::steady_clock::now();
    std::string failure;
    ASSERT_TRUE(returns([&] { failure = run_past_limit(*session, c.scheduling); })) << "the caller waits for the run";
    EXPECT_EQ(failure, kPastTheLimit);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
    EXPECT_EQ(process_task_runner().left_running(), before + 1);

    EXPECT_EQ(run_mean_colour(*session), absl::OkStatus()) << "the session was closed";
    EXPECT_TRUE(returns([&] { session.reset(); })) << "letting the session go waits for its run";
  }
}

// Runs from several threads at once on one session: those that hang each fail at their
// own limit, and the others, started while they hang, return with their values.
TEST(RunLeftRunning, RunsOfSeveralThreadsAreInFlightAtOnce) {
  OwnedSession session = session_over(hanging_classifier(with_never_returning_operation));
  const std::size_t before = process_task_runner().left_running();
  constexpr int kHanging = 3;
  constexpr int kReturning = 3;
  std::vector<std::string> failures(kHanging);
  std::vector<absl::Status> statuses(kReturning * 10);
  std::vector<std::thread> callers;
  for (int i = 0; i < kHanging; ++i) {
    const RunScheduling scheduling = i % 2 == 0 ? RunScheduling::calling_thread : RunScheduling::inter_op_pool;
    callers.emplace_back([&, i, scheduling] { failures[i] = run_past_limit(*session, scheduling); });
  }
  for (int i = 0; i < kReturning; ++i) {
    callers.emplace_back([&, i] {
      for (int run = 0; run < 10; ++run) statuses[i * 10 + run] = run_mean_colour(*session);
    });
  }
  ASSERT_TRUE(returns([&] {
    for (std::thread& caller : callers) caller.join();
  }));
  for (const std::string& failure : failures) EXPECT_EQ(failure, kPastTheLimit);
  for (const absl::Status& status : statuses) EXPECT_EQ(status, absl::OkStatus());
  EXPECT_EQ(process_task_runner().left_running(), before + kHanging);
  EXPECT_TRUE(returns([&] { session.reset(); }));
}

// A run the library ends at the limit (a queue nothing fills) and runs it cannot end:
// each fails with the same text, and the session stays usable and goes without waiting.
TEST(RunLeftRunning, ThroughTheCInterfaceFailsAtTheLimitAndKeepsTheSessionUsable) {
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
    Graph graph;
    graph.import(hanging_classifier(c.hang), "", "Cannot import the graph", "unreadable");
    auto session = std::make_unique<Session>(graph, SessionConfig{}, "the test graph");
    const auto feeds = [&] {
      std::vector<Feed> image;
      image.push_back({graph.output("Mul"), Tensor::of_floats({1, 4, 4, 3}, std::vector<float>(48))});
      return image;
    };
    const std::size_t before = process_task_runner().left_running();
    std::string failure;
    ASSERT_TRUE(returns([&] {
      failure = failure_of([&] {
        std::vector<Tensor> outputs;
        run_within_limit(*session, feeds(), {graph.output("final_result")}, {}, &outputs, kLimit, "the model",
                         c.scheduling);
      });
    }));
    EXPECT_EQ(failure, kPastTheLimit);
    if (c.left_running) {
      EXPECT_EQ(process_task_runner().left_running(), before + *c.left_running);
    }
    std::vector<Tensor> outputs;
    EXPECT_TRUE(run_within_limit(*session, feeds(), {graph.output("mean_colour")}, {}, &outputs,
                                 std::chrono::minutes(1), "the model")
                    .ok())
        << "the session was closed";
    EXPECT_TRUE(returns([&] { session.reset(); })) << "letting the session go waits for its run";
  }
}

// The sessions of a labelling job and of a retrain: the run fails with the text a host
// receives, and the owner goes without waiting for the run.
TEST(RunLeftRunning, TheJobsSessionsFailAtTheLimitAndGoWithoutWaiting) {
  TempDir dir;
  const std::string model_path = dir / "model_graph.pb";
  write_file_atomically(model_path, hanging_classifier(with_never_returning_operation));
  auto model = std::make_unique<FrozenModel>(FrozenModel::load(model_path, "import"));
  model->set_run_limit(kLimit);
  std::string failure;
  ASSERT_TRUE(returns([&] {
    failure = failure_of([&] {
      model->run({{1, 4, 4, 3}, std::vector<float>(48)}, "import/Mul", 0, "import/final_result");
    });
  }));
  EXPECT_EQ(failure, "The run of the model " + model_path + " took longer than the limit of 2 s");
  EXPECT_TRUE(returns([&] { model.reset(); }));

  BaseNetworkFile flat = write_flat_image_network(dir, 4, 4, 3);
  write_file_atomically(flat.path, with_never_returning_operation(read_file_bytes(flat.path), "flat"));
  std::unique_ptr<RetrainSession> training = open_session(flat, {4, 4, 3, 0, 1}, layer_of(2, flat.bottleneck_size));
  training->set_run_limit(kLimit);
  ASSERT_TRUE(
      returns([&] { failure = failure_of([&] { training->bottleneck_of_jpeg(uniform_jpeg(4, 4, 1, 1, 1)); }); }));
  EXPECT_EQ(failure, "The run of the base network took longer than the limit of 2 s");
  EXPECT_TRUE(returns([&] { training.reset(); }));
}

}  // namespace
}  // namespace mlworker::tf
