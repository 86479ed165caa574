/* Service scripts: the service table built from the scripts in the
 * settings folder, the runs over all services, the start and stop of one
 * service and its start exclusion, and the services text. Called from
 * TAP_Main, the main screen's keys and the exit steps. Scripts run through
 * the shared runner on its lane SVC_LANE, one after another in the order
 * asked, while events go on being handled; callers learn of the end
 * through their callbacks. Knows nothing of the screens or the network:
 * the announce callback tells whoever announces the services. */
#ifndef VORN_SERVER_SERVICES_H
#define VORN_SERVER_SERVICES_H

#include <stddef.h>

#include "tap.h"

#define SVC_FOLDER "/mnt/hd/ProgramFiles/Settings/VornServer"
#define SVC_SERVICES_SIZE 1024

#define SVC_LANE 0                 /* the runner's lane of every service script */
/* The shutdown run of the exit steps: the plug-in waits for it, at most this
 * long, since it is ending anyway and its services must be let go. */
#define SVC_SHUTDOWN_TIME_MS 60000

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

/* A run's end: the table and the services text hold its results. */
typedef void (*SvcDone)(void);
/* A start's or stop's end: the service's entry holds its result. */
typedef void (*SvcLineDone)(int index);

void svcSetAnnounce(SvcAnnounce announce);
/* Frees the service table (also before each new run). */
void svcClose(void);
/* Queues a run (RUN_Start, RUN_Status, RUN_Shutdown); done (may be NULL)
 * is called at its end, also when the table could not be made. A run the
 * exit steps drop never ends. */
void runScripts(int mode, SvcDone done);
/* Queues action 0 start, 2 stop, of the service at index; done is called
 * once its result is in, before the services are announced. 1 when
 * queued, 0 when there is no such service. */
int controlServer(int index, int action, SvcLineDone done);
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
