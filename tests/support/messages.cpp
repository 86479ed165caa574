// Test support: the client's and the server's messages as a peer puts them
// on the wire; see messages.h.
#include "messages.h"

#include <algorithm>
#include <cstring>

#include "wire.h"

namespace vorn::test {

static void putLe32(std::vector<uint8_t> &m, size_t offset, uint32_t value) {
    wirePutLe32(&m[offset], value);
}

static void putText(std::vector<uint8_t> &m, size_t offset, size_t size, const std::string &text) {
    // At most size - 1 bytes are copied, so the zero fill of the message leaves a terminating NUL:
    // 20 characters for a 16-byte field end up as 15 and a 0.
    std::memcpy(&m[offset], text.data(), std::min(text.size(), size - 1));
}

static void putHeader(std::vector<uint8_t> &m, int type, const std::string &mac) {
    std::memcpy(&m[0], "Wollemi!", 8);
    putLe32(m, 8, static_cast<uint32_t>(type));
    putLe32(m, 12, 123456);
    putText(m, 16, 16, mac);
}

std::vector<uint8_t> statusMessage(int type, const std::string &mac, const std::string &name,
                                   const std::string &ip, const std::string &services,
                                   const std::vector<uint32_t> &tapIds) {
    std::vector<uint8_t> m(1216, 0);
    putHeader(m, type, mac);
    putText(m, 32, 64, name);
    putText(m, 96, 16, ip);
    putLe32(m, 116, 22010);
    putLe32(m, 120, static_cast<uint32_t>(tapIds.size()));
    // The 16 slots end at 124 + 4 * 16 = 188, exactly where the services length goes; a 17th id
    // would land on it.
    for (size_t i = 0; i < tapIds.size() && i < 16; i++) {
        putLe32(m, 124 + 4 * i, tapIds[i]);
    }
    putLe32(m, 188, static_cast<uint32_t>(services.size()));
    putText(m, 192, 1024, services);
    return m;
}

std::vector<uint8_t> shortMessage(int type, const std::string &mac) {
    static const char *texts[] = {"", "", "Poll\r\n", "Alive\r\n", "Exiting\r\n"};
    std::vector<uint8_t> m(48, 0);
    putHeader(m, type, mac);
    // The type is the index into texts, whose first two entries are fillers; a type outside 2 to 4
    // gets an empty text.
    putText(m, 32, 16, type >= 2 && type <= 4 ? texts[type] : "");
    return m;
}

std::string pollMessage()
{
    std::string poll(48, '\0');
    poll.replace(0, 8, "Wollemi!");
    // Low byte of the little-endian type. The replacements around it are as long as what they
    // replace, so the size stays 48.
    poll[8] = 2;
    poll.replace(32, 6, "Poll\r\n");
    return poll;
}

std::string discoveryRequest(const std::string &id)
{
    std::string request(48, '\0');
    request.replace(0, 8, "Wollemi!");
    request[8] = 5;
    request[12] = 0x39;                           // tick 12345
    request[13] = 0x30;
    request.replace(16, std::min<size_t>(id.size(), 15), id.substr(0, 15));
    request.replace(32, 9, "Request\r\n");
    return request;
}

}  // namespace vorn::test
