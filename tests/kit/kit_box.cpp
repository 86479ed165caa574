// The in-process box of the kit tests and their main(): namespaces first,
// then the tests. See kit_box.h.
#include "kit_box.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "wire.h"

namespace fs = std::filesystem;

namespace kittest {

namespace {

// Set once by main() before any test runs. freshBox() deletes everything in it, so it must only
// ever name the folder made for this process.
std::string gDisk;        // host folder of the disk
int gConsole = -1;        // master side of the box's console
// Stays empty until modelsDat() has written the file, which is also how main() knows whether there
// is one to remove.
std::string gModelsDat;   // host path of the test firmware data file

// Low byte first, and only the low 16 bits count: 22010 is 0x55FA and goes out as FA 55.
void putLe16(std::string *out, unsigned v)
{
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

void putLe32(std::string *out, uint32_t v)
{
    byte word[4];
    wirePutLe32(word, v);
    out->append(reinterpret_cast<const char *>(word), sizeof word);
}

// Appends one fixed-size record: 2 bytes of id, 64 of name, 254 reserved, 4 of remote type and 24
// of zeros, 348 in all.
void putModel(std::string *out, unsigned systemId, const std::string &name, uint32_t remote)
{
    size_t start = out->size();
    putLe16(out, systemId);
    std::string field = name;
    // Pads a short name with NULs and cuts a longer one, so the fields behind it keep their
    // offsets.
    field.resize(64, '\0');
    *out += field;
    out->append(254, '\x5A');   // reserved bytes the kit must skip
    putLe32(out, remote);
    out->append(24, '\0');
    EXPECT_EQ(out->size() - start, 348u);
}

}  // namespace

const std::string &diskDir() { return gDisk; }

// Anything a test wrote to the disk earlier is gone after this call, so files must be written
// after it. adjust runs once the defaults are in place and can therefore override each of them.
void freshBox(const std::function<void(vorn::fw::BoxConfig &)> &adjust)
{
    // Only the entries go; the folder itself must stay, because it is the one bound on /mnt/hd.
    for (const auto &entry : fs::directory_iterator(gDisk)) {
        fs::remove_all(entry.path());
    }
    vorn::fw::BoxConfig config;
    config.diskDir = gDisk;
    config.mac = {0x00, 0x1C, 0xA2, 0x10, 0x20, 0x3F};
    config.firmwareDat = modelsDat();
    if (adjust) {
        adjust(config);
    }
    vorn::fw::configure(config);
    // Drops what earlier output left on the console, so the next call returns only what this box
    // wrote.
    takeConsole();
}

// Plain concatenation, so a firmware path has to start with a slash.
static std::string hostPath(const std::string &fwPath) { return gDisk + fwPath; }

void makeFolder(const std::string &fwPath) { fs::create_directories(hostPath(fwPath)); }

// Creates missing parent folders and replaces an existing file. Binary mode keeps "\r\n" as given,
// and the stream closes on return, so the kit can read the whole file at once.
void writeFile(const std::string &fwPath, const std::string &content)
{
    fs::path path(hostPath(fwPath));
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A missing file reads as an empty string; use fileExists() to tell the two apart.
std::string readFile(const std::string &fwPath)
{
    std::ifstream in(hostPath(fwPath), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool fileExists(const std::string &fwPath) { return fs::exists(hostPath(fwPath)); }

// Reads the master side until the marker comes through. If the marker could not be written, 50 ms
// of silence counts as the end instead.
std::string takeConsole()
{
    // The terminal hands written bytes to its master side a little later,
    // in order: a marker written now arrives after everything before it.
    static const std::string marker = "\x01kit-console-marker\x01";
    int slave = ::open("/dev/pts/0", O_WRONLY | O_NOCTTY);
    if (slave >= 0) {
        ssize_t n = ::write(slave, marker.data(), marker.size());
        ::close(slave);
        // A partly written marker would never be found, so -1 switches the loop below to waiting
        // for silence. The descriptor itself is already closed.
        if (n != static_cast<ssize_t>(marker.size())) {
            slave = -1;
        }
    }
    std::string out;
    char buf[4096];
    size_t at = std::string::npos;
    for (int waits = 0; waits < 100; waits++) {   // at most 5 s
        struct pollfd p = {gConsole, POLLIN, 0};
        // While the marker is outstanding, a quiet interval only means that the terminal is late,
        // so the loop goes on.
        if (::poll(&p, 1, 50) <= 0) {
            if (slave < 0) {
                break;
            }
            continue;
        }
        ssize_t n = ::read(gConsole, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        // Searches all the text so far, not just this read, since the marker may be split over two
        // reads.
        if (slave >= 0 && (at = out.find(marker)) != std::string::npos) {
            out.erase(at, marker.size());
            break;
        }
    }
    return out;
}

// Pixels are stored as R, G, B, A bytes, row by row; opaque black (0, 0, 0, 255) gives 0xFF000000.
// The point must lie on the screen, as nothing is checked here.
uint32_t Screen::argb(int x, int y) const
{
    const uint8_t *p = &rgba[(static_cast<size_t>(y) * vorn::fw::kScreenWidth + x) * 4];
    return (uint32_t(p[3]) << 24) | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

int Screen::countNot(int x, int y, int w, int h, uint32_t colour) const
{
    int n = 0;
    for (int yy = y; yy < y + h; yy++) {
        for (int xx = x; xx < x + w; xx++) {
            n += argb(xx, yy) != colour ? 1 : 0;
        }
    }
    return n;
}

int Screen::count(int x, int y, int w, int h, uint32_t colour) const
{
    return w * h - countNot(x, y, w, h, colour);
}

Screen screen() { return Screen{vorn::fw::screenRgba()}; }

std::string modelsDat()
{
    if (!gModelsDat.empty()) {
        return gModelsDat;
    }
    std::string data = "VORNFWDT";
    putLe32(&data, 3);   // version
    // Must equal the number of putModel() calls below.
    putLe32(&data, 2);   // two model records follow
    putModel(&data, 22010, "Vorn 2010 HD", 2);
    putModel(&data, 11111, "Vorn 1111", 1);
    // The process id keeps test programs running side by side from sharing, and later removing,
    // one file.
    gModelsDat = fs::temp_directory_path() / ("kit-models-" + std::to_string(::getpid()) + ".dat");
    std::ofstream out(gModelsDat, std::ios::binary | std::ios::trunc);
    out << data;
    return gModelsDat;
}

void KitTest::SetUp() { freshBox(); }

// Kit state is shared by all tests in the process, so it is reset here even when a test stopped
// early at a failed ASSERT.
void KitTest::TearDown()
{
    INICloseFile();
    LangUnloadStrings();
    // Closes the keyboard the way a user does, with the Exit key, and only if a test left it open.
    if (OSDMenuKeyboard_isVisible()) {
        word event = EVT_KEY;
        dword key = RKEY_Exit;
        dword none = 0;
        OSDMenuKeyboard_EventHandler(&event, &key, &none);
    }
    KeyTranslate(false, nullptr);
    OSDMenuDestroyNoOSDUpdate();
    // Goes through all slots, so a test need not keep track of its timers.
    for (int slot = 0; slot < CRON_SLOTS; slot++) {
        cronUnregisterEvent(slot);
    }
}

}  // namespace kittest

int main(int argc, char **argv)
{
    ::umask(022);
    // Listing the tests (as the build does to register them) runs none, so
    // it needs no namespaces.
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    }
    // A writable array, because mkdtemp() replaces the X characters in place.
    char disk[] = "/tmp/kit-disk-XXXXXX";
    if (::mkdtemp(disk) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    kittest::gDisk = disk;
    std::string error;
    kittest::gConsole = vorn::fw::enterBoxNamespaces(disk, &error);
    if (kittest::gConsole < 0) {
        // Without the private console the kit's echo would reach a terminal
        // of the host, so no test runs.
        std::fprintf(stderr, "cannot enter the box's namespaces: %s\n", error.c_str());
        fs::remove_all(disk);
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Kept until the clean-up is done, so that a failed test still decides the exit status.
    int result = RUN_ALL_TESTS();
    vorn::fw::unloadAll();
    fs::remove_all(disk);
    if (!kittest::gModelsDat.empty()) {
        fs::remove(kittest::gModelsDat);
    }
    return result;
}
