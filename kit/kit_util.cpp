/* Small text helpers of the kit. Kept apart from the modules so that each
 * of them cuts and compares texts the same way; all cuts keep the NUL. */
#include "kit_internal.h"

#include <string.h>

void kitCopy(char *dst, const char *src, size_t size)
{
    if (dst == nullptr || size == 0) {
        return;
    }
    size_t n = src != nullptr ? strlen(src) : 0;
    if (n >= size) {
        n = size - 1;
    }
    if (n > 0) {
        memmove(dst, src, n);
    }
    dst[n] = '\0';
}

static char kitLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

bool kitSameNoCase(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (kitLower(a[i]) != kitLower(b[i])) {
            return false;
        }
    }
    return true;
}
