#include "launcher/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "common/failure.h"
#include "launcher/library_loading.h"

namespace mlworker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the launcher with stand-in jobs, capturing the console and every pause asked for.
struct LauncherRun {
  std::vector<std::string> job_argv;
  std::string job_name;  // which entry ran
  std::vector<int> pauses;
  std::ostringstream out;
  std::ostringstream err;

  int run(
      std::vector<std::string> argv, const std::function<int()>& body = [] { return 0; }) {
    const auto entry = [&, body](const std::string& name) {
      return [this, body, name](const std::vector<std::string>& args) {
        job_name = name;
        job_argv = args;
        return run_catching(body);
      };
    };
    return run_launcher(std::move(argv), Jobs{entry("retrain"), entry("label_image")}, out, err,
                        [this](int seconds) { pauses.push_back(seconds); });
  }
};

TEST(Launcher, VersionPrintsExactlyOnePointZeroAndNeedsNoRequest) {
  LauncherRun launcher;
  EXPECT_EQ(launcher.run({"mlworker", "version"}), 0);
  EXPECT_EQ(launcher.out.str(), "1.0\n");
  EXPECT_EQ(launcher.err.str(), "");
  EXPECT_THAT(launcher.pauses, IsEmpty());
  EXPECT_EQ(launcher.job_name, "");
}

TEST(Launcher, JobSeesItsArgumentsWithTheCommandWordRemoved) {
  for (const std::string command : {"retrain", "label_image"}) {
    LauncherRun launcher;
    EXPECT_EQ(launcher.run({"/opt/mlworker", command, "/tmp/request.json", "--extra", ""}), 0);
    EXPECT_EQ(launcher.job_name, command);
    EXPECT_THAT(launcher.job_argv, ElementsAre("/opt/mlworker", "/tmp/request.json", "--extra", ""));
    EXPECT_THAT(launcher.pauses, IsEmpty());
    EXPECT_EQ(launcher.out.str() + launcher.err.str(), "");
  }
}

TEST(Launcher, CommandWordsAreCaseSensitive) {
  for (const std::string command : {"Retrain", "VERSION", "label-image", ""}) {
    LauncherRun launcher;
    EXPECT_EQ(launcher.run({"mlworker", command, "/tmp/request.json"}), 0) << command;
    EXPECT_THAT(launcher.err.str(), HasSubstr("Unknown module " + command)) << command;
    EXPECT_THAT(launcher.pauses, ElementsAre(60)) << command;
    EXPECT_EQ(launcher.job_name, "") << command;
    EXPECT_EQ(launcher.out.str(), "") << command;
  }
}

TEST(Launcher, OrdinaryFailureIsReportedWithTypeTextAndPlaceThenPausesAndExitsZero) {
  LauncherRun launcher;
  const int status = launcher.run({"mlworker", "label_image", "/tmp/request.json"},
                                  []() -> int { throw WorkerError("the model has no labels"); });
  EXPECT_EQ(status, 0);
  EXPECT_THAT(launcher.pauses, ElementsAre(60));
  const std::string report = launcher.err.str();
  EXPECT_THAT(report, HasSubstr("mlworker::WorkerError"));
  EXPECT_THAT(report, HasSubstr("the model has no labels"));
  EXPECT_THAT(report, HasSubstr("launcher/launcher_test.cc:"));  // where it was raised
}

TEST(Launcher, ForeignStandardExceptionIsAnOrdinaryFailureToo) {
  LauncherRun launcher;
  const int status = launcher.run({"mlworker", "retrain", "/tmp/request.json"},
                                  []() -> int { throw std::out_of_range("vector index 7"); });
  EXPECT_EQ(status, 0);
  EXPECT_THAT(launcher.pauses, ElementsAre(60));
  EXPECT_THAT(launcher.err.str(), HasSubstr("std::out_of_range"));
  EXPECT_THAT(launcher.err.str(), HasSubstr("vector index 7"));
}

TEST(Launcher, CancellationIsReportedWithoutPauseAndExitsNonZero) {
  for (const std::string command : {"retrain", "label_image"}) {
    LauncherRun launcher;
    const int status =
        launcher.run({"mlworker", command, "/tmp/request.json"}, []() -> int { throw JobCanceledException(); });
    EXPECT_NE(status, 0);
    EXPECT_EQ(status, kCanceledStatus);
    EXPECT_THAT(launcher.pauses, IsEmpty());
    EXPECT_THAT(launcher.err.str(), HasSubstr("JobCanceledException"));
  }
}

TEST(Launcher, RetrainRefusalStatusPassesThroughUnchanged) {
  LauncherRun launcher;
  EXPECT_EQ(launcher.run({"mlworker", "retrain", "/tmp/request.json"}, [] { return -1; }), -1);
  EXPECT_THAT(launcher.pauses, IsEmpty());
  EXPECT_EQ(launcher.err.str(), "");  // the job logs its own reasons
}

TEST(Launcher, MissingCommandWordFailsWithoutPause) {
  LauncherRun launcher;
  const int status = launcher.run({"mlworker"});
  EXPECT_NE(status, 0);
  EXPECT_NE(status, kCanceledStatus);
  EXPECT_THAT(launcher.pauses, IsEmpty());
  EXPECT_THAT(launcher.err.str(), HasSubstr("no command word"));
  EXPECT_EQ(launcher.job_name, "");
}

// What TensorFlow writes while its library loads: only its informational start-up lines
// are held back.
TEST(JobLibrary, LoadingKeepsEverythingButTheLibrarysInformationalStartUpLines) {
  const std::string captured =
      "WARNING: All log messages before absl::InitializeLog() is called are written to STDERR\n"
      "I0000 00:00:1765857122.123456   4242 port.cc:153] oneDNN custom operations are on.\n"
      "W0000 00:00:1765857122.123999   4242 cpu_feature_guard.cc:42] a warning stays\n"
      "E1216 04:12:02.000001   4242 loader.cc:7] an error stays\n"
      "Info line of someone else\n"
      "I12 not an absl prefix\n"
      "I0000 00:00:1797398654.307601   4242 cpu_feature_guard.cc:227] This TensorFlow binary is optimized.\n"
      "To enable the following instructions: AVX2 AVX512F FMA, in other operations, rebuild TensorFlow.\n"
      "W1216 04:12:02.000002   4242 y.cc:2] a warning over\n"
      "two lines stays whole\n"
      "I1216 04:12:02.000002   4242 x.cc:1] last info line, no line end";
  EXPECT_EQ(without_start_up_lines(captured),
            "W0000 00:00:1765857122.123999   4242 cpu_feature_guard.cc:42] a warning stays\n"
            "E1216 04:12:02.000001   4242 loader.cc:7] an error stays\n"
            "Info line of someone else\n"
            "I12 not an absl prefix\n"
            "W1216 04:12:02.000002   4242 y.cc:2] a warning over\n"
            "two lines stays whole\n");
  EXPECT_EQ(without_start_up_lines(""), "");
}

}  // namespace
}  // namespace mlworker
