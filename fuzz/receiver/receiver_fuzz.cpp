// The message receiver of both plug-ins fed over a stream socket in chunks
// of random sizes: the input is the byte stream of a peer (its end bytes
// choose the sizes of the peer's writes). Whatever the bytes, every whole
// message handed out begins with the signature, has the size its type
// gives and is the stream's next bytes; data handed out as unknown is the
// stream's next bytes and cannot begin the signature; every byte written
// is handed out or held as the part of a message, never more than the
// largest message. A stream of whole messages built from the input comes
// out message for message, however it is cut.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_box.h"
#include "receiver.h"
#include "wire.h"

namespace {

// What came out of the receiver: whole messages, and all bytes handed out.
struct Received {
    std::vector<std::string> messages;
    std::string handedOut;
};

// Reads until the receiver finds nothing more; checks each result.
void drain(int fd, RcvBuffer *buffer, const std::string &stream, Received *out)
{
    for (int guard = 0; guard < 100000; guard++) {
        int result = rcvRead(fd, buffer);
        FUZZ_CHECK(buffer->have <= WIRE_STATUS_SIZE, "the part held fits one status message");
        if (result == RCV_PARTIAL || result == RCV_CLOSED) {
            return;
        }
        FUZZ_CHECK(result == RCV_WHOLE || result == RCV_UNKNOWN, "no error on a socket pair");
        std::string bytes(reinterpret_cast<const char *>(buffer->bytes), buffer->have);
        FUZZ_CHECK(stream.compare(out->handedOut.size(), bytes.size(), bytes) == 0,
                   "handed out bytes are the stream's next ones");
        out->handedOut += bytes;
        if (result == RCV_WHOLE) {
            FUZZ_CHECK(bytes.compare(0, WIRE_SIGNATURE_SIZE, WIRE_SIGNATURE) == 0,
                       "a whole message begins with the signature");
            FUZZ_CHECK(bytes.size() == rcvMessageSize(buffer->bytes, buffer->have),
                       "a whole message has its type's size");
            out->messages.push_back(bytes);
        } else {
            size_t n = std::min<size_t>(bytes.size(), WIRE_SIGNATURE_SIZE);
            FUZZ_CHECK(bytes.compare(0, n, std::string(WIRE_SIGNATURE, n)) != 0,
                       "unknown data cannot begin the signature");
        }
    }
    FUZZ_CHECK(false, "the receiver keeps handing out");
}

// Sends the stream in chunks of the chosen sizes and collects what the
// receiver hands out; size 0 picks each chunk from the input's end.
Received feed(const std::string &stream, fuzzbox::Input &choices, size_t fixed)
{
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "a socket pair");
    static RcvBuffer buffer;
    rcvReset(&buffer);
    Received out;
    size_t at = 0;
    while (at < stream.size()) {
        size_t chunk = fixed != 0 ? fixed : static_cast<size_t>(choices.pick(1, 1300));
        chunk = std::min(chunk, stream.size() - at);
        FUZZ_CHECK(write(pair[1], stream.data() + at, chunk) == static_cast<ssize_t>(chunk),
                   "the chunk is written");
        at += chunk;
        drain(pair[0], &buffer, stream, &out);
    }
    close(pair[1]);
    drain(pair[0], &buffer, stream, &out);
    close(pair[0]);
    FUZZ_CHECK(out.handedOut.size() + buffer.have == stream.size() || buffer.have == 0,
               "every byte is handed out or dropped with the closed connection");
    return out;
}

// Up to three whole messages made from the input: each a type (status or
// short, by its first byte) and the input's bytes as its body.
std::vector<std::string> wholeMessages(const std::string &raw)
{
    std::vector<std::string> messages;
    for (size_t i = 0; i < raw.size() && messages.size() < 3; i += 37) {
        dword type = static_cast<byte>(raw[i]) % 6;
        std::string m(type <= MSG_StatusChanged ? WIRE_STATUS_SIZE : WIRE_SHORT_SIZE, '\0');
        for (size_t j = 0; j < m.size(); j++) {
            m[j] = raw[(i + j) % raw.size()];
        }
        m.replace(0, WIRE_SIGNATURE_SIZE, WIRE_SIGNATURE);
        wirePutLe32(reinterpret_cast<byte *>(&m[WIRE_OFS_TYPE]), type);
        messages.push_back(m);
    }
    return messages;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzbox::Input input(data, size);
    std::string raw = input.take(1400);
    (void)feed(raw, input, 0);
    (void)feed(raw, input, 1);
    if (raw.empty()) {
        return 0;
    }
    std::vector<std::string> messages = wholeMessages(raw);
    std::string stream;
    for (const std::string &m : messages) {
        stream += m;
    }
    for (size_t fixed : {static_cast<size_t>(0), static_cast<size_t>(1)}) {
        Received out = feed(stream, input, fixed);
        FUZZ_CHECK(out.messages == messages, "whole messages come out as they went in");
    }
    return 0;
}
