/* Prints what the user and group lookups answer; run with and without the
 * stub library preloaded. */
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  struct passwd* pw = getpwuid(getuid());
  printf("getpwuid=%s home=%s gid=%d\n", pw ? pw->pw_name : "(null)", pw ? pw->pw_dir : "(null)",
         pw ? (int)pw->pw_gid : -1);
  errno = 0;
  pw = getpwnam("root");
  printf("getpwnam=%s errno=%s\n", pw ? pw->pw_name : "(null)", errno == EACCES ? "EACCES" : "other");
  errno = 0;
  struct group* gr = getgrgid(0);
  printf("getgrgid=%s errno=%s\n", gr ? gr->gr_name : "(null)", errno == EACCES ? "EACCES" : "other");
  return 0;
}
