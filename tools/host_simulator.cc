// A stand-in for the host application, for the demo and for running jobs by hand.
//
// Serves every "<id>.jpg" of a folder as the image of identifier <id>, optionally a
// folder of base-network archives at their server paths, and prints each job-control
// report it receives (the report's value only; form fields such as auth_token are never
// shown). It writes its base URL to --url-file once it listens, and runs until killed.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/files.h"
#include "common/json_text.h"
#include "support/host_stub.h"
#include "tool_flags.h"

namespace fs = std::filesystem;
using mlworker::testing::HostStub;

namespace {

volatile std::sig_atomic_t stop_requested = 0;

int run(int argc, char** argv) {
  mlworker::tools::ToolFlags flags(argc, argv,
                                   "usage: host_simulator --images DIR [--models DIR] [--url-file FILE] [--cancel]\n"
                                   "  --images    serves DIR/<id>.jpg as the image <id>\n"
                                   "  --models    serves DIR/<path> at /<path> (base-network archives)\n"
                                   "  --url-file  where to write the base URL once listening\n"
                                   "  --cancel    answers every cancellation query with cancel: true\n",
                                   {"cancel"});
  const std::string images_dir = flags.required("images");
  const std::string models_dir = flags.text("models", "");
  const std::string url_file = flags.text("url-file", "");
  const bool cancel = flags.is_set("cancel");
  flags.reject_unknown();

  HostStub host;
  size_t image_count = 0;
  for (const auto& entry : fs::directory_iterator(images_dir)) {
    if (entry.path().extension() != ".jpg") continue;
    host.add_image(entry.path().stem().string(), mlworker::read_file_bytes(entry.path().string()));
    ++image_count;
  }
  if (!models_dir.empty()) {
    for (const auto& entry : fs::recursive_directory_iterator(models_dir)) {
      if (!entry.is_regular_file()) continue;
      host.serve("/" + fs::relative(entry.path(), models_dir).generic_string(),
                 mlworker::read_file_bytes(entry.path().string()));
    }
  }
  host.set_canceled(cancel);

  const mlworker::Json job_control = host.job_control();
  std::cerr << "host_simulator: serving " << image_count << " images at " << host.base_url() << std::endl;
  if (!url_file.empty()) {
    mlworker::Json description = mlworker::Json::object();
    description["baseUrl"] = host.base_url();
    description["job_control"] = job_control;
    mlworker::write_file_atomically(url_file, mlworker::to_json_text(description));
  }

  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  std::signal(SIGINT, [](int) { stop_requested = 1; });
  size_t printed = 0;
  // Only what came since the last look: a long session holds thousands of reports.
  const auto print_new_reports = [&host, &printed] {
    for (const auto& report : host.reports_from(printed)) {
      std::cout << "host: report " << mlworker::to_json_text(report.value) << std::endl;
      ++printed;
    }
  };
  while (!stop_requested) {
    print_new_reports();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A script that stops the simulator once its jobs have ended finds every report printed.
  print_new_reports();
  return 0;
}

}  // namespace

extern "C" int mlworker_tool_host_simulator(int argc, char** argv) {
  return mlworker::tools::run_tool("host_simulator", run, argc, argv);
}
