// Gzip-compressed tar archives, as the model-download server serves them, built in
// memory for tests and tools. Members can be anything a tar holds, including the
// hostile ones (links out of the tree, "../" names, absolute paths) that extraction
// must refuse.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mlworker::testing {

struct ArchiveMember {
  enum class Kind { file, directory, symlink, hardlink };
  std::string name;  // as stored: not cleaned, so "../x" and "/x" stay as they are;
                     // tar gives a directory a trailing "/"
  Kind kind = Kind::file;
  std::string content;  // a file's bytes, or a link's target
};

ArchiveMember file_member(std::string name, std::string content);
ArchiveMember directory_member(std::string name);
ArchiveMember symlink_member(std::string name, std::string target);
ArchiveMember hardlink_member(std::string name, std::string target);

// The bytes of a .tgz holding `members` in order.
std::string make_tgz(const std::vector<ArchiveMember>& members);

// Plain files: (name, content) pairs.
std::string make_tgz(const std::vector<std::pair<std::string, std::string>>& files);

// The members of a .tgz, read back with their kinds, link targets and file bytes.
std::vector<ArchiveMember> read_tgz(const std::string& bytes);

}  // namespace mlworker::testing
