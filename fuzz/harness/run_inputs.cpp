// main() of a fuzz target built without libFuzzer (g++ and the MIPS
// builds): runs the target once on each file named on the command line, as
// libFuzzer does with file arguments, so that the seed and regression
// inputs run in every build. Options (arguments starting with "-") are
// accepted and ignored.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int ran = 0;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-') {
            continue;
        }
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "Running: %s (%zu bytes)\n", argv[i], data.size());
        LLVMFuzzerTestOneInput(data.data(), data.size());
        ran++;
    }
    std::fprintf(stderr, "Executed %d inputs\n", ran);
    return 0;
}
