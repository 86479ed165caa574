// Client scripts as the scripts themselves see them: which scripts run for a
// services text, with which arguments, and which are bypassed.
#include <gtest/gtest.h>

#include "box_test.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "client_world.h"
#include "kit_layout.h"
#include "menu_lines.h"
#include "tap.h"

namespace vorn::test::client {
namespace {

class ClientScripts : public BoxTest {};

// One connected server on a box whose scripts are installed by the caller.
struct Connected {
    Connected(ClientWorld &world, const std::string &mac, const std::string &name, int port)
        : world(world), server(world.lan, world.serverHost, port), mac(mac), name(name),
          ip(world.lan.ip(world.serverHost)) {
        server.broadcast(datagram(mac, ip, name, 22010, port, ""));
        if (server.accept() == -1) {
            throw std::runtime_error("client did not connect");
        }
    }
    // Sends a status with the services text and waits until the barrier
    // script "done" has run after it; returns the calls made before it.
    std::vector<ScriptCall> status(const std::string &services) {
        size_t before = readCalls(world.disk).size();
        server.send(statusMessage(0, mac, name, ip, services + "done\t"));
        if (!eventually([&] {
                std::vector<ScriptCall> calls = readCalls(world.disk);
                return !calls.empty() && calls.size() > before && calls.back().command == "done";
            })) {
            throw std::runtime_error("barrier script did not run");
        }
        std::vector<ScriptCall> calls = readCalls(world.disk);
        return std::vector<ScriptCall>(calls.begin() + static_cast<long>(before), calls.end() - 1);
    }
    ScriptCall call(const std::string &command, const std::string &parameter) const {
        return {command, {"start", mac, name, ip, parameter}};
    }
    ScriptCall stop(const std::string &command, const std::string &parameter) const {
        return {command, {"stop", mac, name, ip, parameter}};
    }
    // The stop of a command listed without parameters.
    ScriptCall stopAll(const std::string &command) const {
        return {command, {"stop", mac, name, ip}};
    }

    ClientWorld &world;
    FakeServer server;
    std::string mac, name, ip;
};

TEST_F(ClientScripts, ServicesTextBecomesOneCallPerParameter) {
    ClientWorld world;
    for (const char *script : {"cmd", "nfs", "cifs", "done"}) {
        world.disk.installScript(script);
    }
    world.start();
    Connected server(world, world.lan.mac(world.serverHost), "Lounge", 54492);
    struct Case {
        std::string services;
        std::vector<ScriptCall> calls;
    };
    const std::vector<Case> cases = {
        {"cmd@a@b@\t", {server.call("cmd", "a"), server.call("cmd", "b")}},
        {"cmd@a\t", {{"cmd", {}}}},                 // the unterminated a is no parameter
        {"cmd\t", {{"cmd", {}}}},                   // no "@": no arguments at all
        {"cmd@\t", {{"cmd", {}}}},
        {"nfs@video@\tcifs@music@\t", {server.call("nfs", "video"), server.call("cifs", "music")}},
        {"missing@a@\t", {}},                       // no such script
        {"../cmd@a@\t", {}},                        // not a plain file name
        {"sub/cmd\t", {}},
        {"..\t", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.services);
        server.status("");   // stops the row before: each row starts from an empty list
        EXPECT_EQ(server.status(c.services), c.calls);
    }
    // A last entry without its tab is not read: only the barrier before it runs.
    size_t before = readCalls(world.disk).size();
    server.server.send(statusMessage(0, server.mac, "Lounge", server.ip, "done\tcmd@a@"));
    ASSERT_TRUE(eventually([&] { return readCalls(world.disk).size() == before + 1; }));
    EXPECT_TRUE(world.box->waitConsole("  Refused command '../cmd': not a script name."));
    EXPECT_TRUE(world.box->waitConsole("  Command not found '/mnt/hd/ProgramFiles/Settings/VornClient/missing'."));
    // Barrier again, then nothing more than the barrier may have run.
    EXPECT_TRUE(server.status("").empty());
    EXPECT_EQ(readCalls(world.disk).size(), before + 2);
}

TEST_F(ClientScripts, NameWithQuotesSpacesAndShellCharactersArrivesUnchanged) {
    ClientWorld world;
    world.disk.installScript("nfs");
    world.disk.installScript("done");
    world.start();
    const std::string name = "Tom's \"Box\" $(touch /mnt/hd/pwned); `id` & | > *";
    Connected server(world, world.lan.mac(world.serverHost), name, 54492);
    EXPECT_EQ(server.status("nfs@my share $HOME;rm@\t"),
              (std::vector<ScriptCall>{server.call("nfs", "my share $HOME;rm")}));
    EXPECT_FALSE(std::filesystem::exists(world.disk.root() + "/pwned"));
}

TEST_F(ClientScripts, BypassFilesSkipACommandForAllServersOrForOne) {
    struct Case {
        const char *bypassFile;
        bool firstRuns;
        bool secondRuns;
    };
    const std::vector<Case> cases = {
        {"nfs.bypass", false, false},
        {"nfs.0011223344AA.bypass", false, true},
        {"nfs.0011223344CC.bypass", true, true},
    };
    ClientWorld world;
    world.disk.installScript("nfs");
    world.disk.installScript("done");
    world.start();
    Connected one(world, "0011223344AA", "One", 54492);
    Connected two(world, "0011223344BB", "Two", 54493);
    const std::vector<ScriptCall> none;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bypassFile);
        // Only the file's existence counts, checked at each run.
        const std::string bypass = world.disk.settingsDir() + "/" + c.bypassFile;
        world.disk.touchSettingsFile(c.bypassFile);
        EXPECT_EQ(one.status("nfs@video@\t"),
                  c.firstRuns ? std::vector<ScriptCall>{one.call("nfs", "video")} : none);
        EXPECT_EQ(two.status("nfs@video@\t"),
                  c.secondRuns ? std::vector<ScriptCall>{two.call("nfs", "video")} : none);
        std::filesystem::remove(bypass);
    }
}

// A status that no longer lists an entry the previous one had stops that
// entry (the whole entry text is what must match) before the new list
// starts, once however often it was listed; the disconnect then stops only
// what the last status listed.
TEST_F(ClientScripts, WithdrawnServiceIsStoppedOnceBeforeTheNewListStarts) {
    ClientWorld world;
    for (const char *script : {"nfs", "cifs", "done"}) {
        world.disk.installScript(script);
    }
    world.start();
    Connected server(world, world.lan.mac(world.serverHost), "Lounge", 54492);
    struct Case {
        std::string before, after;
        std::vector<ScriptCall> calls;   // made by the status with `after`
    };
    const std::vector<Case> cases = {
        {"nfs@video@\tnfs@video@\t", "nfs@video@\t", {server.call("nfs", "video")}},
        {"cifs@a@b@\tcifs@a@b@\t", "",
         {server.stop("cifs", "a"), server.stop("cifs", "b")}},
        // A parameter that goes is stopped alone; the one that stays is not.
        {"cifs@a@b@\t", "cifs@a@\t", {server.stop("cifs", "b"), server.call("cifs", "a")}},
        {"nfs@video@music@\t", "nfs@video@\t",
         {server.stop("nfs", "music"), server.call("nfs", "video")}},
        // Added parameters, reordered parameters and entries, a share moved
        // to an entry of its own: nothing is withdrawn, nothing stopped.
        {"nfs@video@\t", "nfs@video@music@\t",
         {server.call("nfs", "video"), server.call("nfs", "music")}},
        {"nfs@video@music@\t", "nfs@music@video@\t",
         {server.call("nfs", "music"), server.call("nfs", "video")}},
        {"nfs@video@\tcifs@music@\t", "cifs@music@\tnfs@video@\t",
         {server.call("cifs", "music"), server.call("nfs", "video")}},
        {"nfs@video@music@\t", "nfs@video@\tnfs@music@\t",
         {server.call("nfs", "video"), server.call("nfs", "music")}},
        // A command without parameters is a share of its own, whatever the
        // parameters of the same command.
        {"nfs\t", "nfs@video@\t", {server.stopAll("nfs"), server.call("nfs", "video")}},
        {"nfs@video@\t", "nfs\t", {server.stop("nfs", "video"), {"nfs", {}}}},
        {"nfs@x\t", "nfs\t", {{"nfs", {}}}},
        // Stopped as a disconnect stops it: a command without parameters gets
        // "stop" and the server's three, so it can tell its stop from its start.
        {"nfs\tcifs@a@\t", "cifs@a@\t", {server.stopAll("nfs"), server.call("cifs", "a")}},
        {"nfs@video@\tcifs@music@\t", "nfs@video@\t",
         {server.stop("cifs", "music"), server.call("nfs", "video")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before + " -> " + c.after);
        server.status("");
        server.status(c.before);
        EXPECT_EQ(server.status(c.after), c.calls);
    }
    // The last status listed nfs@video@ (and the barrier): cifs is not stopped again.
    size_t before = readCalls(world.disk).size();
    server.server.send(shortMessage(4, server.mac));
    ASSERT_TRUE(eventually([&] { return readCalls(world.disk).size() == before + 2; }));
    std::vector<ScriptCall> calls = readCalls(world.disk);
    EXPECT_EQ(std::vector<ScriptCall>(calls.begin() + static_cast<long>(before), calls.end()),
              (std::vector<ScriptCall>{server.stop("nfs", "video"), server.stopAll("done")}));
    EXPECT_TRUE(world.box->waitConsole("Service withdrawn: 'cifs@music@'."));
}

// One services list runs the scripts at most 16 times per control word (the
// client's bound), whatever a server puts into it; the rest is logged once.
TEST_F(ClientScripts, ManyParametersRunTheScriptOnlyUpToTheBound) {
    const int bound = 16;
    const int parameters = 150;   // about 900 bytes: fits the status message
    ClientWorld world;
    world.disk.installScript("nfs");
    world.start();
    Connected server(world, world.lan.mac(world.serverHost), "Lounge", 54492);
    std::string services = "nfs@";
    std::vector<ScriptCall> starts, stops;
    for (int i = 1; i <= parameters; i++) {
        services += "p" + std::to_string(i) + "@";
        if (i <= bound) {
            starts.push_back(server.call("nfs", "p" + std::to_string(i)));
            stops.push_back(server.stop("nfs", "p" + std::to_string(i)));
        }
    }
    const std::string skipped = std::to_string(parameters - bound);
    server.server.send(statusMessage(0, server.mac, server.name, server.ip, services + "\t"));
    ASSERT_TRUE(world.box->waitConsole("Skipped " + skipped +
                                       " 'start' script runs beyond the 16 allowed for one "
                                       "services list."));
    EXPECT_TRUE(eventually([&] { return readCalls(world.disk).size() >= starts.size(); }));
    EXPECT_EQ(readCalls(world.disk), starts);
    // The disconnect stops the same first runs of the stored list.
    server.server.send(shortMessage(4, server.mac));
    ASSERT_TRUE(world.box->waitConsole("Skipped " + skipped +
                                       " 'stop' script runs beyond the 16 allowed for one "
                                       "services list."));
    EXPECT_TRUE(eventually(
        [&] { return readCalls(world.disk).size() >= starts.size() + stops.size(); }));
    std::vector<ScriptCall> calls = readCalls(world.disk);
    ASSERT_EQ(calls.size(), starts.size() + stops.size());
    EXPECT_EQ(std::vector<ScriptCall>(calls.begin() + bound, calls.end()), stops);
}

// Only scripts that run spend the bound: shares of missing, refused or
// bypassed commands before it leave every run to the shares after them.
TEST_F(ClientScripts, TheBoundCountsOnlyScriptsThatRun) {
    ClientWorld world;
    world.disk.installScript("nfs");
    world.disk.installScript("off");
    world.disk.installScript("done");
    world.disk.touchSettingsFile("off.bypass");
    world.start();
    Connected server(world, world.lan.mac(world.serverHost), "Lounge", 54492);
    std::string services = "missing@";
    std::string bypassed = "off@";
    for (int i = 1; i <= 20; i++) {
        services += "m" + std::to_string(i) + "@";
        bypassed += "b" + std::to_string(i) + "@";
    }
    services += "\t" + bypassed + "\tbad.name@x@\tnfs@video@\t";
    EXPECT_EQ(server.status(services), (std::vector<ScriptCall>{server.call("nfs", "video")}));
    EXPECT_EQ(world.box->console().find("script runs beyond"), std::string::npos);
}

TEST_F(ClientScripts, ScriptThatPrintsNothingIsLoggedWithZeros) {
    ClientWorld world;
    world.disk.touchSettingsFile("quiet", "#!/bin/sh\nexit 0\n");
    world.disk.installScript("done");
    world.start();
    Connected server(world, world.lan.mac(world.serverHost), "Lounge", 54492);
    server.status("quiet\t");
    EXPECT_TRUE(world.box->waitConsole(
        "  Command running = 0, success = 0, description = ''."));
}

// The result is the first line alone: a script whose first line is empty
// reports zeros, even when a result follows in the same write.
TEST_F(ClientScripts, ResultIsReadFromTheFirstLineOnly) {
    ClientWorld world;
    world.disk.touchSettingsFile("blank", "#!/bin/sh\nprintf '\\n1,1,second line\\n'\n");
    world.disk.installScript("done");
    world.start();
    Connected server(world, world.lan.mac(world.serverHost), "Lounge", 54492);
    server.status("blank\t");
    EXPECT_TRUE(world.box->waitConsole(
        "  Command running = 0, success = 0, description = ''."));
    EXPECT_EQ(world.box->console().find("second line"), std::string::npos);
}

// A mount script that starts a daemon leaves the daemon holding its output
// open: once the script has ended, the client takes what it printed (here a
// result without its line feed) and goes on; the daemon lives on.
TEST_F(ClientScripts, ScriptThatLeavesADaemonBehindDoesNotHoldTheBox) {
    ClientWorld world;
    world.disk.touchSettingsFile("daemon",
                                 "sleep 20 &\n"
                                 "echo $! > /mnt/hd/daemon.pid\n"
                                 "printf '1,1,mounted'\n");
    world.disk.installScript("done");
    world.start();
    Connected server(world, world.lan.mac(world.serverHost), "Lounge", 54492);
    server.status("daemon\t");   // the barrier script runs after it
    pid_t daemon = 0;
    std::ifstream(world.disk.root() + "/daemon.pid") >> daemon;
    ASSERT_GT(daemon, 0);
    // The barrier ran while the 20-second daemon still lives.
    EXPECT_EQ(::kill(daemon, 0), 0);
    EXPECT_TRUE(world.box->waitConsole("  Command running = 1, success = 1, description = 'mounted'."));
    EXPECT_EQ(world.box->command("tick").rfind("ok", 0), 0u);
    ::kill(daemon, SIGTERM);
}

// A script starts with a fixed environment, in "/", with nothing open but
// its standard input (/dev/null), output and error.
TEST_F(ClientScripts, ScriptStartsWithAFixedEnvironmentAndNoInheritedDescriptors) {
    ::setenv("VORN_CALLER_ONLY", "leaked", 1);
    ClientWorld world;
    world.disk.touchSettingsFile("probe",
                                 "{ env; echo \"cwd=$(pwd)\"; read line; echo \"stdin=$?\";\n"
                                 "  for fd in /proc/$$/fd/*; do echo \"fd ${fd##*/} $(readlink $fd)\"; done\n"
                                 "} > /mnt/hd/probe.txt\n"
                                 "echo '1,1,probed'\n");
    world.disk.installScript("done");
    world.start();
    ::unsetenv("VORN_CALLER_ONLY");
    Connected server(world, world.lan.mac(world.serverHost), "Lounge", 54492);
    server.status("probe\t");
    std::string probe = readFile(world.disk.root() + "/probe.txt");
    EXPECT_NE(probe.find("PATH=/mnt/hd/bin:/mnt/hd/ProgramFiles/Settings/VornClient/bin:"
                         "/usr/sbin:/usr/bin:/sbin:/bin\n"),
              std::string::npos)
        << probe;
    EXPECT_NE(probe.find("HOME=/root\n"), std::string::npos) << probe;
    EXPECT_EQ(probe.find("VORN_CALLER_ONLY"), std::string::npos) << probe;
    EXPECT_NE(probe.find("cwd=/\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("stdin=1\n"), std::string::npos) << probe;   // end of /dev/null
    EXPECT_NE(probe.find("fd 0 /dev/null\n"), std::string::npos) << probe;
    EXPECT_EQ(probe.find("socket:"), std::string::npos) << probe;
}


// A script body that records its call as the fixture script does (in one write).
std::string recordsItsCall() {
    return "record=$(printf 'call %s %d\\n' \"${0##*/}\" \"$#\"; for a in \"$@\"; do "
           "printf '%s\\n' \"$a\"; done; printf x)\n"
           "printf '%s' \"${record%x}\" >> /mnt/hd/calls.txt\n";
}

// A command is the name of a script: a short word of letters, digits, "_"
// and "-". The plug-in's own files (its log, settings file, the options
// files and bypass files all hold a dot) and any other name are refused
// and run nothing, even when a file of that name is there and holds
// commands: a log seeded with a command line stays a log.
TEST_F(ClientScripts, CommandsThatAreNoScriptNameRunNothing) {
    ClientWorld world;
    world.disk.installScript("done");
    world.disk.touchSettingsFile("evil.sh", "touch /mnt/hd/pwned-evil\n");
    world.disk.touchSettingsFile("VornClient.log", "touch /mnt/hd/pwned-log\n");
    world.disk.touchSettingsFile("0011223344AA.ini", "touch /mnt/hd/pwned-options\n");
    const std::string longName(33, 'a');
    world.disk.touchSettingsFile(longName, "touch /mnt/hd/pwned-long\n");
    world.start();
    {
        std::ofstream ini(world.disk.settingsDir() + "/VornClient.ini", std::ios::app);
        ini << "touch /mnt/hd/pwned-ini\n";
    }
    Connected server(world, world.lan.mac(world.serverHost), "Lounge", 54492);
    EXPECT_TRUE(server.status("evil.sh\tVornClient.log\tVornClient.ini\t0011223344AA.ini\t" +
                              longName + "\tevil.sh@a@\tbad\nname\t")
                    .empty());
    for (const char *name : {"evil", "log", "ini", "options", "long"}) {
        EXPECT_FALSE(std::filesystem::exists(world.disk.root() + "/pwned-" + name)) << name;
    }
    for (const std::string &line :
         {std::string("  Refused command 'evil.sh': not a script name."),
          std::string("  Refused command 'VornClient.log': not a script name."),
          std::string("  Refused command 'VornClient.ini': not a script name."),
          "  Refused command '" + longName + "': not a script name.",
          std::string("  Refused command 'bad\\x0Aname': not a script name.")}) {
        EXPECT_TRUE(world.box->waitConsole(line)) << line;
    }
}

// While one server's scripts hang (four shares whose script waits as a
// mount of a silent port does), the box goes on: another server's status
// runs its script at once, and keys are handled.
TEST_F(ClientScripts, HangingScriptsOfOneServerLeaveTheBoxAndTheOtherServersServed) {
    ClientWorld world;
    world.disk.touchSettingsFile("http", recordsItsCall() + "sleep 20\necho '0,0,no answer'\n");
    world.disk.installScript("done");
    world.start();
    Connected hostile(world, "0011223344AA", "Hostile", 54492);
    Connected honest(world, "0011223344BB", "Honest", 54493);
    hostile.server.send(statusMessage(0, hostile.mac, hostile.name, hostile.ip,
                                      "http@8001@8002@8003@8004@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world.disk).size() == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    world.box->key(RKEY_Sat);   // the main screen opens
    auto keyMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0);
    t0 = std::chrono::steady_clock::now();
    std::vector<ScriptCall> calls = honest.status("");
    auto honestMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0);
    std::printf("while a script hangs: a key took %.1f ms, another server's script ran after "
                "%.1f ms\n", keyMs.count(), honestMs.count());
    // Only the first hanging run has started: the hostile server's runs
    // come one after another, and the honest one's did not wait for them.
    EXPECT_EQ(readCalls(world.disk).front(), hostile.call("http", "8001"));
    EXPECT_EQ(readCalls(world.disk).size(), 2u);
    EXPECT_LT(honestMs.count(), 5000.0);
}

// Programs the owner puts in /mnt/hd/bin, or in the settings folder's
// bin/, are found by a client script before the system's.
TEST_F(ClientScripts, ProgramsInTheDisksBinFoldersAreFound) {
    ClientWorld world;
    std::filesystem::create_directories(world.disk.root() + "/bin");
    std::filesystem::create_directories(world.disk.settingsDir() + "/bin");
    writeFile(world.disk.root() + "/bin/vorn-owner", "#!/bin/sh\necho from-disk\n", 0755);
    writeFile(world.disk.settingsDir() + "/bin/vorn-beside", "#!/bin/sh\necho beside\n", 0755);
    world.disk.touchSettingsFile("probe", "echo \"1,1,$(vorn-owner) $(vorn-beside)\"\n");
    world.disk.installScript("done");
    world.start();
    Connected server(world, world.lan.mac(world.serverHost), "Lounge", 54492);
    server.status("probe\t");
    EXPECT_TRUE(world.box->waitConsole(
        "  Command running = 1, success = 1, description = 'from-disk beside'."));
}

// A start that fails is shown on the main screen with its description and
// tried again while the server lists it: 15 s later, then 30 s; Recall
// tries it at once (the next wait 60 s). Once the mount can succeed, it does at the next try,
// with no new message from the server.
TEST_F(ClientScripts, FailedStartIsShownAndTriedAgainUntilItSucceeds) {
    ClientWorld world;
    world.manualClock = true;
    world.disk.touchSettingsFile(
        "flaky", recordsItsCall() +
                     "if [ -f /mnt/hd/ready ]; then echo '1,1,mounted'; else "
                     "echo '0,0,mount error: host is down'; fi\n");
    world.disk.installScript("done");
    world.start();
    Connected server(world, world.lan.mac(world.serverHost), "Lounge", 54492);
    auto flakyCalls = [&] {
        size_t n = 0;
        for (const ScriptCall &c : readCalls(world.disk)) {
            n += c.command == "flaky";
        }
        return n;
    };
    // Time passes with the server answering, as a live one does.
    auto pass = [&](unsigned long ticks) {
        while (ticks > 0) {
            unsigned long step = std::min(ticks, 1000ul);
            server.server.send(shortMessage(3, server.mac));
            waitDelivered(world.lan, world.serverHost, world.clientHost, 54492);
            world.box->advance(step);
            ticks -= step;
        }
    };
    server.status("flaky@video@\t");
    ASSERT_EQ(flakyCalls(), 1u);
    ASSERT_TRUE(world.box->waitConsole("  Start of 'flaky' for server 'Lounge' failed, trying "
                                       "again in 15 s."));
    world.box->key(RKEY_Sat);
    ASSERT_TRUE(eventually([&] {
        return menuLineHasColour(world.box->snapshot(world.disk.root() + "/failed.png"), 1,
                                 KIT_COLOUR_DISABLED_TEXT);
    })) << "no share line under the server";
    std::vector<unsigned char> failed = world.box->snapshot(world.disk.root() + "/failed.png");
    EXPECT_TRUE(world.box->waitConsole("  flaky video: failed - mount error: host is down"));
    pass(1499);
    EXPECT_EQ(flakyCalls(), 1u) << "tried again before its 15 s";
    pass(2);
    EXPECT_TRUE(eventually([&] { return flakyCalls() == 2u; }));
    world.box->key(RKEY_Recall);
    EXPECT_TRUE(eventually([&] { return flakyCalls() == 3u; })) << "Recall did not try it";
    writeFile(world.disk.root() + "/ready", "");
    pass(1500 * 4 + 1);   // the wait has doubled twice: 60 s
    EXPECT_TRUE(eventually([&] { return flakyCalls() == 4u; }));
    EXPECT_TRUE(world.box->waitConsole(
        "  Command running = 1, success = 1, description = 'mounted'."));
    EXPECT_TRUE(world.box->waitConsole("  flaky video: started - mounted"));
    std::vector<unsigned char> started;
    EXPECT_TRUE(eventually([&] {
        started = world.box->snapshot(world.disk.root() + "/started.png");
        return started != failed;
    })) << "the share line still shows the failure";
    pass(30000);
    EXPECT_EQ(flakyCalls(), 4u) << "a share that started is not tried again";
}

// A result that comes in while the settings screen is shown over the main
// screen leaves the settings screen as it is.
TEST_F(ClientScripts, ResultUnderTheSettingsScreenLeavesItShown) {
    ClientWorld world;
    world.disk.touchSettingsFile("slow", recordsItsCall() + "sleep 1\necho '0,0,no answer'\n");
    world.disk.installScript("done");
    world.start();
    Connected server(world, world.lan.mac(world.serverHost), "Lounge", 54492);
    server.server.send(statusMessage(0, server.mac, server.name, server.ip, "slow@a@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world.disk).size() == 1; }));
    world.box->key(RKEY_Sat);
    world.box->key(RKEY_F4);   // the settings screen, over the list
    std::vector<unsigned char> settings = world.box->snapshot(world.disk.root() + "/settings.png");
    ASSERT_TRUE(world.box->waitConsole("  Start of 'slow' for server 'Lounge' failed"));
    world.box->command("tick");   // an idle event or more after the result
    EXPECT_EQ(world.box->snapshot(world.disk.root() + "/after.png"), settings);
    world.box->key(RKEY_Exit);   // back to the list, which shows the result now
    EXPECT_TRUE(world.box->waitConsole("  slow a: failed - no answer"));
}

}  // namespace
}  // namespace vorn::test::client
