// In-process box for the fuzz targets that read files (the kit's readers):
// such a target links the code it feeds with the firmware's libtap and
// plays the firmware itself, as the kit tests do. The plug-ins' readers are
// fed from memory and use only Input and FUZZ_CHECK from here. The first call puts the
// process into the box's private namespaces with a tmpfs as the disk on
// /mnt/hd, so that nothing a target writes reaches the machine's files and
// saves stay cheap. One box per process; every input starts from the same
// configuration unless the target adjusts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "firmware_host.hpp"

namespace fuzzbox {

// Enters the namespaces and configures the box once; aborts when that fails,
// since an input run outside the box could write to the machine's disk.
void init();

// Configures the box afresh (current folder "/", heap counters at zero);
// adjust may change the configuration first.
void fresh(const std::function<void(vorn::fw::BoxConfig &)> &adjust = {});

// Files by firmware path ("/ProgramFiles/x.ini") on the box's disk.
void writeFile(const std::string &fwPath, const std::string &content);
std::string readFile(const std::string &fwPath);

// Reads and drops what the box's console holds, so that a target that
// logs never blocks on a full terminal.
void drainConsole();

// An input split in two: choices (small integers) are taken from its end,
// the text under test from what is left at its front. A seed that is a
// plain valid file thus reads as that file with a few choices made from its
// last bytes. A choice from an empty end is its lowest value.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    // A number in [low, high] from as many end bytes as the range needs.
    int64_t pick(int64_t low, int64_t high);
    bool flag() { return pick(0, 1) == 1; }
    // Everything not yet taken, as bytes.
    std::string rest();
    // At most n bytes from the front.
    std::string take(size_t n);
    size_t left() const { return size_; }

  private:
    const uint8_t *data_;
    size_t size_;
};

// A broken invariant: prints what and where on stderr and aborts, which
// libFuzzer reports as a crash with the input that caused it.
[[noreturn]] void fail(const char *file, int line, const std::string &what);

}  // namespace fuzzbox

#define FUZZ_CHECK(cond, what)                                   \
    do {                                                         \
        if (!(cond)) {                                           \
            ::fuzzbox::fail(__FILE__, __LINE__, std::string(#cond) + ": " + (what)); \
        }                                                        \
    } while (0)
