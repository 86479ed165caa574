// The firmware's view of the disk: the current folder, names relative to it,
// and the table of open file handles. Firmware paths ("/ProgramFiles/x")
// map below the configured disk folder; a path that would climb above the
// disk's root is refused, so no plug-in name reaches a file outside the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "firmware.hpp"

namespace vorn::fw {

// Turns the names plug-ins pass into host paths and serves open, read, write, close and delete
// calls on them. A name goes through checkName and resolve to a normalised firmware path, then
// through hostPath to the host's path; changeDir skips checkName, since it takes whole paths.
// Calls that open something end in newHandle, which stores an OpenFile in files_, and later calls
// find it again through file(). Handle 0 means failure. Playback shares the table, but its entry
// carries only a path and no descriptor, so a found handle does not yet mean a readable file.
bool Firmware::resolve(const char *name, std::string *fwPath) const {
    if (!name || !*name) {
        return false;
    }
    std::string full = name[0] == '/' ? std::string(name) : currentDir_ + "/" + name;
    std::vector<std::string> parts;
    size_t pos = 0;
    // The bound is <= so that a trailing slash ends in one last empty part, which is skipped;
    // after the final part pos is size + 1 and the loop stops. In the folder "/a", the name
    // "../b//c" becomes "/a/../b//c" and comes out as "/b/c".
    while (pos <= full.size()) {
        size_t end = full.find('/', pos);
        if (end == std::string::npos) {
            end = full.size();
        }
        std::string part = full.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (parts.empty()) {
                return false;
            }
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto &p : parts) {
        out += "/" + p;
    }
    *fwPath = out.empty() ? "/" : out;
    return true;
}

// Joins without adding a slash: fwPath must come from resolve and so start with one, and configure
// has cut a trailing slash off diskDir.
std::string Firmware::hostPath(const std::string &fwPath) const {
    return fwPath == "/" ? config_.diskDir : config_.diskDir + fwPath;
}

bool Firmware::changeDir(const char *path) {
    // Reporting the misuse does not end the call: a relative path is still resolved against the
    // current folder, and null fails in resolve. currentDir_ changes only once the target is known
    // to be a folder.
    if (!path || path[0] != '/') {
        misuse("TAP_Hdd_ChangeDir", path ? "\"" + std::string(path) + "\" is not an absolute folder"
                                         : std::string("path null"));
    }
    std::string fw;
    struct stat st;
    if (!resolve(path, &fw) || ::stat(hostPath(fw).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    currentDir_ = fw;
    return true;
}

bool Firmware::exists(const char *name) {
    if (!checkName("TAP_Hdd_Exist", name)) {
        return false;
    }
    std::string fw;
    struct stat st;
    return resolve(name, &fw) && ::stat(hostPath(fw).c_str(), &st) == 0;
}

int Firmware::newHandle(OpenFile file) {
    // The counter may wrap to 0, which callers read as failure, and after a wrap it may meet
    // handles still open; both are passed over.
    while (nextFile_ == 0 || files_.count(nextFile_)) {
        ++nextFile_;
    }
    dword handle = nextFile_++;
    files_.emplace(handle, std::move(file));
    return static_cast<int>(handle);
}

// The pointer goes into the map's own entry, so it holds until that handle is erased.
OpenFile *Firmware::file(TYPE_File f, const char *call) {
    auto it = files_.find(f);
    if (it == files_.end()) {
        misuse(call, "file " + std::to_string(f) + " is not an open file");
        return nullptr;
    }
    return &it->second;
}

TYPE_File Firmware::fopen(const char *name) {
    std::string fw;
    if (!checkName("TAP_Hdd_Fopen", name) || !resolve(name, &fw)) {
        return 0;
    }
    std::string host = hostPath(fw);
    struct stat st;
    // Only regular files open here; a folder gets its handle from create instead.
    if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    UniqueFd fd(::open(host.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        // A file that cannot be opened for writing still opens for reading; fwrite on such a
        // handle then returns 0 blocks.
        fd.reset(::open(host.c_str(), O_RDONLY | O_CLOEXEC));
    }
    if (!fd.valid()) {
        return 0;
    }
    OpenFile f;
    f.fd = std::move(fd);
    f.linuxPath = std::string(kLinuxDiskPath) + fw;
    return static_cast<TYPE_File>(newHandle(std::move(f)));
}

TYPE_File Firmware::create(const char *name, byte attr) {
    // An unknown attribute is reported here and then opens nothing below, so the call returns 0.
    if (attr != ATTR_NORMAL && attr != ATTR_FOLDER) {
        misuse("TAP_Hdd_Create", "attribute " + std::to_string(attr) + ", not " +
                                     std::to_string(ATTR_NORMAL) + " (file) or " +
                                     std::to_string(ATTR_FOLDER) + " (folder)");
    }
    std::string fw;
    if (!checkName("TAP_Hdd_Create", name) || !resolve(name, &fw) || fw == "/") {
        return 0;
    }
    std::string host = hostPath(fw);
    UniqueFd fd;
    if (attr == ATTR_FOLDER) {
        // A folder that exists already is taken as created. If the name belongs to a file instead,
        // mkdir also gives EEXIST, and O_DIRECTORY then makes the open fail.
        if (::mkdir(host.c_str(), 0755) != 0 && errno != EEXIST) {
            return 0;
        }
        fd.reset(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else if (attr == ATTR_NORMAL) {
        // An existing file is emptied, not refused.
        fd.reset(::open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    }
    if (!fd.valid()) {
        return 0;
    }
    OpenFile f;
    f.fd = std::move(fd);
    f.linuxPath = std::string(kLinuxDiskPath) + fw;
    return static_cast<TYPE_File>(newHandle(std::move(f)));
}

dword Firmware::flen(TYPE_File f) {
    OpenFile *of = file(f, "TAP_Hdd_Flen");
    struct stat st;
    if (!of || !of->fd.valid() || ::fstat(of->fd.get(), &st) != 0) {
        return 0;
    }
    return static_cast<dword>(st.st_size);
}

// The buffer and sizes of a read or write; false when it cannot be made.
bool Firmware::checkTransfer(const char *call, const void *buf, dword blockSize, dword count) {
    if (!buf) {
        misuse(call, "buffer null");
    }
    if (blockSize == 0) {
        misuse(call, "block size 0");
    }
    // The test for 0 must stand before the division. Where size_t has 32 bits, 65536 blocks of
    // 65536 bytes would multiply to 0 and slip through the heap check as an empty transfer.
    if (!buf || blockSize == 0 || count > SIZE_MAX / blockSize) {
        return false;
    }
    return checkHeapRange(call, buf, static_cast<size_t>(blockSize) * count, "the buffer");
}

dword Firmware::fread(void *buf, dword blockSize, dword count, TYPE_File f) {
    OpenFile *of = file(f, "TAP_Hdd_Fread");
    if (!checkTransfer("TAP_Hdd_Fread", buf, blockSize, count)) {
        return 0;
    }
    if (!of || !of->fd.valid() || blockSize == 0 || !buf || count > SIZE_MAX / blockSize) {
        return 0;
    }
    size_t want = static_cast<size_t>(blockSize) * count;
    size_t got = 0;
    auto *p = static_cast<char *>(buf);
    // A short read is continued; end of file or an error ends the loop, and what has arrived until
    // then counts.
    while (got < want) {
        ssize_t n = ::read(of->fd.get(), p + got, want - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    // Only whole blocks are reported: with 1300 bytes left, a read of 4 blocks of 512 returns 2,
    // though all 1300 bytes are in the buffer and the file position has moved past them.
    return static_cast<dword>(got / blockSize);
}

dword Firmware::fwrite(const void *buf, dword blockSize, dword count, TYPE_File f) {
    OpenFile *of = file(f, "TAP_Hdd_Fwrite");
    if (!checkTransfer("TAP_Hdd_Fwrite", buf, blockSize, count)) {
        return 0;
    }
    if (!of || !of->fd.valid() || blockSize == 0 || !buf || count > SIZE_MAX / blockSize) {
        return 0;
    }
    size_t want = static_cast<size_t>(blockSize) * count;
    size_t done = 0;
    const auto *p = static_cast<const char *>(buf);
    while (done < want) {
        ssize_t n = ::write(of->fd.get(), p + done, want - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<dword>(done / blockSize);
}

void Firmware::fclose(TYPE_File f) {
    if (!file(f, "TAP_Hdd_Fclose")) {
        return;
    }
    // The handle of the running playback stays in the table, since getPlayInfo keeps handing it
    // out; stopPlay erases it.
    if (f != playFile_) {
        files_.erase(f);
    }
}

int Firmware::remove(const char *name) {
    std::string fw;
    if (!checkName("TAP_Hdd_Delete", name) || !resolve(name, &fw) || fw == "/") {
        return -1;
    }
    std::string host = hostPath(fw);
    struct stat st;
    // lstat looks at the name itself, so a symbolic link to a folder is unlinked and its target
    // stays.
    if (::lstat(host.c_str(), &st) != 0) {
        return -1;
    }
    // rmdir takes only an empty folder, so a folder with files in it gives -1.
    int rc = S_ISDIR(st.st_mode) ? ::rmdir(host.c_str()) : ::unlink(host.c_str());
    return rc == 0 ? 0 : -1;
}

bool Firmware::filePath(TYPE_File f, char *out, dword size) {
    OpenFile *of = file(f, "FW_FilePath");
    // The terminating null needs room too: "/mnt/hd/a.bin" has 13 characters and needs a size of
    // 14. On failure out is left untouched.
    if (!of || !out || size == 0 || of->linuxPath.size() + 1 > size) {
        return false;
    }
    std::memcpy(out, of->linuxPath.c_str(), of->linuxPath.size() + 1);
    return true;
}

}  // namespace vorn::fw
