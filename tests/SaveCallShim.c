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
 * - PNM_SHIM_WRITEV steers each writev (the save's straight writes):
 *   "short" fails every other one with EINTR, before it writes anything,
 *   and lets the others write at most 4099 bytes, a cut that falls inside
 *   a piece, each noted in the log as "writev-interrupted" or
 *   "writev-short"; "fail ERROR OFFSET" (ERROR ENOSPC, EDQUOT or EFBIG)
 *   writes up to the file offset OFFSET, short, and fails any writev that
 *   starts there or later with that error, as a file system that fills
 *   up midway does.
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
#include <sys/uio.h>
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

/* The vectors cut to at most `most` bytes in all, into `cut` (room for
 * `room` of them); the number of vectors kept. */
static int CutVectors(const struct iovec* vectors, int count, size_t most, struct iovec* cut, int room) {
  int kept = 0;
  for (int i = 0; i < count && kept < room && most != 0; ++i) {
    cut[kept] = vectors[i];
    if (cut[kept].iov_len > most) cut[kept].iov_len = most;
    most -= cut[kept].iov_len;
    ++kept;
  }
  return kept;
}

static int ErrorNamed(const char* name) {
  if (strcmp(name, "ENOSPC") == 0) return ENOSPC;
  if (strcmp(name, "EDQUOT") == 0) return EDQUOT;
  if (strcmp(name, "EFBIG") == 0) return EFBIG;
  return 0;
}

ssize_t writev(int fd, const struct iovec* vectors, int count) {
  static ssize_t (*realWritev)(int, const struct iovec*, int);
  if (realWritev == NULL) realWritev = (ssize_t (*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
  const char* mode = getenv("PNM_SHIM_WRITEV");
  if (mode == NULL || *mode == 0) return realWritev(fd, vectors, count);
  struct iovec cut[64];
  if (strcmp(mode, "short") == 0) {
    static unsigned calls;
    if (calls++ % 2 == 0) {
      Note("writev-interrupted\n");
      errno = EINTR;
      return -1;
    }
    const int kept = CutVectors(vectors, count, 4099, cut, 64);
    Note("writev-short\n");
    return realWritev(fd, cut, kept);
  }
  char name[16];
  long long offset = 0;
  if (sscanf(mode, "fail %15s %lld", name, &offset) == 2 && ErrorNamed(name) != 0) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || at >= offset) {
      errno = ErrorNamed(name);
      return -1;
    }
    const int kept = CutVectors(vectors, count, (size_t)(offset - at), cut, 64);
    return realWritev(fd, cut, kept);
  }
  return realWritev(fd, vectors, count);
}
