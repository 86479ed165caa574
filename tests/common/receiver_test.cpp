// The one look at many connections that an idle event takes before it
// receives: a connection with bytes waiting, one whose peer has closed and
// a handle that names nothing are ready (their reads find out); a quiet
// one, a handle of -1 and the handles past the count are not.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "receiver.h"

namespace {

struct Pair {
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        for (int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }
    int fd[2] = {-1, -1};   // [0] the plug-in's end, [1] the peer's
};

TEST(Receiver, OneLookTellsWhichConnectionsHaveSomething) {
    Pair quiet, data, closed;
    ASSERT_EQ(send(data.fd[1], "Wollemi!", 8, 0), 8);
    close(closed.fd[1]);
    closed.fd[1] = -1;
    std::vector<int> sockets = {quiet.fd[0], data.fd[0], -1, closed.fd[0]};
    std::vector<byte> ready(sockets.size(), 7);
    rcvReadable(sockets.data(), static_cast<int>(sockets.size()), ready.data());
    EXPECT_EQ(ready, (std::vector<byte>{0, 1, 0, 1}));

    // Only the count is looked at; what the receive finds is still there.
    std::vector<byte> first(2, 7);
    rcvReadable(sockets.data() + 1, 1, first.data());
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[1], 7);
    RcvBuffer buffer;
    rcvReset(&buffer);
    EXPECT_EQ(rcvRead(data.fd[0], &buffer), RCV_PARTIAL);
    EXPECT_EQ(buffer.have, 8u);
}

TEST(Receiver, AHandleThatIsNoSocketIsReadySoThatItsReadFindsOut) {
    Pair quiet;
    int gone = dup(quiet.fd[0]);
    close(gone);   // a handle that no longer names anything
    std::vector<int> sockets = {gone, quiet.fd[0]};
    std::vector<byte> ready(2, 7);
    rcvReadable(sockets.data(), 2, ready.data());
    EXPECT_EQ(ready, (std::vector<byte>{1, 0}));
}

}  // namespace
