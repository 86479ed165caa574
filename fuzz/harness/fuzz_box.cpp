// The fuzz targets' in-process box; see fuzz_box.h.
#include "fuzz_box.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace fuzzbox {

namespace {

// Set only once the tmpfs is mounted, so later calls of init return at once and neither enter the
// namespaces nor mount again.
bool gReady = false;
// Stays -1 until init has entered the namespaces, and drainConsole does nothing while it is
// negative.
int gConsole = -1;

}  // namespace

void init()
{
    if (gReady) {
        return;
    }
    ::umask(022);
    char stage[] = "/tmp/fuzz-disk-XXXXXX";
    if (::mkdtemp(stage) == nullptr) {
        std::perror("fuzz box: mkdtemp");
        std::abort();
    }
    std::string error;
    gConsole = vorn::fw::enterBoxNamespaces(stage, &error);
    if (gConsole < 0) {
        std::fprintf(stderr, "fuzz box: cannot enter the box's namespaces: %s\n", error.c_str());
        fs::remove(stage);
        std::abort();
    }
    // Inside the private mount namespace: a tmpfs over the bound folder,
    // so that the inputs' files live in memory and vanish with the process.
    if (::mount("tmpfs", vorn::fw::kLinuxDiskPath, "tmpfs", MS_NOSUID | MS_NODEV,
                "size=64m,mode=0755") != 0) {
        std::perror("fuzz box: tmpfs on the disk");
        std::abort();
    }
    gReady = true;
    fresh();
}

void fresh(const std::function<void(vorn::fw::BoxConfig &)> &adjust)
{
    // Built anew on each call, so what adjust changed for one input does not carry over to the
    // next.
    vorn::fw::BoxConfig config;
    config.diskDir = vorn::fw::kLinuxDiskPath;
    config.mac = {0x00, 0x1C, 0xA2, 0x10, 0x20, 0x3F};
    if (adjust) {
        adjust(config);
    }
    vorn::fw::configure(config);
}

void writeFile(const std::string &fwPath, const std::string &content)
{
    // Joined as strings because fwPath starts with "/": the path operator / would drop the disk
    // folder before an absolute path.
    fs::path path(std::string(vorn::fw::kLinuxDiskPath) + fwPath);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const std::string &fwPath)
{
    std::ifstream in(std::string(vorn::fw::kLinuxDiskPath) + fwPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void drainConsole()
{
    char buf[4096];
    while (gConsole >= 0 && ::read(gConsole, buf, sizeof buf) > 0) {
    }
}

int64_t Input::pick(int64_t low, int64_t high)
{
    if (high <= low) {
        return low;
    }
    // Subtracted as unsigned, since high - low can overflow int64_t.
    uint64_t range = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    uint64_t value = 0;
    // seen is the largest value the bytes taken so far can hold. For pick(0, 1200) it goes 0,
    // 0xFF, 0xFFFF, so two bytes are taken, the last one as the high byte: an input ending in 34
    // 12 (hex) gives 0x1234 = 4660, and 4660 % 1201 = 1057.
    for (uint64_t seen = 0; seen < range && size_ > 0; seen = (seen << 8) | 0xFF) {
        value = (value << 8) | data_[size_ - 1];
        size_--;
    }
    // For the full 64-bit range, range + 1 would wrap to 0 and the modulo would divide by zero.
    if (range != UINT64_MAX) {
        value %= range + 1;
    }
    return static_cast<int64_t>(static_cast<uint64_t>(low) + value);
}

std::string Input::rest()
{
    return take(size_);
}

std::string Input::take(size_t n)
{
    // pick shrinks size_ from the end, so bytes already used for choices are never handed out
    // here.
    if (n > size_) {
        n = size_;
    }
    std::string out(reinterpret_cast<const char *>(data_), n);
    data_ += n;
    size_ -= n;
    return out;
}

void fail(const char *file, int line, const std::string &what)
{
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzzbox
