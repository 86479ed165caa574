/* Service scripts: the service table built from the scripts in the
 * settings folder, the runs over all services, the start and stop of one
 * service and its start exclusion, and the services text. Called from
 * TAP_Main, the main screen's keys and the exit steps. Every script runs to
 * its end on the event thread: no event is handled meanwhile. */
#ifndef VORN_SERVER_SERVICES_H
#define VORN_SERVER_SERVICES_H

#include "tap.h"

#define SVC_FOLDER "/mnt/hd/ProgramFiles/Settings/VornServer"
#define SVC_SERVICES_SIZE 1024

#define RUN_Start 0
#define RUN_Status 1
#define RUN_Shutdown 3

extern char **fileArray;      /* service names, fileCount of them */
extern char **descArray;      /* descriptions of the latest result */
extern char **protoArray;     /* protocols of the latest result */
extern int *statusArray;      /* status of the latest result */
extern int *bypassArray;      /* 1 when the run's marker was found */
extern int fileCount;         /* services in the table */
extern char gServicesString[SVC_SERVICES_SIZE]; /* running services, each ended by a tab */

void runScripts(int mode);
/* action 0 start, 2 stop, on the main screen's selected service; 0. */
int controlServer(int action);
dword keypressToggleBypass(dword keyCode, dword state, dword keyIndex);
int qsort_compare(const void *a, const void *b);
/* A table text, "" where its allocation failed. */
const char *svcText(const char *text);

#endif
