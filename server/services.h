/* Service scripts: the service table built from the scripts in the
 * settings folder, the runs over all services, the start and stop of one
 * service and its start exclusion, and the services text. Called from
 * TAP_Main, the main screen's keys and the exit steps. Every script runs on
 * the event thread, bounded by the shared runner's time limit: no event is
 * handled meanwhile. Knows nothing of the screens or the network: the
 * announce callback tells whoever announces the services. */
#ifndef VORN_SERVER_SERVICES_H
#define VORN_SERVER_SERVICES_H

#include <stddef.h>

#include "tap.h"

#define SVC_FOLDER "/mnt/hd/ProgramFiles/Settings/VornServer"
#define SVC_SERVICES_SIZE 1024

#define SVC_PROTO_SIZE 1025
#define SVC_DESC_SIZE 513

/* What a service script reported in its first output record. */
typedef struct {
    int status;                           /* first number of the output, 0 when none */
    char protocol[SVC_PROTO_SIZE];        /* entry to announce, "NULL" for none */
    char description[SVC_DESC_SIZE];      /* line text of the main screen */
} SvcResult;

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

/* Told after every re-evaluation but the shutdown run: the services text
 * may have changed. */
typedef void (*SvcAnnounce)(void);

void svcSetAnnounce(SvcAnnounce announce);
/* Frees the service table (also before each new run). */
void svcClose(void);
void runScripts(int mode);
/* action 0 start, 2 stop, of the service at index; 1 when it ran, 0 when
 * there is no such service. */
int controlServer(int index, int action);
/* Switches the service's start exclusion marker; 1 when there is such a service. */
int svcToggleBypass(int index);
/* Reads a script's output (a string) as "%d,%1024[^,],%512[^\n]", or with
 * at most 30 characters of description when shortDescription is set; the
 * fields it does not give are 0 and empty. */
void svcReadResult(const char *output, int shortDescription, SvcResult *result);
/* 1 when the first length bytes of a script's output decide what
 * svcReadResult reads: more output could change nothing. */
int svcRecordComplete(const char *text, size_t length);
/* A table text, "" where its allocation failed. */
const char *svcText(const char *text);

#endif
