// The client's reading of what a server sent on the poll connection: the
// input is the bytes of one receive (a status message is 1216 bytes, the
// short ones 48). It is known data when it begins with the signature; its
// fields are then the little-endian words and the services text at their
// offsets, a message cut short reading as if zeros followed, and the
// services text a string of at most 1024 characters. Only the received
// bytes are read (AddressSanitizer sees any byte past them).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connections.h"
#include "fuzz_box.h"
#include "wire.h"

namespace {

const size_t kReceiveSize = 8192;   // one receive of the client at most

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kReceiveSize) {
        size = kReceiveSize;
    }
    // An exact copy on the heap, so that a read past the end is caught; a
    // receive buffer is never a null pointer, even for no bytes.
    std::unique_ptr<unsigned char[]> received(new unsigned char[size]);
    std::copy(data, data + size, received.get());
    static ConnMessage message;
    std::memset(&message, 0x5A, sizeof message);
    int known = connReadMessage(received.get(), size, &message);

    std::vector<uint8_t> padded(data, data + size);
    padded.resize(std::max<size_t>(size, WIRE_STATUS_SIZE), 0);
    bool signed_ = std::memcmp(padded.data(), WIRE_SIGNATURE, WIRE_SIGNATURE_SIZE) == 0;
    FUZZ_CHECK(known == (signed_ ? 1 : 0), "known exactly when the signature leads");
    if (!signed_) {
        return 0;
    }
    FUZZ_CHECK(static_cast<dword>(message.type) == wireGetLe32(&padded[WIRE_OFS_TYPE]), "the type");
    FUZZ_CHECK(message.tapCount == wireGetLe32(&padded[WIRE_OFS_TAP_COUNT]), "the plug-in count");
    for (size_t i = 0; i < WIRE_TAP_SLOTS; i++) {
        FUZZ_CHECK(message.tapIds[i] == wireGetLe32(&padded[WIRE_OFS_TAP_IDS + 4 * i]),
                   "plug-in id " + std::to_string(i));
    }
    FUZZ_CHECK(message.servicesLength == wireGetLe32(&padded[WIRE_OFS_SERVICES_LENGTH]),
               "the services length");
    std::string services(reinterpret_cast<const char *>(padded.data()) + WIRE_OFS_SERVICES,
                         WIRE_SERVICES_SIZE);
    services = services.substr(0, services.find('\0'));
    FUZZ_CHECK(std::memchr(message.services, '\0', sizeof message.services) != nullptr &&
                   services == message.services,
               "the services text is the field's string");
    return 0;
}
