/* A preloaded library that watches and steers the system calls of a save,
 * for the tests that must see or hit one instant of it:
 * - PNM_SHIM_LOG names a file to which each linkat, renameat and fsync is
 *   appended as a line: "link", "rename", "fsync-file" or
 *   "fsync-folder INODE" (the folder's inode number).
 * - PNM_SHIM_KILL ends the process with SIGKILL, as a crash would, right
 *   after a linkat that made a name ("after-link") or right before a
 *   renameat ("before-rename").
 * - PNM_SHIM_SWAP holds two paths apart by a tab: right before an openat for
 *   writing that creates nothing (the open of a target written in place),
 *   the first is renamed over the second, once.
 * - PNM_SHIM_FAIL_CLONE=last-block refuses a clone of a range that starts
 *   past a file's first byte (the last partial block of a shorter image,
 *   after its whole blocks are cloned and the target cut) with ENOSPC, as
 *   a file system whose bookkeeping ran out at a later step would.
 * Every other call goes straight to the system. Native Linux (glibc) only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Present, so that a test can tell the library is loaded. */
int pnm_save_call_shim_loaded = 1;

static void Note(const char* text) {
  const char* log = getenv("PNM_SHIM_LOG");
  if (log == NULL || *log == 0) return;
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd == -1) return;
  const ssize_t written = write(fd, text, strlen(text));
  (void)written;
  close(fd);
}

static int KillsAt(const char* instant) {
  const char* kill = getenv("PNM_SHIM_KILL");
  return kill != NULL && strcmp(kill, instant) == 0;
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
  static int (*realLinkat)(int, const char*, int, const char*, int);
  if (realLinkat == NULL) realLinkat = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
  const int result = realLinkat(fromFolder, from, toFolder, to, flags);
  if (result == 0) {
    Note("link\n");
    if (KillsAt("after-link")) raise(SIGKILL);
  }
  return result;
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  static int (*realRenameat)(int, const char*, int, const char*);
  if (realRenameat == NULL) realRenameat = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  if (KillsAt("before-rename")) raise(SIGKILL);
  const int result = realRenameat(fromFolder, from, toFolder, to);
  if (result == 0) Note("rename\n");
  return result;
}

int fsync(int fd) {
  static int (*realFsync)(int);
  if (realFsync == NULL) realFsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const int result = realFsync(fd);
  struct stat status;
  if (result == 0 && fstat(fd, &status) == 0) {
    char line[64];
    if (S_ISDIR(status.st_mode))
      snprintf(line, sizeof line, "fsync-folder %llu\n", (unsigned long long)status.st_ino);
    else
      snprintf(line, sizeof line, "fsync-file\n");
    Note(line);
  }
  return result;
}

static void SwapOnce(void) {
  const char* swap = getenv("PNM_SHIM_SWAP");
  if (swap == NULL || *swap == 0) return;
  char paths[2 * 4096];
  snprintf(paths, sizeof paths, "%s", swap);
  unsetenv("PNM_SHIM_SWAP");
  char* tab = strchr(paths, '\t');
  if (tab == NULL) return;
  *tab = 0;
  rename(paths, tab + 1);
}

int openat(int folder, const char* name, int flags, ...) {
  static int (*realOpenat)(int, const char*, int, ...);
  if (realOpenat == NULL) realOpenat = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = (mode_t)va_arg(arguments, int);
    va_end(arguments);
  }
  if ((flags & O_ACCMODE) == O_WRONLY && (flags & O_CREAT) == 0) SwapOnce();
  return realOpenat(folder, name, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*realIoctl)(int, unsigned long, ...);
  if (realIoctl == NULL) realIoctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  const char* fail = getenv("PNM_SHIM_FAIL_CLONE");
  if (request == FICLONERANGE && fail != NULL && strcmp(fail, "last-block") == 0 &&
      ((const struct file_clone_range*)argument)->src_offset != 0) {
    errno = ENOSPC;
    return -1;
  }
  return realIoctl(fd, request, argument);
}
