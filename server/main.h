/* Server lifecycle: the plug-in's identity, its start-up, the event
 * dispatch and the exit steps. TAP_Main and TAP_EventHandler are called by
 * the firmware on its one thread. The exit steps may run more than once
 * (exit button then stop event), so every handle they close is marked closed. */
#ifndef VORN_SERVER_MAIN_H
#define VORN_SERVER_MAIN_H

#include "tap.h"

/* The exit steps: every module's close, in order. */
void exitRoutine(void);

#endif
