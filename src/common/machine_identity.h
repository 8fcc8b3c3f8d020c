// The name of this machine in what its runs leave on a shared file system (the marks of
// work directories, work_directory.h):
//
//   machine-guid <the registry's MachineGuid>        on Windows, when it can be read
//   machine-id <the first line of /etc/machine-id>   when that file is readable and its
//                                                    first line is one word of visible
//                                                    ASCII characters
//   host-name <the host name>                        otherwise
//
// A free lock proves its owner gone only among processes that see the same locks; on a
// network file system mounted with local locks, a holder on another machine is invisible.
// So a lock is trusted only on what this machine made. MachineGuid and /etc/machine-id
// are written once per installation; the host name is only as unique as the network's names make it, and
// containers started from one image that carries a machine-id count as one machine.
#pragma once

#include <optional>
#include <string>

namespace mlworker {

// Nothing when neither name can be read.
std::optional<std::string> this_machine(const std::string& machine_id_file = "/etc/machine-id");

}  // namespace mlworker
