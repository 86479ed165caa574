/* Status icons of the main screen: four 28 x 28 ARGB images, running or
 * not, each also with the mark of a service excluded from the automatic
 * start. The pixels are drawn once, on first use, into static arrays. */
#ifndef VORN_SERVER_ICONS_H
#define VORN_SERVER_ICONS_H

#include "kit.h"

#define ICN_SIZE 28

extern TYPE_GrData _greenGd;
extern TYPE_GrData _redGd;
extern TYPE_GrData _forbidden_greenGd;
extern TYPE_GrData _forbidden_redGd;

void icnInitialise(void);

#endif
