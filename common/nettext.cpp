/* Network text escape: see nettext.h. Bytes of 0x80 and above pass, since
 * box names may be Latin-1 or UTF-8; only what a terminal, a log reader or
 * the OSD would act on is rewritten. */
#include "nettext.h"

static int ntIsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

int ntNeedsEscape(const char *text)
{
    for (; *text != '\0'; text++) {
        if (ntIsControl((unsigned char)*text)) {
            return 1;
        }
    }
    return 0;
}

int ntEscape(char *out, int size, const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    int n = 0;

    for (; *text != '\0'; text++) {
        unsigned char c = (unsigned char)*text;
        if (!ntIsControl(c)) {
            if (n + 1 >= size) {
                break;
            }
            out[n++] = (char)c;
            continue;
        }
        if (n + 4 >= size) {
            break;
        }
        out[n++] = '\\';
        out[n++] = 'x';
        out[n++] = hex[c >> 4];
        out[n++] = hex[c & 0x0F];
    }
    out[n] = '\0';
    return n;
}
