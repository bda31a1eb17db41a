/* A preloaded library that makes reading one file fail as a dropping
 * network share or a failing disk does: once a read reaches the file
 * offset in PNM_FAIL_READ_AT, it fails with EIO, after handing over the
 * bytes before that offset. The file is the one whose path ends in the
 * name in PNM_FAIL_READ_FILE; every other file reads normally.
 *
 * glibc's fread reads through an internal call that no preloaded `read`
 * can replace, so fread is interposed too: it reads up to the offset with
 * the real fread and then sets the stream's error indicator, as a failed
 * read would. preadv is taken apart into reads of its pieces, so that it
 * fails at the same offset. Native Linux (glibc) only.
 *
 * With PNM_READ_PIECE set to N, every read and preadv of that file gives
 * at most N bytes, as a network or user-space file system may give fewer
 * than asked before the end. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long long FailOffset(void) {
  const char* at = getenv("PNM_FAIL_READ_AT");
  return at != NULL && *at != 0 ? atoll(at) : -1;
}

static int IsFailingFile(int fd) {
  const char* name = getenv("PNM_FAIL_READ_FILE");
  if (name == NULL || *name == 0 || fd < 0) return 0;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return 0;
  target[length] = 0;
  const size_t nameLength = strlen(name);
  const size_t targetLength = (size_t)length;
  if (targetLength < nameLength || strcmp(target + targetLength - nameLength, name) != 0) return 0;
  return targetLength == nameLength || target[targetLength - nameLength - 1] == '/';
}

static size_t Piece(void) {
  const char* piece = getenv("PNM_READ_PIECE");
  return piece != NULL && *piece != 0 ? (size_t)atoll(piece) : 0;
}

ssize_t read(int fd, void* buffer, size_t count) {
  static ssize_t (*realRead)(int, void*, size_t);
  if (realRead == NULL) realRead = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  const size_t piece = Piece();
  if (piece != 0 && count > piece && IsFailingFile(fd)) count = piece;
  const long long at = FailOffset();
  if (at >= 0 && IsFailingFile(fd)) {
    const off_t here = lseek(fd, 0, SEEK_CUR);
    if (here >= at) {
      errno = EIO;
      return -1;
    }
    if (here >= 0 && count > (size_t)(at - here)) count = (size_t)(at - here);
  }
  return realRead(fd, buffer, count);
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  static size_t (*realFread)(void*, size_t, size_t, FILE*);
  if (realFread == NULL) realFread = (size_t (*)(void*, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "fread");
  const long long at = FailOffset();
  if (size == 0 || count == 0 || at < 0 || !IsFailingFile(fileno(stream))) return realFread(buffer, size, count, stream);
  const off_t here = ftello(stream);
  const size_t wanted = size * count;
  if (here < 0 || (unsigned long long)here + wanted <= (unsigned long long)at) return realFread(buffer, size, count, stream);
  const size_t allowed = here >= at ? 0 : (size_t)(at - here);
  const size_t got = allowed == 0 ? 0 : realFread(buffer, 1, allowed, stream);
  if (got == allowed) {  /* the failing offset is reached, not the end of the file */
    stream->_flags |= _IO_ERR_SEEN;
    errno = EIO;
  }
  return got / size;
}

ssize_t preadv(int fd, const struct iovec* vectors, int count, off_t offset) {
  static ssize_t (*realPreadv)(int, const struct iovec*, int, off_t);
  static ssize_t (*realPread)(int, void*, size_t, off_t);
  if (realPreadv == NULL) realPreadv = (ssize_t (*)(int, const struct iovec*, int, off_t))dlsym(RTLD_NEXT, "preadv");
  if (realPread == NULL) realPread = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  const size_t piece = Piece();
  if (piece != 0 && count > 0 && IsFailingFile(fd))
    return realPread(fd, vectors[0].iov_base, vectors[0].iov_len < piece ? vectors[0].iov_len : piece, offset);
  const long long at = FailOffset();
  if (at < 0 || !IsFailingFile(fd)) return realPreadv(fd, vectors, count, offset);
  ssize_t done = 0;
  for (int i = 0; i < count; ++i) {
    const long long here = (long long)offset + done;
    if (here >= at) {
      if (done > 0) return done;
      errno = EIO;
      return -1;
    }
    size_t wanted = vectors[i].iov_len;
    if (wanted > (size_t)(at - here)) wanted = (size_t)(at - here);
    const ssize_t got = realPread(fd, vectors[i].iov_base, wanted, (off_t)here);
    if (got < 0) return done > 0 ? done : -1;
    done += got;
    if ((size_t)got < wanted) return done;
  }
  return done;
}
