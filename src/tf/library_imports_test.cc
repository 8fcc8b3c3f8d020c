// What our libraries take from TensorFlow's, read from their dynamic symbol tables as the
// loader reads them.
//
// Our protobuf is linked into the message libraries and hidden there: they neither
// import nor export a google::protobuf symbol, so none of their protobuf calls can bind
// to the copy TensorFlow's libraries export, whatever the order of loading.
//
// The C++ symbols our libraries import from TensorFlow's are listed in
// tensorflow_imports.txt, a line "<library> <symbol>" each: none, as the worker reaches
// TensorFlow through its C interface alone. A change to what the worker imports shows
// here, in either direction, and goes into the list with it.
#include <cxxabi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "common/files.h"

namespace mlworker {
namespace {

// The dynamic symbols of `file` (mangled), defined ones or undefined ones.
std::set<std::string> dynamic_symbols(const std::string& file, bool defined) {
  const std::string command =
      std::string("nm -D --format=posix ") + (defined ? "--defined-only " : "--undefined-only ") + "'" + file + "'";
  const std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::set<std::string> symbols;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string name = line;
    name = name.substr(0, name.find(' '));
    name = name.substr(0, name.find('@'));  // the version tag
    symbols.insert(name);
  }
  return symbols;
}

std::string demangled(const std::string& name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                         &std::free);
  return status == 0 && text ? text.get() : name;
}

const char* const kTensorFlowLibraries[] = {MLWORKER_TENSORFLOW_CC, MLWORKER_TENSORFLOW_FRAMEWORK};
struct Library {
  const char* file;
  bool works_on_messages;
};
const Library kOurLibraries[] = {
    {MLWORKER_BASE_LIBRARY, false},
    {MLWORKER_JOBS_LIBRARY, false},
    {MLWORKER_MESSAGES_LIBRARY, true},
    {MLWORKER_STAND_INS_LIBRARY, false},
    {MLWORKER_MESSAGE_STAND_INS_LIBRARY, true},
};

bool is_protobuf(const std::string& name) { return demangled(name).find("google::protobuf") != std::string::npos; }

TEST(LibraryImports, OurProtobufIsOurOwnAndHiddenInTheLibrariesThatUseIt) {
  // Without TensorFlow exporting a copy, this would prove nothing.
  std::size_t tensorflow_exports = 0;
  for (const char* file : kTensorFlowLibraries) {
    for (const std::string& name : dynamic_symbols(file, true)) tensorflow_exports += is_protobuf(name);
  }
  ASSERT_GT(tensorflow_exports, 1000u) << "TensorFlow's libraries export no google::protobuf";
  for (const Library& library : kOurLibraries) {
    if (!library.works_on_messages) continue;
    SCOPED_TRACE(library.file);
    for (const bool defined : {false, true}) {
      for (const std::string& name : dynamic_symbols(library.file, defined)) {
        EXPECT_FALSE(is_protobuf(name)) << (defined ? "exports " : "imports ") << demangled(name);
      }
    }
  }
}

// The C++ symbols of TensorFlow's libraries (`defines`) that `file` imports, demangled.
// The standard library's instantiations that TensorFlow's libraries export as well are
// the standard library's; TensorFlow's C interface is the one meant to stay.
std::set<std::string> tensorflow_cpp_imports(const std::string& file, const std::set<std::string>& defines) {
  std::set<std::string> imports;
  for (const std::string& symbol : dynamic_symbols(file, false)) {
    if (symbol.rfind("_Z", 0) != 0 || !defines.count(symbol)) continue;
    const std::string text = demangled(symbol);
    if (text.rfind("std::", 0) != 0 && text.rfind("__gnu_cxx::", 0) != 0) imports.insert(text);
  }
  return imports;
}

std::set<std::string> tensorflow_defines() {
  std::set<std::string> defines;
  for (const char* file : kTensorFlowLibraries) defines.merge(dynamic_symbols(file, true));
  return defines;
}

TEST(LibraryImports, TheCppSymbolsTakenFromTensorFlowAreTheListedOnes) {
  const std::set<std::string> defines = tensorflow_defines();
  std::set<std::string> imports;
  for (const Library& library : kOurLibraries) {
    const std::string name = std::filesystem::path(library.file).filename().string();
    for (const std::string& text : tensorflow_cpp_imports(library.file, defines)) imports.insert(name + " " + text);
  }
  std::set<std::string> listed;
  std::istringstream lines(read_file_bytes(MLWORKER_TENSORFLOW_IMPORTS));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') listed.insert(line);
  }
  for (const std::string& import : imports) EXPECT_TRUE(listed.count(import)) << "not listed: " << import;
  for (const std::string& entry : listed) EXPECT_TRUE(imports.count(entry)) << "listed, no longer imported: " << entry;
}

bool is_elf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char magic[4] = {};
  return file.read(magic, sizeof magic) && std::string(magic, sizeof magic) ==
                                               "\x7f"
                                               "ELF";
}

// Every program and library the build makes - the worker, its tools, tests and
// benchmarks - reaches TensorFlow through its C interface alone: none imports a C++
// symbol of it, so none needs an ABI that TensorFlow does not keep, or that mingw cannot
// link on Windows.
TEST(LibraryImports, NoProgramOrLibraryOfTheBuildImportsACppSymbolOfTensorFlow) {
  const std::set<std::string> defines = tensorflow_defines();
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(MLWORKER_BUILD_DIR)) {
    if (!entry.is_regular_file() || !is_elf(entry.path().string())) continue;
    ++checked;
    for (const std::string& text : tensorflow_cpp_imports(entry.path().string(), defines)) {
      ADD_FAILURE() << entry.path().filename().string() << " imports " << text;
    }
  }
  // The worker, this test and the libraries at least: a build directory without them
  // proves nothing.
  EXPECT_GE(checked, 8u);
}

}  // namespace
}  // namespace mlworker
