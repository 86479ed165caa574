// The server's reading of a service script's output: the input is what the
// script printed (its end bytes choose the description width and the sizes
// of the reads that bring the output through the pipe). The output is
// taken read by read, as the shared runner takes it, until the service
// module says its first record is complete; what it then reads from the
// output so far must be what it reads from the whole output, however the
// reads fell, and every text fits its field.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_box.h"
#include "services.h"

namespace {

const size_t kOutputSize = 4096;   // the service module's output buffer

bool same(const SvcResult &a, const SvcResult &b)
{
    return a.status == b.status && std::strcmp(a.protocol, b.protocol) == 0 &&
           std::strcmp(a.description, b.description) == 0;
}

std::string show(const SvcResult &r)
{
    return std::to_string(r.status) + ",'" + r.protocol + "','" + r.description + "'";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzbox::Input in(data, size);
    bool shortDescription = in.flag();
    std::vector<size_t> reads(static_cast<size_t>(in.pick(0, 12)));
    for (size_t &r : reads) {
        r = static_cast<size_t>(in.pick(1, 700));
    }
    std::string output = in.rest().substr(0, kOutputSize - 1);

    // The runner: a read, then the question, until complete or the end.
    std::vector<char> buffer(kOutputSize, '\0');
    size_t used = 0;
    size_t next = 0;
    bool complete = svcRecordComplete(buffer.data(), 0) != 0;
    while (!complete && used < output.size()) {
        size_t want = next < reads.size() ? reads[next++] : output.size();
        size_t got = std::min(want, output.size() - used);
        std::memcpy(buffer.data() + used, output.data() + used, got);
        used += got;
        complete = svcRecordComplete(buffer.data(), used) != 0;
    }
    if (complete) {
        // Complete stays complete: more output cannot undo it.
        FUZZ_CHECK(svcRecordComplete(output.data(), output.size()) != 0,
                   "the whole output is complete once a part of it was");
    }

    static SvcResult early, whole;
    svcReadResult(buffer.data(), shortDescription ? 1 : 0, &early);
    svcReadResult(output.c_str(), shortDescription ? 1 : 0, &whole);
    FUZZ_CHECK(same(early, whole), "read after " + std::to_string(used) + " bytes: " +
                                       show(early) + ", from the whole output: " + show(whole));
    FUZZ_CHECK(std::strlen(whole.protocol) <= SVC_PROTO_SIZE - 1, "the protocol fits");
    FUZZ_CHECK(std::strlen(whole.description) <= (shortDescription ? 30u : SVC_DESC_SIZE - 1u),
               "the description fits its width");
    if (!output.empty() && (output[0] < '0' || output[0] > '9') && output[0] != '-' &&
        output[0] != '+' && output[0] != ' ' && (output[0] < '\t' || output[0] > '\r')) {
        FUZZ_CHECK(whole.status == 0 && whole.protocol[0] == '\0' && whole.description[0] == '\0',
                   "output that does not begin with a number reads as nothing");
    }
    return 0;
}
