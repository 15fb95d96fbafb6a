/*
 * Makes up password entries from the uid alone and refuses the other lookups. getpwuid_r does the
 * work and puts its strings in the caller's buffer; getpwuid passes it the static entry and buffer
 * below, so each call overwrites the entry handed out before. Refusals report EACCES in two ways:
 * the _r forms return it and null the result, the others put it in errno.
 */
#define _GNU_SOURCE
#include "pwstub/pwstub.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static const char kUnknown[] = "<unknown>";

/* Shared by every caller of the non-reentrant form, as the standard allows. */
static struct passwd g_entry;
static struct passwd* g_result;
static char g_buffer[1023];

EXPORT int getpwuid_r(uid_t uid, struct passwd* pwd, char* buf, size_t buflen,
                      struct passwd** result) {
  /* "uid=", at most ten digits for a 32-bit uid and the terminator take 15 bytes, so the name is
     never cut. */
  char name[32];
  const int n = snprintf(name, sizeof(name), "uid=%u", (unsigned)uid);
  *result = NULL;
  /* For uid 7, n is 5 and 5 + 1 + 10 = 16 bytes are needed. With 15 the caller gets ERANGE, a null
     result and an untouched pwd and buf. */
  if (buflen < (size_t)n + 1 + sizeof(kUnknown)) return ERANGE;
  memcpy(buf, name, (size_t)n + 1);
  char* unknown = buf + n + 1;
  memcpy(unknown, kUnknown, sizeof(kUnknown));
  pwd->pw_name = buf;
  pwd->pw_passwd = unknown;
  pwd->pw_gecos = unknown;
  pwd->pw_dir = unknown;
  pwd->pw_shell = unknown;
  pwd->pw_uid = uid;
  /* The caller's own group, never a made-up root group. */
  pwd->pw_gid = getgid();
  *result = pwd;
  return 0;
}

EXPORT struct passwd* getpwuid(uid_t uid) {
  const int rc = getpwuid_r(uid, &g_entry, g_buffer, sizeof(g_buffer), &g_result);
  errno = rc;
  return rc == 0 ? g_result : NULL;
}

EXPORT int getpwnam_r(const char* name, struct passwd* pwd, char* buf, size_t buflen,
                      struct passwd** result) {
  (void)name, (void)pwd, (void)buf, (void)buflen;
  *result = NULL;
  /* Nonzero, because 0 with a null result would mean that no such user exists. */
  return EACCES;
}

EXPORT int getpwent_r(struct passwd* pwd, char* buf, size_t buflen, struct passwd** result) {
  (void)pwd, (void)buf, (void)buflen;
  *result = NULL;
  return EACCES;
}

EXPORT int getgrnam_r(const char* name, struct group* grp, char* buf, size_t buflen,
                      struct group** result) {
  (void)name, (void)grp, (void)buf, (void)buflen;
  *result = NULL;
  return EACCES;
}

EXPORT int getgrgid_r(gid_t gid, struct group* grp, char* buf, size_t buflen,
                      struct group** result) {
  (void)gid, (void)grp, (void)buf, (void)buflen;
  *result = NULL;
  return EACCES;
}

EXPORT int getgrent_r(struct group* grp, char* buf, size_t buflen, struct group** result) {
  (void)grp, (void)buf, (void)buflen;
  *result = NULL;
  return EACCES;
}

EXPORT struct passwd* getpwnam(const char* name) {
  (void)name;
  /* A null return alone could read as an unknown name; errno marks it as a refusal. */
  errno = EACCES;
  return NULL;
}

EXPORT struct passwd* getpwent(void) {
  errno = EACCES;
  return NULL;
}

EXPORT struct group* getgrnam(const char* name) {
  (void)name;
  errno = EACCES;
  return NULL;
}

EXPORT struct group* getgrgid(gid_t gid) {
  (void)gid;
  errno = EACCES;
  return NULL;
}

EXPORT struct group* getgrent(void) {
  errno = EACCES;
  return NULL;
}

EXPORT int getpw(uid_t uid, char* buf) {
  (void)uid, (void)buf;
  errno = EACCES;
  return -1;
}
