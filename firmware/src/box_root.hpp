// The box's root tree as system.cpp lays it: the machine's own tree (the
// host userland) or a tree of busybox alone (box_root.cpp), and the ids
// that own what the box makes in it. Internal to the firmware's sealing.
#pragma once

#include <sys/types.h>

#include <string>

namespace vorn::fw {

// The machine's ids of the box's root, which own the folders the box makes
// for itself (tmpfs roots, the console): 0 when the box keeps the machine's
// root, else those of its own user namespace (system.cpp).
struct BoxIds {
    uid_t uid = 0;
    gid_t gid = 0;
};
const BoxIds &boxIds();

// The options of a tmpfs the box's root owns, after "mode=MODE".
std::string boxTmpfsOptions(const char *mode);
// A tmpfs of the box's own on path; false with *error set.
bool boxMountTmpfs(const std::string &path, const char *mode, std::string *error);

// Lays a root of busybox alone in the empty folder stage, while the box's
// mount namespace still shows the machine's tree: busybox with its applets
// linked in /bin, /sbin, /usr/bin and /usr/sbin, the shared libraries the
// firmware's process has mapped (and its program loader) where the machine
// has them, a small /etc, /dev with the box's terminals and the basic
// nodes, the box's /mnt, fresh /tmp, /run, /root and /dev/shm, and an
// empty /proc for the caller to mount. The tree itself is read-only.
bool layBusyboxRoot(const std::string &stage, std::string *error);

}  // namespace vorn::fw
