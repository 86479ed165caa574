// A plug-in file that only carries a header, for the header reader test.
#include "tap.h"

// C linkage keeps the const header object external.
TAP_PLUGIN_HEADER(0x8E0A1234u, "KitInfo", "A plug-in that carries a header.", "1.2.3",
                  "Kit tests");

int TAP_Main(void) { return 0; }

dword TAP_EventHandler(word event, dword param1, dword param2)
{
    (void)event;
    (void)param2;
    return param1;
}
