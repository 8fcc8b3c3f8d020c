// Extraction of gzip-compressed tar archives that come from outside. Every member must
// land inside the target directory: absolute names, ".." components, and links that
// lead outside the directory are refused before anything of that member is written,
// and nothing is written through a link. Links are judged as the file system resolves
// them, not only by their text, and all of them once more after the last member.
#pragma once

#include <string>

namespace mlworker {

void extract_tgz(const std::string& archive_path, const std::string& target_dir);

}  // namespace mlworker
