/* Client lifecycle: identity, start-up, event dispatch and exit steps.
 * The firmware calls TAP_Main once and TAP_EventHandler for every event,
 * all on its one thread. TAP_Main returns 1 even when a start-up step has
 * already asked the firmware to end the plug-in (port taken). */
#ifndef VORN_CLIENT_MAIN_H
#define VORN_CLIENT_MAIN_H

#include "tap.h"
#include "version.h"

#endif
