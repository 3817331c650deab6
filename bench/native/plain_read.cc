// The reference for `initialize`: a plain read of the snapshot's files into one
// buffer allocated before the clock starts, with read(2) in large blocks.
//
//   plain_read FILE...
//
// Prints one JSON object: the bytes read, the thread CPU time and wall time of
// the cold pass (the buffer's pages are faulted in as the data arrives, as any
// loader's fresh memory is) and of a warm pass into the same, now resident,
// buffer. The files are expected in the page cache, as initialize finds them
// right after a commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

double clock_of(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::size_t size_of(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) throw std::runtime_error(std::string("cannot stat ") + path);
  return static_cast<std::size_t>(info.st_size);
}

// Reads every file into `buffer`, one after another.
void read_all(const std::vector<const char*>& files, char* buffer) {
  std::size_t at = 0;
  for (const char* path : files) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("cannot open ") + path);
    for (;;) {
      const ssize_t n = ::read(fd, buffer + at, std::size_t{8} << 20);
      if (n < 0) throw std::runtime_error(std::string("cannot read ") + path);
      if (n == 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  try {
    std::vector<const char*> files(argv + 1, argv + argc);
    std::size_t total = 0;
    for (const char* path : files) total += size_of(path);
    // Room for a last read(2) that finds the end of the file.
    char* buffer = static_cast<char*>(std::malloc(total + (std::size_t{8} << 20)));
    if (buffer == nullptr) throw std::runtime_error("out of memory");
    double cpu[2], wall[2];
    for (int pass = 0; pass < 2; ++pass) {
      const double c0 = clock_of(CLOCK_THREAD_CPUTIME_ID), w0 = clock_of(CLOCK_MONOTONIC);
      read_all(files, buffer);
      cpu[pass] = clock_of(CLOCK_THREAD_CPUTIME_ID) - c0;
      wall[pass] = clock_of(CLOCK_MONOTONIC) - w0;
    }
    std::printf(
        "{\"bytes\": %zu, \"cold_cpu_s\": %.9f, \"cold_wall_s\": %.9f, \"warm_cpu_s\": %.9f, "
        "\"warm_wall_s\": %.9f}\n",
        total, cpu[0], wall[0], cpu[1], wall[1]);
    std::free(buffer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plain_read: %s\n", e.what());
    return 1;
  }
  return 0;
}
