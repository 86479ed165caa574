// The client's reading of a discovery datagram: the input is the bytes of
// one datagram as received (a NUL follows them, as in the client's
// buffer). It is a VornServer's when it starts with the start marker, with
// a valid id only when a tab, 12 upper-case hex digits and a tab follow;
// the id text is those 12 bytes as a string. Its fields, each cut at its
// width, are what lies between the tabs up to the first field that is too
// long or has no tab; the services text follows up to the line feed. No
// byte past the datagram's NUL is read.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "discovery.h"
#include "fuzz_box.h"
#include "wire.h"

namespace {

const size_t kBufferSize = 10240;   // the client's datagram buffer

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// One field as the reader takes it: at most width characters before the
// separator or the string's end; false when the reading stops there.
bool field(const std::string &text, size_t *at, char separator, size_t width, std::string *out)
{
    size_t n = 0;
    while (*at + n < text.size() && text[*at + n] != separator && n < width) {
        n++;
    }
    *out = text.substr(*at, n);
    bool goesOn = *at + n < text.size() && text[*at + n] == separator;
    *at += n + 1;
    return goesOn;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kBufferSize) {
        size = kBufferSize;
    }
    std::vector<char> datagram(data, data + size);
    datagram.push_back('\0');
    int length = static_cast<int>(size);

    char uniqueId[WIRE_UNIQUE_ID_LENGTH + 1];
    std::memset(uniqueId, 'x', sizeof uniqueId);
    int kind = discReadDatagram(datagram.data(), length, uniqueId);

    std::string bytes(datagram.data(), size);
    bool marker = bytes.compare(0, 10, WIRE_DGRAM_START) == 0;
    bool validId = size >= 24 && bytes[10] == '\t' && bytes[23] == '\t';
    for (size_t i = 11; validId && i < 23; i++) {
        validId = isUpperHex(bytes[i]);
    }
    int expected = !marker ? DISC_NOT_SERVER : validId ? DISC_SERVER : DISC_BAD_ID;
    FUZZ_CHECK(kind == expected, "the datagram reads as kind " + std::to_string(kind));
    std::string idText = size > 11 ? bytes.substr(11, 12) : "";
    idText = idText.substr(0, idText.find('\0'));
    FUZZ_CHECK(std::memchr(uniqueId, '\0', sizeof uniqueId) != nullptr && uniqueId == idText,
               "the id text is the 12 bytes behind the marker's tab");

    static DiscFields fields;
    std::memset(&fields, 'x', sizeof fields);
    discReadFields(datagram.data(), &fields);
    const std::string text(datagram.data());   // the reader sees a string
    const char *got[6] = {fields.marker, fields.idField, fields.ipField,
                          fields.name,   fields.sysId,   fields.port};
    const size_t widths[6] = {32, 32, 32, 64, 32, 32};
    size_t at = 0;
    bool goesOn = true;
    for (int i = 0; i < 6; i++) {
        std::string want;
        if (goesOn) {
            goesOn = field(text, &at, '\t', widths[i], &want);
        }
        FUZZ_CHECK(std::memchr(got[i], '\0', widths[i] + 1) != nullptr && want == got[i],
                   "field " + std::to_string(i) + " is '" + want + "', read '" +
                       std::string(got[i], strnlen(got[i], widths[i] + 1)) + "'");
    }
    std::string rest;
    if (goesOn) {
        (void)field(text, &at, '\n', 1034, &rest);
    }
    FUZZ_CHECK(std::memchr(fields.rest, '\0', sizeof fields.rest) != nullptr && rest == fields.rest,
               "the services text is the rest of the line");
    if (kind == DISC_SERVER && goesOn) {
        FUZZ_CHECK(idText == fields.idField, "the id field holds the id");
    }
    return 0;
}
