/* Client lifecycle: identity, start-up, event dispatch and exit steps. */
#ifndef VORN_CLIENT_MAIN_H
#define VORN_CLIENT_MAIN_H

#include "tap.h"

#define CLIENT_NAME "VornClient"
#define CLIENT_VERSION "1.00-Dev3"
#define CLIENT_TAP_ID 0x4B525713

/* The exit steps; end with TAP_Exit. */
void exitRoutine(void);
/* Remote type of this box, then the settings file. */
void initGlobalVariables(void);

#endif
