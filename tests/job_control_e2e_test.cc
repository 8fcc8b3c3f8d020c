// Job control as the host meets it from the built binary: the reports it receives and
// the exit status when it cancels a job. The report and bracket rules themselves are
// covered in-process (src/host/job_control_test.cc); failures that end in the
// launcher's 60-second pause are left to those tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json_text.h"
#include "launcher/launcher.h"
#include "support/host_stub.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;
using testing::HostStub;
using testing::run_process;
using testing::TempDir;

std::string write_request(const fs::path& dir, const Json& request) {
  const fs::path path = dir / "request.json";
  std::ofstream(path) << to_json_text(request);
  return path.string();
}

TEST(JobControlProcess, RetrainCancelledAtItsFirstCheckSendsOnlyCompletionAndExitsNonZero) {
  HostStub host;
  host.set_canceled(true);
  TempDir dir;
  Json request = Json::object();
  request["job_control"] = host.job_control();
  request["baseUrl"] = host.base_url();
  request["work_dir"] = (dir.path() / "work").string();
  request["user_data_dir"] = (dir.path() / "data").string();
  request["model_dir"] = "cancelled";
  request["bin_dir"] = dir.path().string();
  request["model_name"] = "cancelled";
  request["sets"] = Json::parse(R"({"cats": [1, 2], "dogs": [3, 4]})");

  const auto result = run_process({MLWORKER_BINARY, "retrain", write_request(dir.path(), request)});

  EXPECT_EQ(result.exit_status, kCanceledStatus) << result.err;
  EXPECT_LT(result.seconds, 30) << "a cancelled job must not pause";
  EXPECT_GE(host.read_count(), 1);
  EXPECT_TRUE(host.image_requests().empty());
  const auto reports = host.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].field("value"),
            R"({"progress": 0.0, "message": "Starting...", "completed": false, "error": false})");
  EXPECT_EQ(reports[1].field("value"),
            R"({"progress": 100, "message": "Starting...", "completed": true, "error": false})");
  EXPECT_EQ(reports[1].field("auth_token"), "stub-token");
}

}  // namespace
}  // namespace mlworker
