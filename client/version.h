/* Client identity: the plug-in's name, version and TAP id, read by the
 * lifecycle module (plug-in header) and the settings screen (its title). */
#ifndef VORN_CLIENT_VERSION_H
#define VORN_CLIENT_VERSION_H

#define CLIENT_NAME "VornClient"
#define CLIENT_VERSION VORN_VERSION /* its line of the VERSION file */
#define CLIENT_TAP_ID 0x4B525713

#endif
