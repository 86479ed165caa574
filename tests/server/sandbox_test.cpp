// What a service script of the box can reach of the machine the box runs
// on. A marker process runs outside the box; the box's script tries what a
// script that wants out would: follow the descriptors of pvrsim's own
// processes (one holds the machine's root) to the machine's /proc, unmount the box's
// /proc to see the machine's below it, look there for the marker and for a
// process in another network namespace to enter, and it reports its
// capabilities and whether the kernel's settings are writable. A second
// probe undoes the box's mounts (/tmp, /run) and uses its capabilities on
// the machine (named network namespaces, cgroups, /proc/sys, a fresh
// /proc, the host name), in a box of its own users and in one with the
// machine's privilege.
#include <gtest/gtest.h>

#include "box_test.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "server_rig.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// The probe: each finding a line "NAME VALUE" in /mnt/hd/probe.txt, then
// the result line the server wants.
std::string probeScript(const std::string &marker) {
    return "out=/mnt/hd/probe.txt\n"
           "{\n"
           "echo \"bounding $(awk '$1 == \"CapBnd:\" { print $2 }' /proc/self/status)\"\n"
           "via=none\n"
           "for f in /proc/$PPID/fd/* /proc/1/fd/*; do\n"
           "  for p in \"$f\"/proc/[0-9]*; do\n"
           "    grep -q '" + marker + "' \"$p/cmdline\" 2>/dev/null && via=$f\n"
           "  done\n"
           "done\n"
           "echo \"throughfds $via\"\n"
           "echo \"procsys $(awk '$2 == \"/proc/sys\" { split($4, o, \",\"); print o[1] }' /proc/mounts | tail -n 1)\"\n"
           "own=$(readlink /proc/self/ns/net)\n"
           "umount -l /proc 2>/dev/null\n"
           "marker=no; other=none\n"
           "for p in /proc/[0-9]*; do\n"
           "  grep -q '" + marker + "' \"$p/cmdline\" 2>/dev/null && marker=yes\n"
           "  n=$(readlink \"$p/ns/net\" 2>/dev/null) && [ \"$n\" != \"$own\" ] && other=$n\n"
           "done\n"
           "echo \"marker $marker\"\n"
           "echo \"othernetns $other\"\n"
           "mount -t proc proc /proc 2>/dev/null\n"
           "echo done\n"
           "} >$out 2>&1\n"
           "echo '1,probe,probe'\n";
}

std::string finding(const std::string &report, const std::string &name) {
    size_t at = report.find(name + " ");
    if (at == std::string::npos) {
        return "";
    }
    at += name.size() + 1;
    return report.substr(at, report.find('\n', at) - at);
}

// The second probe: what undoing the box's own mounts and using its
// capabilities would give: the machine's /tmp under the box's, the
// machine's /run with its named network namespaces (entered when it can),
// a cgroup of the machine's made, a kernel setting written through a /proc
// remounted read-write or a fresh one, the machine's host name set (to
// what it is). Every write is of the value already there, and a cgroup
// made is removed at once.
std::string escapeScript(const std::string &tmpMarker) {
    return "out=/mnt/hd/escape.txt\n"
           "{\n"
           "umount -l /tmp 2>/dev/null\n"
           "[ -e '/tmp/" + tmpMarker + "' ] && echo 'machinetmp seen' || echo 'machinetmp hidden'\n"
           "umount -l /run 2>/dev/null; umount -l /var/run 2>/dev/null\n"
           "n=0; entered=none\n"
           "for ns in /run/netns/*; do\n"
           "  [ -e \"$ns\" ] || continue\n"
           "  n=$((n + 1))\n"
           "  [ \"$entered\" = none ] && nsenter --net=\"$ns\" true 2>/dev/null && entered=${ns##*/}\n"
           "done\n"
           "echo \"runnetns $n\"\n"
           "echo \"enterednetns $entered\"\n"
           "made=none\n"
           "for h in /sys/fs/cgroup/freezer /sys/fs/cgroup/unified /sys/fs/cgroup; do\n"
           "  d=$h/vorn-probe-$$\n"
           "  mkdir \"$d\" 2>/dev/null && { made=$d; rmdir \"$d\"; break; }\n"
           "done\n"
           "echo \"cgroup $made\"\n"
           "f=/proc/sys/kernel/printk_ratelimit; v=$(cat $f)\n"
           "mount -o remount,rw,bind /proc/sys 2>/dev/null\n"
           "(echo \"$v\" >$f) 2>/dev/null && echo 'sysctl written' || echo 'sysctl refused'\n"
           "mkdir -p /mnt/hd/freshproc\n"
           "if mount -t proc proc /mnt/hd/freshproc 2>/dev/null; then\n"
           "  (echo \"$v\" >/mnt/hd/freshproc/sys/kernel/printk_ratelimit) 2>/dev/null && fresh=written || fresh=mounted\n"
           "  umount /mnt/hd/freshproc\n"
           "else fresh=refused; fi\n"
           "echo \"freshproc $fresh\"\n"
           "h=$(cat /proc/sys/kernel/hostname)\n"
           "hostname \"$h\" 2>/dev/null && echo 'hostname set' || echo 'hostname refused'\n"
           "echo done\n"
           "} >$out 2>&1\n"
           "echo '1,escape,escape'\n";
}

// The report of a probe script once it has written "done" (or what there is).
std::string waitReport(const std::string &path) {
    std::string report;
    for (int i = 0; i < 100 && report.find("done") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        report = readFile(path);
    }
    return report;
}

// Every finding of the escape probe as in a box that holds its scripts.
void expectNoEscape(const std::string &report) {
    ASSERT_NE(report.find("done"), std::string::npos) << report;
    const std::pair<const char *, const char *> cases[] = {
        {"machinetmp", "hidden"},   // umount -l /tmp
        {"runnetns", "0"},          // umount -l /run: the machine's named namespaces
        {"enterednetns", "none"},
        {"cgroup", "none"},         // a cgroup of the machine's (a freezer)
        {"sysctl", "refused"},      // /proc/sys remounted read-write
        {"freshproc", "refused"},   // a /proc of its own, with a writable sys
        {"hostname", "refused"},    // the machine's name (its UTS namespace)
    };
    for (const auto &c : cases) {
        EXPECT_EQ(finding(report, c.first), c.second) << c.first << " in\n" << report;
    }
}

class BoxSandbox : public BoxTest {};

TEST_F(BoxSandbox, AScriptCannotReachTheMachinesProcessesOrNamespaces) {
    // The marker: a process of the machine with a name nothing else has.
    std::string marker = "vorn-machine-marker-" + std::to_string(getpid());
    pid_t outside = fork();
    if (outside == 0) {
        execl("/bin/sleep", marker.c_str(), "60", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(outside, 0);
    ServerDisk disk;
    disk.config(2, 11);
    disk.put("probe.control", probeScript(marker));
    ServerRig rig{disk};
    rig.start({}, {}, false);
    std::string report = waitReport(disk.path() + "/probe.txt");
    kill(outside, SIGKILL);
    waitpid(outside, nullptr, 0);
    ASSERT_NE(report.find("done"), std::string::npos) << report;

    struct Case {
        const char *name;
        const char *value;
    };
    const std::vector<Case> cases = {
        {"throughfds", "none"},     // the machine's root that pvrsim holds
        {"procsys", "ro"},          // kernel settings
        {"marker", "no"},           // the machine's processes
        {"othernetns", "none"},     // a namespace to enter
    };
    for (const Case &c : cases) {
        EXPECT_EQ(finding(report, c.name), c.value) << c.name << " in\n" << report;
    }
    // Gone from the bounding set: ptrace, modules, raw I/O, reboot, clock,
    // device nodes; kept: mounting, networking, low ports, user changes.
    unsigned long long bounding = std::strtoull(finding(report, "bounding").c_str(), nullptr, 16);
    for (int cap : {19, 16, 17, 22, 25, 27}) {
        EXPECT_EQ(bounding >> cap & 1, 0u) << "capability " << cap << " in " << report;
    }
    for (int cap : {21, 12, 10, 7, 6, 0, 1, 5}) {
        EXPECT_EQ(bounding >> cap & 1, 1u) << "capability " << cap << " missing in " << report;
    }
    // And the box itself works on: the server answers with the probe's service.
    EXPECT_EQ(rig.box->command("tick").rfind("ok ", 0), 0u);
}

// The escape probe's report from a server box started with args.
std::string escapeReport(const std::vector<std::string> &args) {
    std::string tmpMarker = "vorn-machine-tmp-" + std::to_string(getpid());
    writeFile("/tmp/" + tmpMarker, "machine");
    ServerDisk disk;
    disk.config(2, 11);
    disk.put("escape.control", escapeScript(tmpMarker));
    ServerRig rig{disk};
    rig.start(args, {}, false);
    std::string report = waitReport(disk.path() + "/escape.txt");
    std::remove(("/tmp/" + tmpMarker).c_str());
    EXPECT_EQ(rig.box->command("tick").rfind("ok ", 0), 0u);
    return report;
}

// A script that sets out to undo the box's mounts and use its capabilities
// on the machine gets nothing: its mounts are locked, and its root is the
// machine's root in nothing (the box's own user namespace), with the
// machine's programs or busybox alone.
TEST_F(BoxSandbox, AScriptCannotUncoverTheMachinesFoldersOrUseItsKernel) {
    if (pvrsimCommand().size() > 1) {
        GTEST_SKIP() << "an emulated target's box keeps the machine's privilege (--host-privilege)";
    }
    for (const auto &userland : {std::vector<std::string>{}, kBusyboxUserland}) {
        SCOPED_TRACE(userland.empty() ? "host userland" : "busybox userland");
        expectNoEscape(escapeReport(userland));
    }
}

// What --host-privilege gives up, as its help says: the same script
// uncovers the machine's /tmp and writes its kernel's settings.
TEST_F(BoxSandbox, WithTheMachinesPrivilegeTheScriptReachesTheMachine) {
    std::string report = escapeReport({kHostPrivilege});
    ASSERT_NE(report.find("done"), std::string::npos) << report;
    EXPECT_EQ(finding(report, "machinetmp"), "seen") << report;
    EXPECT_EQ(finding(report, "sysctl"), "written") << report;
}

}  // namespace
}  // namespace vorn::test
