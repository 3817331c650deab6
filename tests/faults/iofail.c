/* I/O fault injection for tests, loaded with LD_PRELOAD.
 *
 * Makes exactly one call of a chosen class of file-system operations fail,
 * counting only the calls made while the shim is armed:
 *   IOFAIL_OPS    comma-separated classes: open (open/creat/fopen for writing),
 *                 write (write, pwrite, writev, fwrite), fsync (fsync,
 *                 fdatasync), close (close/fclose of a file opened for
 *                 writing; an fclose fault also drops its unflushed buffer, as
 *                 a failed final flush does), rename, mkdir, remove (unlink,
 *                 rmdir, remove)
 *   IOFAIL_NTH    1-based number of the matching call that fails; 0 only counts
 *   IOFAIL_ERRNO  errno of the failure: ENOSPC, EIO or a number (default EIO)
 *   IOFAIL_ACTION "kill" makes the process kill itself (SIGKILL) at that call
 *                 instead, before the call is made: a crash at every point
 *                 of a sequence of calls, one run per point; "stay" makes
 *                 every matching call from that one on fail too, as on a
 *                 file system that went read-only
 * The test arms the shim (reading those variables) with iofail_arm() and reads
 * the number of matching calls seen with iofail_disarm(), through ctypes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum {
  OP_OPEN = 1,
  OP_WRITE = 2,
  OP_FSYNC = 4,
  OP_CLOSE = 8,
  OP_RENAME = 16,
  OP_MKDIR = 32,
  OP_REMOVE = 64,
};

static int armed;
static unsigned ops_mask;
static long nth;
static long seen;
static long fired;
static int fail_errno = EIO;
static int kill_instead;
static int stay_failed;

#define MAX_FD 4096
static unsigned char writable_fd[MAX_FD];

#define REAL(name)                                                   \
  ({                                                                 \
    static __typeof__(&name) real_fn;                                \
    if (!real_fn) real_fn = (__typeof__(&name))real_symbol(#name);   \
    real_fn;                                                         \
  })

static void* real_symbol(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) {
    fprintf(stderr, "iofail: no next symbol for %s\n", name);
    abort();
  }
  return f;
}

static unsigned parse_ops(const char* text) {
  static const struct {
    const char* name;
    unsigned bit;
  } names[] = {{"open", OP_OPEN},     {"write", OP_WRITE}, {"fsync", OP_FSYNC},
               {"close", OP_CLOSE},   {"rename", OP_RENAME}, {"mkdir", OP_MKDIR},
               {"remove", OP_REMOVE}};
  unsigned mask = 0;
  if (!text) return 0;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    const char* p = text;
    size_t len = strlen(names[i].name);
    while ((p = strstr(p, names[i].name)) != NULL) {
      if ((p == text || p[-1] == ',') && (p[len] == ',' || p[len] == '\0')) mask |= names[i].bit;
      p += len;
    }
  }
  return mask;
}

void iofail_arm(void) {
  const char* err = getenv("IOFAIL_ERRNO");
  ops_mask = parse_ops(getenv("IOFAIL_OPS"));
  nth = getenv("IOFAIL_NTH") ? atol(getenv("IOFAIL_NTH")) : 0;
  if (!err || strcmp(err, "EIO") == 0)
    fail_errno = EIO;
  else if (strcmp(err, "ENOSPC") == 0)
    fail_errno = ENOSPC;
  else
    fail_errno = atoi(err);
  kill_instead = getenv("IOFAIL_ACTION") && strcmp(getenv("IOFAIL_ACTION"), "kill") == 0;
  stay_failed = getenv("IOFAIL_ACTION") && strcmp(getenv("IOFAIL_ACTION"), "stay") == 0;
  seen = 0;
  fired = 0;
  armed = 1;
}

long iofail_disarm(void) {
  armed = 0;
  return seen;
}

long iofail_fired(void) { return fired; }

static int should_fail(unsigned op) {
  if (!armed || !(ops_mask & op)) return 0;
  ++seen;
  if (nth > 0 && (seen == nth || (stay_failed && seen > nth))) {
    if (kill_instead) raise(SIGKILL);
    ++fired;
    return 1;
  }
  return 0;
}

static int for_writing(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

static int opened(int fd, int flags) {
  if (fd >= 0 && fd < MAX_FD) writable_fd[fd] = (unsigned char)for_writing(flags);
  return fd;
}

/* ---- open ---- */

#define OPEN_WRAPPER(name, ...)                                  \
  int name(__VA_ARGS__, int flags, ...) {                        \
    mode_t mode = 0;                                             \
    if (flags & (O_CREAT | O_TMPFILE)) {                         \
      va_list ap;                                                \
      va_start(ap, flags);                                       \
      mode = va_arg(ap, mode_t);                                 \
      va_end(ap);                                                \
    }                                                            \
    if (for_writing(flags) && should_fail(OP_OPEN)) {            \
      errno = fail_errno;                                        \
      return -1;                                                 \
    }                                                            \
    return opened(REAL(name)(OPEN_ARGS, flags, mode), flags);    \
  }

#define OPEN_ARGS path
OPEN_WRAPPER(open, const char* path)
OPEN_WRAPPER(open64, const char* path)
#undef OPEN_ARGS
#define OPEN_ARGS dirfd, path
OPEN_WRAPPER(openat, int dirfd, const char* path)
OPEN_WRAPPER(openat64, int dirfd, const char* path)
#undef OPEN_ARGS

int creat(const char* path, mode_t mode) {
  if (should_fail(OP_OPEN)) {
    errno = fail_errno;
    return -1;
  }
  return opened(REAL(creat)(path, mode), O_CREAT | O_WRONLY);
}

static int mode_writes(const char* mode) { return strpbrk(mode, "wa+") != NULL; }

FILE* fopen(const char* path, const char* mode) {
  if (mode_writes(mode) && should_fail(OP_OPEN)) {
    errno = fail_errno;
    return NULL;
  }
  FILE* f = REAL(fopen)(path, mode);
  if (f) opened(fileno(f), mode_writes(mode) ? O_WRONLY : O_RDONLY);
  return f;
}

FILE* fopen64(const char* path, const char* mode) {
  if (mode_writes(mode) && should_fail(OP_OPEN)) {
    errno = fail_errno;
    return NULL;
  }
  FILE* f = REAL(fopen64)(path, mode);
  if (f) opened(fileno(f), mode_writes(mode) ? O_WRONLY : O_RDONLY);
  return f;
}

/* ---- write ---- */

ssize_t write(int fd, const void* buf, size_t count) {
  if (should_fail(OP_WRITE)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(write)(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (should_fail(OP_WRITE)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(pwrite)(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  if (should_fail(OP_WRITE)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(pwrite64)(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  if (should_fail(OP_WRITE)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(writev)(fd, iov, iovcnt);
}

size_t fwrite(const void* ptr, size_t size, size_t n, FILE* stream) {
  if (should_fail(OP_WRITE)) {
    errno = fail_errno;
    return 0;
  }
  return REAL(fwrite)(ptr, size, n, stream);
}

/* ---- sync and close ---- */

int fsync(int fd) {
  if (should_fail(OP_FSYNC)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  if (should_fail(OP_FSYNC)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(fdatasync)(fd);
}

int close(int fd) {
  const int writable = fd >= 0 && fd < MAX_FD && writable_fd[fd];
  if (fd >= 0 && fd < MAX_FD) writable_fd[fd] = 0;
  if (writable && should_fail(OP_CLOSE)) {
    REAL(close)(fd); /* the descriptor is gone either way, as with a real EIO */
    errno = fail_errno;
    return -1;
  }
  return REAL(close)(fd);
}

int fclose(FILE* stream) {
  const int fd = fileno(stream);
  const int writable = fd >= 0 && fd < MAX_FD && writable_fd[fd];
  if (fd >= 0 && fd < MAX_FD) writable_fd[fd] = 0;
  if (writable && should_fail(OP_CLOSE)) {
    __fpurge(stream); /* the final flush failed: its data never reaches the file */
    REAL(fclose)(stream);
    errno = fail_errno;
    return EOF;
  }
  return REAL(fclose)(stream);
}

/* ---- directory operations ---- */

int rename(const char* from, const char* to) {
  if (should_fail(OP_RENAME)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(rename)(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  if (should_fail(OP_RENAME)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(renameat)(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  if (should_fail(OP_RENAME)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(renameat2)(fromfd, from, tofd, to, flags);
}

int mkdir(const char* path, mode_t mode) {
  if (should_fail(OP_MKDIR)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(mkdir)(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (should_fail(OP_MKDIR)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(mkdirat)(dirfd, path, mode);
}

int unlink(const char* path) {
  if (should_fail(OP_REMOVE)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(unlink)(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  if (should_fail(OP_REMOVE)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(unlinkat)(dirfd, path, flags);
}

int rmdir(const char* path) {
  if (should_fail(OP_REMOVE)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(rmdir)(path);
}

int remove(const char* path) {
  if (should_fail(OP_REMOVE)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(remove)(path);
}
