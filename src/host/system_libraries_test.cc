// The worker's HTTP and SHA digests run on the system's libcurl and libcrypto, which get the
// operating system's security updates, even with TensorFlow's libraries loaded, which
// carry private copies of both and export their symbols. Checked here, in a process
// that links the jobs and TensorFlow as a job's process does, on the addresses that
// the worker's own code calls.
#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/sha1.h"
#include "host/http_client.h"

namespace mlworker {
namespace {

using ::testing::ContainsRegex;
using ::testing::MatchesRegex;

// The file of the loaded object that holds `address`, with every link resolved.
std::string object_file_of(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "<no object>";
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(info.dli_fname, nullptr), &std::free);
  return real ? real.get() : info.dli_fname;
}

TEST(SystemLibraries, TheWorkersHttpAndSha1BindToTheSystemsLibrariesNotTensorFlowsCopies) {
  struct Library {
    std::vector<std::pair<std::string, const void*>> functions;
    std::string system_file;  // a pattern for the real path
  };
  const Library libraries[] = {
      {bound_curl_functions(), "/(usr/)?lib(64)?/([^/]+/)?libcurl\\.so\\.4(\\.[0-9.]+)?"},
      {bound_crypto_functions(), "/(usr/)?lib(64)?/([^/]+/)?libcrypto\\.so\\.3"},
  };
  for (const Library& library : libraries) {
    for (const auto& [name, address] : library.functions) {
      SCOPED_TRACE(name);
      // Without TensorFlow's copy in the process, this would prove nothing.
      const void* copy = ::dlvsym(RTLD_DEFAULT, name.c_str(), "tensorflow");
      ASSERT_NE(copy, nullptr) << "no copy of " << name << " from TensorFlow's libraries is loaded";
      EXPECT_THAT(object_file_of(copy), ContainsRegex("libtensorflow"));
      EXPECT_NE(address, copy);
      EXPECT_THAT(object_file_of(address), MatchesRegex(library.system_file));
    }
  }
}

}  // namespace
}  // namespace mlworker
