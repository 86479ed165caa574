// The client's reading of a script's result: the input is what the script
// printed (its end bytes choose the sizes of the reads that bring the
// output through the pipe). The output is taken read by read, as the
// shared runner takes it for the client, until it holds a line feed; what
// the scripts module reads from it must be what the first line of the
// whole output says, however the reads fell, and the description fits.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_box.h"
#include "runner.h"
#include "scripts.h"

namespace {

const size_t kLineSize = 2048;   // the part of the output the client reads

struct Result {
    int running = 0;
    int success = 0;
    char description[SCR_TEXT_SIZE + 1] = {};
};

void readResult(const char *output, Result *r)
{
    r->running = -77;
    r->success = -77;
    std::memset(r->description, 'x', sizeof r->description);
    scrReadResult(output, &r->running, &r->success, r->description);
}

std::string show(const Result &r)
{
    return std::to_string(r.running) + "," + std::to_string(r.success) + ",'" + r.description +
           "'";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzbox::Input in(data, size);
    std::vector<size_t> reads(static_cast<size_t>(in.pick(0, 12)));
    for (size_t &r : reads) {
        r = static_cast<size_t>(in.pick(1, 700));
    }
    std::string output = in.rest().substr(0, kLineSize - 1);

    std::vector<char> buffer(kLineSize, '\0');
    size_t used = 0;
    size_t next = 0;
    while (!rnFirstLineComplete(buffer.data(), used) && used < output.size()) {
        size_t want = next < reads.size() ? reads[next++] : output.size();
        size_t got = std::min(want, output.size() - used);
        std::memcpy(buffer.data() + used, output.data() + used, got);
        used += got;
    }

    static Result got, first;
    readResult(buffer.data(), &got);
    std::string line = output.substr(0, output.find('\n'));
    readResult(line.c_str(), &first);
    FUZZ_CHECK(std::strlen(got.description) <= SCR_TEXT_SIZE, "the description fits its 1024 characters");
    FUZZ_CHECK(got.running == first.running && got.success == first.success &&
                   std::strcmp(got.description, first.description) == 0,
               "read after " + std::to_string(used) + " bytes: " + show(got) +
                   ", the first line says: " + show(first));
    return 0;
}
