// The server's reading of what a client sent on its connection: the input
// is the bytes of one receive (a Poll is 48 bytes). It is known data when
// it begins with the signature, and then its type is the little-endian
// word at offset 8, a header cut short reading as if zeros followed; only
// the received bytes are read (AddressSanitizer sees any byte past them).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_box.h"
#include "listener.h"
#include "wire.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact copy on the heap, so that a read past the end is caught; a
    // receive buffer is never a null pointer, even for no bytes.
    std::unique_ptr<byte[]> received(new byte[size]);
    std::copy(data, data + size, received.get());
    int type = -12345;
    int known = lsReadMessage(received.get(), size, &type);

    bool signed_ = size >= WIRE_SIGNATURE_SIZE &&
                   std::memcmp(data, WIRE_SIGNATURE, WIRE_SIGNATURE_SIZE) == 0;
    FUZZ_CHECK(known == (signed_ ? 1 : 0), "known exactly when the signature leads");
    if (!signed_) {
        FUZZ_CHECK(type == -12345, "unknown data gives no type");
        return 0;
    }
    byte word[4] = {0, 0, 0, 0};   // a message cut short reads as if zeros followed
    for (size_t i = 0; i < 4 && WIRE_OFS_TYPE + i < size; i++) {
        word[i] = data[WIRE_OFS_TYPE + i];
    }
    unsigned expected = wireGetLe32(word);
    FUZZ_CHECK(static_cast<unsigned>(type) == expected,
               "the type is the word at offset 8: " + std::to_string(type));
    return 0;
}
