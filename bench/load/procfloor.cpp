// The least work any scrape of the service must do: read /proc/PID/stat, /proc/stat and
// /proc/PID/limits in full and list /proc/PID/fd, with nothing else. Prints the CPU time per
// round of those reads, the figure the service's own CPU per scrape is compared with.
//
//   procfloor [--iterations N] [--fds N] [--evict KIB] [--threads N]
//
// --fds tops the process up with descriptors on /dev/null until it holds N, so the directory
// listing is as long as the service's under load.
//
// --evict writes over KIB of memory between rounds, as a server's other work does between two
// scrapes, so that the reads find the kernel's data out of the caches. The time of the writes
// alone is measured in a run of its own and taken off; cpu_us is then the reads' cold cost.
//
// --threads runs the rounds on that many threads at once, each on a CPU of its own from those
// the program may use, as a server that scrapes on every CPU does; cpu_us is the process's CPU
// time per round, over every thread's rounds.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

double cpuSeconds(double* user, double* sys) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  *user = static_cast<double>(usage.ru_utime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
  *sys = static_cast<double>(usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  return *user + *sys;
}

// Reads the whole file into buffer, growing it when the file does not fit; returns the size
// or -1.
long readWhole(const char* path, std::vector<char>& buffer) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t size = 0;
  for (;;) {
    if (size == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t got = read(fd, buffer.data() + size, buffer.size() - size);
    if (got < 0) {
      close(fd);
      return -1;
    }
    if (got == 0) break;
    size += static_cast<size_t>(got);
  }
  close(fd);
  return static_cast<long>(size);
}

long countEntries(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  alignas(8) char buffer[32768];
  long count = 0;
  for (;;) {
    long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0) {
      close(fd);
      return -1;
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      auto* entry = reinterpret_cast<dirent64*>(buffer + at);
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
      at += entry->d_reclen;
    }
  }
  close(fd);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = 20000;
  long fds = 0;
  long evictKib = 0;
  long threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--iterations") == 0)
      iterations = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--fds") == 0)
      fds = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--evict") == 0)
      evictKib = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--threads") == 0)
      threads = std::max(1L, std::atol(argv[i + 1]));
    else {
      std::fprintf(stderr,
                   "usage: procfloor [--iterations N] [--fds N] [--evict KIB] [--threads N]\n");
      return 2;
    }
  }
  const auto evictBytes = static_cast<size_t>(evictKib) * 1024;
  // One write per cache line.
  auto evict = [](std::vector<char>& evictee, long round) {
    for (size_t at = 0; at < evictee.size(); at += 64) evictee[at] = static_cast<char>(round);
  };
  double evictSeconds = 0;
  if (evictBytes > 0) {
    std::vector<char> evictee(evictBytes);
    double u = 0;
    double s = 0;
    const double before = cpuSeconds(&u, &s);
    for (long i = 0; i < iterations; ++i) evict(evictee, i);
    // Every thread writes over the buffer on every round.
    evictSeconds = (cpuSeconds(&u, &s) - before) * static_cast<double>(threads);
  }
  std::vector<int> held;
  while (countEntries("/proc/self/fd") - 1 < fds) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
  }

  const std::string pid = std::to_string(getpid());
  const std::string statPath = "/proc/" + pid + "/stat";
  const std::string limitsPath = "/proc/" + pid + "/limits";
  const std::string fdPath = "/proc/" + pid + "/fd";
  std::atomic<long> bytes{0};
  std::atomic<long> entries{0};
  std::atomic<bool> failed{false};
  std::vector<int> cpus;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
  }
  auto rounds = [&](long thread) {
    if (threads > 1 && !cpus.empty()) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[static_cast<size_t>(thread) % cpus.size()], &one);
      sched_setaffinity(0, sizeof one, &one);
    }
    std::vector<char> buffer(65536);
    std::vector<char> evictee(evictBytes);
    long read = 0;
    for (long i = 0; i < iterations && !failed; ++i) {
      if (!evictee.empty()) evict(evictee, i);
      long a = readWhole(statPath.c_str(), buffer);
      long b = readWhole("/proc/stat", buffer);
      long c = readWhole(limitsPath.c_str(), buffer);
      long d = countEntries(fdPath.c_str());
      if (a < 0 || b < 0 || c < 0 || d < 0) {
        std::fprintf(stderr, "procfloor: a read failed: %s\n", std::strerror(errno));
        failed = true;
        return;
      }
      read += a + b + c;
      entries = d;
    }
    bytes += read;
  };

  double user0 = 0;
  double sys0 = 0;
  double user1 = 0;
  double sys1 = 0;
  const double cpu0 = cpuSeconds(&user0, &sys0);
  const auto wall0 = std::chrono::steady_clock::now();
  if (threads == 1) {
    rounds(0);
  } else {
    std::vector<std::thread> pool;
    for (long t = 0; t < threads; ++t) pool.emplace_back(rounds, t);
    for (std::thread& t : pool) t.join();
  }
  if (failed) return 1;
  const auto wall1 = std::chrono::steady_clock::now();
  const double cpu1 = cpuSeconds(&user1, &sys1);
  const double n = static_cast<double>(iterations * threads);
  std::printf(
      "procfloor iterations=%ld threads=%ld fds=%ld bytes_per_round=%ld evict_kib=%ld "
      "cpu_us=%.2f user_us=%.2f sys_us=%.2f wall_us=%.2f\n",
      iterations, threads, entries.load(), bytes.load() / static_cast<long>(n), evictKib,
      (cpu1 - cpu0 - evictSeconds) / n * 1e6, (user1 - user0) / n * 1e6, (sys1 - sys0) / n * 1e6,
      std::chrono::duration<double>(wall1 - wall0).count() / n * 1e6);
  return 0;
}
