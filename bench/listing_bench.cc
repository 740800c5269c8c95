// Memory of the built daemon and of the CLI while the admin socket lists a large store, beside
// the idle daemon of the same run, and module checks during the listing beside checks without
// one. The store (QV_BENCH_RECORDS records, default 1,000,000: a third each of user, IP and
// user-IP keys, every one locked for a day with one attempt) is written straight into LevelDB
// and compacted before the daemon opens it.
//
//   listing_bench [--daemon=PATH] [--cli=PATH] [--concurrent] [--slow=MB/s]
//
// --concurrent adds four listings at once (a daemon that holds each listing whole needs about
// eight times the store's listing in memory for them); --slow one more read at that pace.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/store/record.h"
#include "tests/support/daemon.h"
#include "tests/support/module_client.h"
#include "tests/support/store_fill.h"

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Measure writes this key to the file the daemon is started beside, and Checks signs with it, so
// both sides have to use the same constant.
constexpr const char* kKey = "listing-bench-key-0123";

// Padding to seven digits keeps the names equally long and in numeric order up to 9,999,999:
// User(42) is user0000042.
std::string User(int64_t i) { return fmt::format("user{:07}", i); }
// The low 24 bits of the index become the last three octets, so 70000 gives 10.1.17.112. Addresses
// stay distinct for indexes below 16,777,216 and repeat from there on.
std::string IP(int64_t i) {
  return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

// Every record locked for a day, with one attempt.
void BuildStore(const std::string& path, int64_t pairs) {
  // Taken once before the fill, so that all records share one expiry however long the build takes.
  const int64_t until = ::time(nullptr) + 86400;
  const bool built = testsupport::FillStore(path, pairs, User, IP, [until](int64_t i) {
    agent::Record r;
    r.LockExpireAt = until;
    // The index is spread into a 64-digit hex text that differs for each pair: 1 becomes 7919,
    // which is 1eef after sixty zeros. The attempt ends an hour before the lock, 23 hours from the
    // start of the build.
    r.Attempts = {{{fmt::format("{:064x}", i * 7919), until - 3600}}};
    return r;
  });
  if (!built) std::abort();
}

// VmRSS and VmHWM of a process, in kB.
struct Memory {
  // Both stay 0 when the status file cannot be read or lacks the line, for example once the
  // process is gone.
  int64_t rss = 0, hwm = 0;
};
Memory MemoryOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  Memory m;
  for (std::string line; std::getline(in, line);) {
    // Both labels are six characters long. atoll skips the blanks after the label and stops before
    // the unit, so a line ending in "20480 kB" gives 20480.
    if (line.starts_with("VmRSS:")) m.rss = std::atoll(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) m.hwm = std::atoll(line.c_str() + 6);
  }
  return m;
}

std::string MB(int64_t kB) { return fmt::format("{:.0f} MB", static_cast<double>(kB) / 1024); }

// One GET on the admin socket read to its end as fast as it comes, or at `bytesPerSecond`: the
// status and the bytes.
struct Listing {
  // Stays 0 when connecting or sending fails, or when fewer than 12 bytes arrive. The byte count
  // below includes the response headers.
  int status = 0;
  int64_t bytes = 0;
};
Listing Get(const std::string& socket, const std::string& target, double bytesPerSecond = 0) {
  Listing out;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  // "Connection: close" has the server end the stream after the response. The read loop relies on
  // that end, as it parses neither a length nor chunks.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return out;
  }
  // The smaller buffer keeps a paced read in fine steps: at 1 MB/s a full 64 KiB read is followed
  // by a pause of about 66 ms.
  std::vector<char> buf(bytesPerSecond > 0 ? 64 * 1024 : 256 * 1024);
  std::string head;
  const auto started = Clock::now();
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    // The status line may arrive in pieces, so bytes are collected until the 12 characters of
    // "HTTP/1.1 200" are there.
    if (head.size() < 12) head.append(buf.data(), std::min<size_t>(n, 12));
    out.bytes += n;
    if (bytesPerSecond > 0) {
      // The wake-up time is computed from the start and the total so far, not from the last read,
      // so a late step is made up by the next ones. At 2 MB/s, 1,000,000 bytes are due 0.5 s after
      // the start.
      std::this_thread::sleep_until(started +
                                    std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(out.bytes / bytesPerSecond)));
    }
  }
  ::close(fd);
  // The code begins after the nine characters of "HTTP/1.1 ".
  if (head.size() >= 12) out.status = std::atoi(head.c_str() + 9);
  return out;
}

// Module checks one after another, each on its own connection, until `stop`: their times.
std::vector<double> Checks(const std::string& socket, int64_t pairs, const std::atomic<bool>& stop,
                           size_t atMost) {
  // The fixed seed makes each call draw the same sequence of pairs, so checks during the listing
  // begin with the same keys as the idle ones.
  std::mt19937_64 rng(7);
  std::vector<double> ms;
  while (!stop.load() && ms.size() < atMost) {
    const int64_t i = static_cast<int64_t>(rng() % pairs);
    // Building and signing happen before the clock starts, so the time covers only the exchange
    // with the daemon.
    const std::string req =
        testsupport::SignedRequest(testsupport::MakeRequest("check", User(i), IP(i)), kKey);
    const auto t0 = Clock::now();
    (void)testsupport::Exchange(socket, req);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

// Takes a copy because it sorts. With 2000 samples it returns index 1980, the 1981st smallest;
// without samples it returns 0.
double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// A program run to its end, with standard output thrown away: its exit status and peak RSS (kB).
std::pair<int, int64_t> RunCli(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Standard error is discarded as well, so a failing run shows only in its exit status.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv;
    for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    // execv needs a null-terminated array, and it takes the first argument as a path without
    // searching PATH.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // wait4 reports the usage of this one child, so the two CLI runs get separate peaks.
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  // A child ended by a signal gives -1, and one that could not be executed gives 127. Linux
  // reports ru_maxrss in kB.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ru.ru_maxrss};
}

// Memory is in kB, the p99 times are in ms and `seconds` is the duration of the full listing. The
// peaks are absolute values; Main subtracts the idle RSS.
struct Figures {
  int64_t idleRss = 0, idleHwm = 0;
  int64_t peakRss = 0, hwmAfter = 0, bytes = 0;
  int status = 0;
  double seconds = 0;
  double idleP99 = 0, duringP99 = 0;
  size_t during = 0;
  int64_t userPeak = 0;
  int userStatus = 0;
  int64_t concurrentPeak = 0;
  std::vector<int> concurrentStatus;
  std::pair<int, int64_t> cliJson, cliTable;
  int64_t slowBytes = -1;
};

// Runs `work` while sampling the daemon's VmRSS every 10 ms; the peak.
template <typename Work>
int64_t PeakWhile(pid_t pid, Work work) {
  std::atomic<bool> done{false};
  // One reading before the work and one after it bound the samples, so work shorter than the 10 ms
  // interval is still measured.
  int64_t peak = MemoryOf(pid).rss;
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, MemoryOf(pid).rss);
      std::this_thread::sleep_for(10ms);
    }
  });
  work();
  done = true;
  // `peak` is a plain integer written by the sampler, so it may be read only after the join.
  sampler.join();
  return std::max(peak, MemoryOf(pid).rss);
}

Figures Measure(const std::string& daemon, const std::string& cli, const std::string& storeDir,
                int64_t pairs, bool concurrent, double slowMBps) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "db");
  // The daemon runs on a copy, leaving the built store unchanged. The parent directory must exist
  // first, as the copy creates only the last level.
  std::filesystem::copy(storeDir, dir / "db/leveldb", std::filesystem::copy_options::recursive);
  testsupport::WriteFile(dir / "key", kKey);
  testsupport::WriteFile(dir / "qzx.ini", testsupport::LocalConfig(dir));
  ::setenv("QV_DAEMON", daemon.c_str(), 1);
  testsupport::Daemon d(testsupport::LocalOptions(dir));
  if (!testsupport::WaitUntil(
          [&] {
            return testsupport::ReadFile(dir / "daemon.log")
                       .find("msg=\"Starting quorvane-pam\"") != std::string::npos;
          },
          120s)) {
    fmt::print(stderr, "{} did not start: {}\n", daemon, d.Stderr());
    std::exit(1);
  }
  const std::string admin = dir / "admin.sock", module = dir / "mod.sock";
  Figures f;
  // Never set, so the two idle runs end by their count alone.
  std::atomic<bool> never{false};
  // Settled: the first checks have run, the allocator has what serving needs.
  (void)Checks(module, pairs, never, 500);
  std::this_thread::sleep_for(1s);
  const Memory idle = MemoryOf(d.pid());
  f.idleRss = idle.rss;
  f.idleHwm = idle.hwm;
  std::vector<double> idleChecks = Checks(module, pairs, never, 2000);
  f.idleP99 = P99(idleChecks);

  std::atomic<bool> listed{false};
  std::vector<double> duringChecks;
  f.peakRss = PeakWhile(d.pid(), [&] {
    std::thread checker([&] { duringChecks = Checks(module, pairs, listed, SIZE_MAX); });
    const auto t0 = Clock::now();
    Listing l = Get(admin, "/locks");
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Must come before the join: the checker has no count limit and stops only on this flag. After
    // the join its samples can be read without a lock.
    listed = true;
    checker.join();
    f.status = l.status;
    f.bytes = l.bytes;
  });
  // The high-water mark does not fall again, so it is read before the later requests can raise it.
  f.hwmAfter = MemoryOf(d.pid()).hwm;
  f.during = duringChecks.size();
  f.duringP99 = P99(duringChecks);

  f.userPeak = PeakWhile(
      d.pid(), [&] { f.userStatus = Get(admin, "/locks?user=" + User(pairs / 2)).status; });
  if (concurrent) {
    // Sized before the threads start, so each reader writes its own element and the vector never
    // reallocates under them.
    f.concurrentStatus.resize(4);
    f.concurrentPeak = PeakWhile(d.pid(), [&] {
      std::vector<std::thread> readers;
      for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&, i] { f.concurrentStatus[i] = Get(admin, "/locks").status; });
      }
      for (auto& t : readers) t.join();
    });
  }
  if (slowMBps > 0) f.slowBytes = Get(admin, "/locks", slowMBps * 1e6).bytes;
  const std::string cfg = dir / "qzx.ini";
  // Both CLI runs come before SIGTERM because they need the daemon to answer.
  f.cliJson = RunCli({cli, "-f", cfg, "--json", "locks"});
  f.cliTable = RunCli({cli, "-f", cfg, "locks"});
  d.Signal(SIGTERM);
  (void)d.WaitExit(60s);
  return f;
}

std::string Sibling(const char* relative) {
  std::error_code ec;
  // For build/release/bench/listing_bench the two parent steps give build/release, under which the
  // agent and tools directories are expected.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / relative).string();
}

int Main(int argc, char** argv) {
  std::string daemon = Sibling("agent/quorvane-pam"), cli = Sibling("tools/quorvane-pam-cli");
  bool concurrent = false;
  double slowMBps = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--daemon=")) {
      daemon = std::string(a.substr(9));
    } else if (a.starts_with("--cli=")) {
      cli = std::string(a.substr(6));
    } else if (a == "--concurrent") {
      concurrent = true;
    } else if (a.starts_with("--slow=")) {
      slowMBps = std::atof(std::string(a.substr(7)).c_str());
    } else {
      fmt::print(stderr, "usage: {} [--daemon=PATH] [--cli=PATH] [--concurrent] [--slow=MB/s]\n",
                 argv[0]);
      return 2;
    }
  }
  // The ignored signal turns a write to a closed socket into an error instead of ending the bench.
  // The CLI children inherit this across execv.
  std::signal(SIGPIPE, SIG_IGN);
  const char* env = std::getenv("QV_BENCH_RECORDS");
  const int64_t records = env ? std::atoll(env) : 1'000'000;
  // 1,000,000 records give 333,333 pairs, hence 999,999 records. At least one pair is kept because
  // Checks takes a remainder by this number.
  const int64_t pairs = std::max<int64_t>(1, records / 3);

  testsupport::TempDir store;
  const auto t0 = Clock::now();
  BuildStore(store / "leveldb", pairs);
  fmt::print("store: {} records, built in {:.1f} s\n", 3 * pairs,
             std::chrono::duration<double>(Clock::now() - t0).count());

  Figures f = Measure(daemon, cli, store / "leveldb", pairs, concurrent, slowMBps);
  const int64_t growth = f.peakRss - f.idleRss;
  // Only the status and growth of the single full listing decide the exit code; the other figures
  // are just reported. The limit is in kB, so growth of exactly 65,536 still passes.
  const bool pass = f.status == 200 && growth <= 64 * 1024;
  fmt::print("daemon {}\n", daemon);
  fmt::print("| figure | value |\n|---|---|\n");
  fmt::print("| idle daemon VmRSS (VmHWM) | {} ({}) |\n", MB(f.idleRss), MB(f.idleHwm));
  fmt::print("| GET /locks: status, bytes, time | {}, {:.0f} MB, {:.1f} s |\n", f.status,
             static_cast<double>(f.bytes) / 1e6, f.seconds);
  fmt::print("| daemon VmRSS peak during it, above idle | {}, +{} (target ≤ +64 MB: {}) |\n",
             MB(f.peakRss), MB(growth), pass ? "PASS" : "FAIL");
  fmt::print("| daemon VmHWM after it | {} |\n", MB(f.hwmAfter));
  fmt::print("| check p99 idle / during the listing ({} checks) | {:.3f} / {:.3f} ms |\n", f.during,
             f.idleP99, f.duringP99);
  fmt::print("| GET /locks?user=: status, VmRSS peak above idle | {}, +{} |\n", f.userStatus,
             MB(f.userPeak - f.idleRss));
  if (concurrent) {
    fmt::print("| four GET /locks at once: statuses, VmRSS peak above idle | {} {} {} {}, +{} |\n",
               f.concurrentStatus[0], f.concurrentStatus[1], f.concurrentStatus[2],
               f.concurrentStatus[3], MB(f.concurrentPeak - f.idleRss));
  }
  if (slowMBps > 0) {
    fmt::print("| GET /locks read at {} MB/s: received | {:.0f} of {:.0f} MB{} |\n", slowMBps,
               static_cast<double>(f.slowBytes) / 1e6, static_cast<double>(f.bytes) / 1e6,
               f.slowBytes == f.bytes ? "" : " (cut short)");
  }
  fmt::print("| CLI --json locks: exit, peak RSS | {}, {} |\n", f.cliJson.first,
             MB(f.cliJson.second));
  fmt::print("| CLI locks (table): exit, peak RSS | {}, {} |\n", f.cliTable.first,
             MB(f.cliTable.second));
  return pass ? 0 : 1;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) { return qv::bench::Main(argc, argv); }
