// Writing a file through symbolic links. A host may name its result file by a link (into
// a shared folder, onto another disk); the file written is then the one the link leads
// to, replaced as one step beside itself, and the link stays a link.
//
// Only a file that the host names is written so. The worker's own files (a user model's,
// the caches', a run's) are replaced where they stand, so nothing leaves their directory.
#pragma once

#include <string>

namespace mlworker {

// Symbolic links followed in a row before a path is refused, as the system refuses it.
inline constexpr int kMaxLinksInARow = 40;

// The path that `path` finally names: `path` itself when it is no symbolic link (or does
// not exist), else each link's target in turn, a relative one read against its link's
// directory, up to a path that is no link (existing or not). The directories on the way
// are left to the system, which follows their links when the path is used. More than
// kMaxLinksInARow links fail naming `path`: "Cannot write <path>: Too many levels of
// symbolic links".
std::string final_link_target(const std::string& path);

// Creates or replaces the file that `path` finally names with `bytes`, as
// write_file_atomically does: written to a temporary file beside that file, flushed and
// renamed over it. A link on the way stays as it is; a dangling link gets its target
// created. A file replaced keeps its permission bits, but not its owner, its other hard
// links or its ACLs: the new file is the writer's. A directory in which the file cannot
// be created is named in the failure:
//   Cannot write <path> (a link to <final path>) into the directory <dir>: <reason>
void write_file_through_links(const std::string& path, const std::string& bytes);

}  // namespace mlworker
