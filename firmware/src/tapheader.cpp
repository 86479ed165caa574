// The firmware's side of the plug-in header: the loader's reader with its
// reason as text, and FW_ReadTapHeader for the kit, which also answers for
// the built-in services. The file itself is read by the one reader that the
// kit shares (kit/fw_tapheader.cpp).
#include <string>

#include "firmware_host.hpp"
#include "fw_kit.h"

namespace vorn::fw {

bool readTapHeader(const std::string &path, TYPE_TapHeader *out, std::string *error) {
    const char *why = nullptr;
    bool ok = tapHeaderRead(path.c_str(), out, &why);
    if (!ok && error) {
        *error = why;
    }
    return ok;
}

}  // namespace vorn::fw

extern "C" bool FW_ReadTapHeader(const char *linuxPath, TYPE_TapHeader *out) {
    return linuxPath && out &&
           (vorn::fw::serviceHeader(linuxPath, out) || tapHeaderRead(linuxPath, out, nullptr));
}
