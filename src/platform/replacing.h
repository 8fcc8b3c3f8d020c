// Replacing a file by another as one step, and a second name for a file.
//
//   Linux    (replacing_posix.cc)  rename(2) and link(2).
//   Windows  (replacing_win32.cc)  MoveFileExW with MOVEFILE_REPLACE_EXISTING |
//            MOVEFILE_WRITE_THROUGH (a reader that opened the old file with
//            FILE_SHARE_DELETE, as files.h opens every file, keeps reading it), and
//            CreateHardLinkW, which answers EXDEV across volumes and EOPNOTSUPP on a
//            volume without hard links (FAT, exFAT): the caller copies then.
//            Windows has no exchange of two directories: a reader that reads a model
//            directory without its lock sees either the old or the new file of each
//            name, never a partial one.
#pragma once

namespace mlworker::platform {

// 0, or -1 with errno set. A directory at `to` is replaced only when empty.
int replace_file(const char* from, const char* to);
int hard_link(const char* existing, const char* new_name);

}  // namespace mlworker::platform
