// Rig of the remote screen mode end to end: a server box running VornServer
// with the box's own remote-screen service on port 1413 and a client box
// running VornClient, on a Lan of their own. The server is named "Attic" and
// offers three do-nothing services, so that its main screen has lines to
// move over. Snapshots of both boxes and the comparison of the client's
// picture (inside the frame, outside the server's name) with the server's
// screen are here, for the tests and the latency benchmark alike.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "box.h"

namespace vorn::test {

using Snapshot = std::vector<unsigned char>;

struct RemoteRigOptions {
    std::string password;        // the service's --remote-password, none when empty
    int clientLogLevel = 2;      // the client's logginglevel
};

class RemoteRig {
  public:
    static constexpr const char *kServerName = "Attic";
    static constexpr int kBorder = 10;  // the client's default remoteborderwidth

    explicit RemoteRig(RemoteRigOptions options = {});
    ~RemoteRig();
    RemoteRig(const RemoteRig &) = delete;
    RemoteRig &operator=(const RemoteRig &) = delete;

    // Starts both boxes and waits until the client has the server's status
    // (its first status message); false on time-out.
    bool start();
    // The client's options file for the server (its unique id + ".ini").
    void writeServerOptions(const std::string &content);

    Snapshot snapServer();
    Snapshot snapClient();

    // Why the client's picture is not the server's screen ("" when it is):
    // every pixel inside the frame, except the name written over it, has
    // the colour of the server's pixel at the same place.
    static std::string pictureDiffers(const Snapshot &client, const Snapshot &server);
    // True when the pixel is in the frame or under the server's name.
    static bool outsidePicture(int x, int y);
    // Polls both snapshots until pictureDiffers() is "" or time runs out;
    // the last reason otherwise.
    std::string waitPictureMatches(std::chrono::milliseconds timeout);

    Lan lan;
    int serverHost;
    int clientHost;
    std::string serverDisk;
    std::string clientDisk;
    std::unique_ptr<Box> server;
    std::unique_ptr<Box> client;

  private:
    RemoteRigOptions options_;
};

// Polls pred every 20 ms until it holds or the time-out passes.
bool remoteEventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

// RGB of a snapshot pixel as 0xRRGGBB.
unsigned remoteRgb(const Snapshot &shot, int x, int y);

// The line of a kit menu on the screen drawn in the selection's colour, -1
// for none.
int remoteSelectedLine(const Snapshot &shot);

}  // namespace vorn::test
