// Whole processes on the message road: the time from starting `tamsel send`
// to its event line on a listening `tamsel poll`'s standard output, beside a
// floor that starts a minimal process which makes the same loopback TCP hop
// (this program in its client mode), and the listener's resident memory.
//
//   build/release/bench/poll_bench [--benchmark_repetitions=N ...]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "common/messaging/registry.hpp"
#include "common/perch/home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Child;
using bench::read_line;
using bench::reap;
using bench::self_path;
using bench::start;

fs::path tamsel_path() { return bench::tamsel_binary(); }

// The median of the per-message times, in milliseconds, as a counter.
void report_median(benchmark::State& state, std::vector<double>& seconds) {
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  state.counters["median_ms"] = seconds[seconds.size() / 2] * 1000.0;
}

// A scratch home and a listener `bench-bob` on it, for the whole run.
struct ListeningHome {
  bench::ScratchHome scratch;
  Child listener;

  ListeningHome() {
    listener = start(tamsel_path(), {"poll", "bench-bob", "listen"}, false, true);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    auto registered = [] {
      auto row = tamsel::lookup_agent(tamsel::AgentId::parse("bench-bob").value(),
                                      tamsel::tamselery_dir());
      return row ? row->pid : 0u;
    };
    while (registered() != static_cast<std::uint32_t>(listener.pid)) {
      if (Clock::now() > deadline) throw std::runtime_error("the listener did not register");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~ListeningHome() {
    ::kill(listener.pid, SIGTERM);
    reap(listener.pid);
  }
};

ListeningHome& home() {
  static ListeningHome instance;
  return instance;
}

void BM_SendToListenerEventLine(benchmark::State& state) {
  ListeningHome& h = home();
  std::string buffer;
  const std::string body = "ping from the bench";
  std::vector<double> times;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Child sender = start(tamsel_path(), {"send", "bench-bob", "bench-alice"}, true, false);
    (void)!::write(sender.in, body.data(), body.size());
    ::close(sender.in);
    read_line(h.listener.out, buffer);
    auto t1 = Clock::now();
    reap(sender.pid);
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
    state.SetIterationTime(times.back());
  }
  report_median(state, times);
  state.counters["listener_rss_kb"] = static_cast<double>(bench::status_number(h.listener.pid, "VmRSS:"));
}
BENCHMARK(BM_SendToListenerEventLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// The floor: start a process that connects to a loopback listener and writes
// one line, and take the time until the line has been read here.
void BM_LoopbackTcpEchoFloor(benchmark::State& state) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(server, 16);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));
  std::vector<double> times;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Child client = start(self_path(), {"--echo-client", port}, false, false);
    int conn = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    std::string buffer;
    read_line(conn, buffer);
    (void)!::write(conn, "\n", 1);  // the echo
    auto t1 = Clock::now();
    ::close(conn);
    reap(client.pid);
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
    state.SetIterationTime(times.back());
  }
  report_median(state, times);
  ::close(server);
}
BENCHMARK(BM_LoopbackTcpEchoFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

int echo_client(const char* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  (void)!::write(fd, "ping from the floor\n", 20);
  char c;
  (void)!::read(fd, &c, 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--echo-client") == 0) return echo_client(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
