// Test support: the TCP messages of both plug-ins as their peers send them,
// built from literal offsets and bytes (not from the plug-ins' own layout),
// so that a wrong layout in either plug-in still shows in its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::test {

// A server's status message (1216 bytes: type 0 first, 1 update): the
// signature, type, a time, the id, name, address, system id 22010, the
// plug-in ids and the services text.
std::vector<uint8_t> statusMessage(int type, const std::string &mac, const std::string &name,
                                   const std::string &ip, const std::string &services,
                                   const std::vector<uint32_t> &tapIds = {});
// A server's 48-byte message of that type (3 Alive, 4 Exiting, ...).
std::vector<uint8_t> shortMessage(int type, const std::string &mac);
// A client's Poll message (48 bytes, no id).
std::string pollMessage();
// A client's discovery request (one 48-byte UDP datagram): the signature,
// type 5, a tick, the sender's id (12 hex digits) and "Request\r\n".
std::string discoveryRequest(const std::string &id = "02A0B1C2D3F0");

}  // namespace vorn::test
