// The remote screen rig: disks for both boxes, their start, snapshots and
// the picture comparison.
#include "remote_rig.h"

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "kit_layout.h"

namespace vorn::test {

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 576;
// The name and the server's address, "Attic (10.213.N.2)", are written
// from (2, 2) in the 12-point font: its cells are at most 16 pixels wide
// and its line 16 high; two pixels spare.
constexpr int kNameRight = 2 + 16 * 23 + 2;   // "Attic (255.255.255.255)" at most
constexpr int kNameBottom = 2 + 16 + 2;

std::string remoteService(const std::string &description) {
    return "echo '0,NULL," + description + "'\n";
}

}  // namespace

bool remoteEventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

unsigned remoteRgb(const Snapshot &shot, int x, int y) {
    Rgba p = pixelAt(shot, x, y);
    return (unsigned(p.r) << 16) | (unsigned(p.g) << 8) | p.b;
}

int remoteSelectedLine(const Snapshot &shot) {
    for (int line = 0; line < KIT_MENU_LINES_PER_PAGE; ++line) {
        int y = KIT_MENU_FIRST_LINE_Y + line * KIT_MENU_LINE_H + KIT_MENU_LINE_H / 2;
        if (remoteRgb(shot, KIT_MENU_LIST_X + 4, y) == (KIT_COLOUR_SELECTION & 0xFFFFFFu)) {
            return line;
        }
    }
    return -1;
}

RemoteRig::RemoteRig(RemoteRigOptions options) : options_(std::move(options)) {
    serverHost = lan.addHost("02A0B1C2D3F4");
    clientHost = lan.addHost("02A0B1C2D3F5");
    serverDisk = makeTempDir("vorn-rmt-server");
    clientDisk = makeTempDir("vorn-rmt-client");
    std::string settings = serverDisk + "/ProgramFiles/Settings";
    writeFile(settings + "/PVRName.ini", std::string("pvrname=") + kServerName + "\r\n");
    writeFile(settings + "/VornServer/VornServer.ini",
              "broadcastport=54492\r\nbroadcastfrequency=1\r\nserverport=54492\r\nlogginglevel=2\r\n");
    writeFile(settings + "/VornServer/alpha.control", remoteService("Alpha service"));
    writeFile(settings + "/VornServer/beta.control", remoteService("Beta service"));
    writeFile(settings + "/VornServer/gamma.control", remoteService("Gamma service"));
    // No remoteborderwidth: the frame has its default width.
    writeFile(clientDisk + "/ProgramFiles/Settings/VornClient/VornClient.ini",
              "servertimeout=60\r\nlogginglevel=" + std::to_string(options_.clientLogLevel) + "\r\n");
}

RemoteRig::~RemoteRig() {
    client.reset();
    server.reset();
    std::error_code ec;
    fs::remove_all(serverDisk, ec);
    fs::remove_all(clientDisk, ec);
}

bool RemoteRig::start() {
    std::vector<std::string> args = {"--remote-screen", "1413"};
    if (!options_.password.empty()) {
        args.insert(args.end(), {"--remote-password", options_.password});
    }
    // The server on the manual clock: its first broadcast goes out once the
    // client is up to hear it, and its pause on the way out passes at once.
    server = std::make_unique<Box>(lan, serverHost,
                                   BoxOptions{{tapPath("VornServer")}, args, serverDisk, true});
    client = std::make_unique<Box>(lan, clientHost, BoxOptions{{tapPath("VornClient")}, {}, clientDisk});
    // The broadcast timer starts once the server's start scripts have answered.
    if (!server->waitConsole("initialisation complete.", std::chrono::seconds(30))) {
        return false;
    }
    server->advance(10);
    // The line of every status message the client has from a server.
    return client->waitConsole("TAP count = ", std::chrono::seconds(30));
}

void RemoteRig::writeServerOptions(const std::string &content) {
    writeFile(clientDisk + "/ProgramFiles/Settings/VornClient/" + lan.mac(serverHost) + ".ini", content);
}

Snapshot RemoteRig::snapServer() { return server->snapshot(serverDisk + "/snap.png"); }
Snapshot RemoteRig::snapClient() { return client->snapshot(clientDisk + "/snap.png"); }

bool RemoteRig::outsidePicture(int x, int y) {
    return x < kBorder || x >= kWidth - kBorder || y < kBorder || y >= kHeight - kBorder ||
           (x < kNameRight && y < kNameBottom);
}

std::string RemoteRig::pictureDiffers(const Snapshot &client, const Snapshot &server) {
    if (client.size() != server.size() || client.size() != size_t(kWidth) * kHeight * 4) {
        return "no snapshot";
    }
    int differing = 0;
    std::string first;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if (outsidePicture(x, y)) {
                continue;
            }
            unsigned c = remoteRgb(client, x, y);
            unsigned s = remoteRgb(server, x, y);
            if (c != s) {
                if (differing++ == 0) {
                    char text[96];
                    snprintf(text, sizeof text, "first at (%d, %d): client %06X, server %06X", x, y, c, s);
                    first = text;
                }
            }
        }
    }
    return differing == 0 ? "" : std::to_string(differing) + " pixels differ, " + first;
}

std::string RemoteRig::waitPictureMatches(std::chrono::milliseconds timeout) {
    std::string why = "not compared";
    remoteEventually(
        [&] {
            Snapshot s = snapServer();
            why = pictureDiffers(snapClient(), s);
            return why.empty();
        },
        timeout);
    return why;
}

}  // namespace vorn::test
