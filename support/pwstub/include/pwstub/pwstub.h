/* libpwstub defines the C library's user and group database lookups under
 * their standard names (declared in <pwd.h> and <grp.h>). Loaded ahead of the
 * C library (LD_PRELOAD), it keeps a program from reading the system's user
 * and group databases:
 *
 *  - getpwuid and getpwuid_r always succeed with a made-up entry: user name
 *    "uid=<uid>", password, gecos, home directory and shell "<unknown>", the
 *    uid asked for and the caller's real group id;
 *  - getpwnam, getpwent, getgrnam, getgrgid, getgrent (and their _r forms)
 *    and getpw fail with EACCES.
 */
#ifndef PWSTUB_PWSTUB_H
#define PWSTUB_PWSTUB_H

#include <grp.h>
#include <pwd.h>

#endif
