// execute_http beside curl, on one loopback server in one run (printed, never asserted):
//  - `ombrelan-cmd execute_http` against the `curl` command line: a small GET and a 20 MiB body,
//    median wall time and peak memory of each process;
//  - http_exec::execute in this process against a bare libcurl transfer of the same URL, the body
//    thrown away, and for the 20 MiB body also kept and written as Base64 text as execute() does;
//    for the small GET also the context switches of the whole process per call;
//  - how long calls with time limits of 1 to 100 ms take against a server that never answers;
//  - a small GET by http_exec::execute while 1,000 calls wait on a server that never answers, against
//    a bare libcurl transfer with nothing else in flight.
//  - `ombrelan-cmd --serve` answering 20 MiB bodies one after another (time per answer beside a curl
//    process, minor page faults per answer, peak memory), and 64 of them at once: its resident memory
//    once the answers are written and it is idle, beside the body's size.
// Usage: http_bench <ombrelan-cmd> <curl>

#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "common/base64.h"
#include "http_exec/execute.h"
#include "http_exec/peer.h"
#include "lib/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrelan::test::answer;
using ombrelan::test::Reply;
using ombrelan::test::TestServer;

struct Sample {
  double ms;
  long peak_kb;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs `argv` with its output thrown away; wall time and the child's peak resident memory.
Sample run_process(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed\n", argv[0].c_str());
  return {ms, usage.ru_maxrss};
}

void write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A process forked before the benchmark allocates anything, which starts the measured commands: the
// peak memory the kernel reports for a child includes the memory of the process it was forked from.
class Launcher {
 public:
  Launcher() {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(to[1]);
      close(from[0]);
      serve(to[0], from[1]);
      _exit(0);
    }
    close(to[0]);
    close(from[1]);
    out_ = to[1];
    in_ = from[0];
  }
  ~Launcher() {
    close(out_);
    waitpid(pid_, nullptr, 0);
  }
  Sample run(const std::vector<std::string>& argv) {
    std::string message;
    for (const auto& a : argv) message += a + '\0';
    const std::uint32_t size = static_cast<std::uint32_t>(message.size());
    write_all(out_, &size, sizeof size);
    write_all(out_, message.data(), message.size());
    Sample sample{};
    read_all(in_, &sample, sizeof sample);
    return sample;
  }

 private:
  static bool read_all(int fd, void* data, std::size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
      const ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static void serve(int in, int out) {
    for (;;) {
      std::uint32_t size = 0;
      if (!read_all(in, &size, sizeof size)) return;
      std::string message(size, '\0');
      if (!read_all(in, message.data(), size)) return;
      std::vector<std::string> argv;
      for (std::size_t at = 0; at < message.size();) {
        const std::size_t end = message.find('\0', at);
        argv.push_back(message.substr(at, end - at));
        at = end + 1;
      }
      const Sample sample = run_process(argv);
      write_all(out, &sample, sizeof sample);
    }
  }
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
};

Launcher* launcher = nullptr;

extern "C" char** environ;

// `ombrelan-cmd --serve` with pipes on both ends, its own memory read from /proc.
class ServeProcess {
 public:
  explicit ServeProcess(const std::string& cmd) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = cmd, flag = "--serve";
    char* argv[] = {program.data(), flag.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~ServeProcess() {
    close(to_);
    waitpid(pid_, nullptr, 0);
    close(from_);
  }

  void send(const std::string& line) { write_all(to_, line.data(), line.size()); }

  // Reads one answer line; its size.
  std::size_t read_answer() {
    std::size_t size = 0;
    for (;;) {
      if (at_ == end_) {
        const ssize_t n = read(from_, buffer_.data(), buffer_.size());
        if (n <= 0) std::abort();
        at_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* start = buffer_.data() + at_;
      const void* newline = std::memchr(start, '\n', end_ - at_);
      const std::size_t taken = newline != nullptr ? static_cast<const char*>(newline) - start + 1 : end_ - at_;
      size += taken;
      at_ += taken;
      if (newline != nullptr) return size;
    }
  }

  long minor_faults() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 10; ++i) fields >> field;  // minflt is the 10th field
    return std::stol(field);
  }

  // "VmRSS" or "VmHWM" of /proc/<pid>/status, in KiB.
  long memory_kb(const std::string& name) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
  std::size_t at_ = 0, end_ = 0;
};

struct Summary {
  double median_ms;
  long peak_kb;
};

// Runs both commands `runs` times, alternating, and summarises each.
std::pair<Summary, Summary> compare(const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
                                    int runs) {
  std::vector<double> a, b;
  long peak_a = 0, peak_b = 0;
  launcher->run(ours);
  launcher->run(theirs);
  for (int i = 0; i < runs; ++i) {
    const Sample x = launcher->run(ours);
    const Sample y = launcher->run(theirs);
    a.push_back(x.ms);
    b.push_back(y.ms);
    peak_a = std::max(peak_a, x.peak_kb);
    peak_b = std::max(peak_b, y.peak_kb);
  }
  return {{median(a), peak_a}, {median(b), peak_b}};
}

double time_ms(const std::function<void()>& fn, int runs) {
  fn();
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(samples);
}

// Context switches of the whole process (every thread) per run of `fn`: what hops between threads
// cost, in a figure that a busy machine does not blur the way it blurs wall time.
double switches_per_run(const std::function<void()>& fn, int runs) {
  fn();
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < runs; ++i) fn();
  getrusage(RUSAGE_SELF, &after);
  const long switches = (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw);
  return static_cast<double>(switches) / runs;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One call on the runtime, waited for.
ombrelan::http_exec::ExecuteResult execute_now(const ombrelan::http_exec::HttpRequest& request,
                                               const ombrelan::http_exec::ExecuteOptions& options) {
  auto call = ombrelan::http_exec::execute(request, options);
  return asio::co_spawn(ombrelan::lib::runtime_executor(), std::move(call), asio::use_future).get();
}

// Waits, at most two minutes, until `done` holds.
template <class Done>
void wait_until(Done done) {
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

struct Kept {
  CURL* curl;
  std::string body;
};

// Keeps the body, with room made once for the length the answer announced.
std::size_t keep(char* data, std::size_t size, std::size_t count, void* user) {
  auto& kept = *static_cast<Kept*>(user);
  if (kept.body.empty()) {
    curl_off_t length = -1;
    curl_easy_getinfo(kept.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) kept.body.reserve(static_cast<std::size_t>(length));
  }
  kept.body.append(data, size * count);
  return size * count;
}

// A transfer with a new libcurl handle, as each execute() call makes one, the body thrown away or,
// with `base64`, kept and then written as Base64 text.
void bare_libcurl(const std::string& url, bool base64 = false) {
  CURL* curl = curl_easy_init();
  Kept kept{curl, {}};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, base64 ? keep : discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &kept);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (base64) {
    const std::string text = ombrelan::common::base64_encode(kept.body);
    if (text.size() != (kept.body.size() + 2) / 3 * 4) std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: http_bench <ombrelan-cmd> <curl>\n");
    return 2;
  }
  Launcher forked_first;
  launcher = &forked_first;
  const std::string cmd = argv[1];
  const std::string curl = argv[2];
  const std::size_t big_size = 20 * 1024 * 1024;
  const std::string small_answer = answer(200, "OK", "{\"ok\":true}", "Content-Type: application/json\r\n");
  const std::string big_answer = answer(200, "OK", std::string(big_size, 'x'));
  TestServer small([&](const ombrelan::test::ReceivedRequest&) { return Reply{small_answer}; });
  TestServer big([&](const ombrelan::test::ReceivedRequest&) { return Reply{.kept = big_answer}; });

  const auto request_json = [](const std::string& url) {
    return "{\"request\":{\"method\":\"GET\",\"url\":\"" + url + "\"}}";
  };
  std::printf("%-34s %12s %12s %8s %12s %12s\n", "", "ours ms", "curl ms", "ratio", "ours peak", "curl peak");
  const auto row = [](const char* what, const std::pair<Summary, Summary>& r) {
    std::printf("%-34s %12.2f %12.2f %8.2f %9ld KiB %9ld KiB\n", what, r.first.median_ms, r.second.median_ms,
                r.first.median_ms / r.second.median_ms, r.first.peak_kb, r.second.peak_kb);
  };
  const auto small_run = compare({cmd, "execute_http", request_json(small.url())}, {curl, "-s", small.url()}, 40);
  row("small GET (target ratio <= 1.2)", small_run);
  const auto big_run = compare({cmd, "execute_http", request_json(big.url())}, {curl, "-s", big.url()}, 7);
  row("20 MiB body", big_run);
  // The whole peak counts the pages of the shared libraries too; above the small GET's peak is what
  // the body itself costs (its Base64 text alone is 1.33 x the body).
  // Rounded to the two places printed, so that a difference lost in the noise reads 0.00, not -0.00.
  const auto times_body = [&](long kb) {
    const double rounded = std::round(static_cast<double>(kb) * 1024 / static_cast<double>(big_size) * 100) / 100;
    return rounded == 0 ? 0.0 : rounded;
  };
  std::printf("20 MiB body: peak memory %.2f x the body for ombrelan-cmd (target <= 2.2), %.2f x for curl; "
              "above a small GET: %.2f x for ombrelan-cmd, %.2f x for curl\n",
              times_body(big_run.first.peak_kb), times_body(big_run.second.peak_kb),
              times_body(big_run.first.peak_kb - small_run.first.peak_kb),
              times_body(big_run.second.peak_kb - small_run.second.peak_kb));

  {
    // --serve, answers one after another, each read before the next request is written.
    ServeProcess serve(cmd);
    const std::string line = "{\"id\":1,\"command\":\"execute_http\",\"args\":" + request_json(big.url()) + "}\n";
    constexpr int answers = 12;
    std::vector<double> ms;
    long faults_after_second = 0;
    for (int i = 0; i < answers; ++i) {
      if (i == 2) faults_after_second = serve.minor_faults();
      const auto start = Clock::now();
      serve.send(line);
      serve.read_answer();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double per_answer_faults =
        static_cast<double>(serve.minor_faults() - faults_after_second) / (answers - 2);
    const double fresh_text_pages = static_cast<double>((big_size + 2) / 3 * 4 / 4096);
    ms.erase(ms.begin(), ms.begin() + 2);
    const double ours = median(ms);
    std::printf("--serve, 20 MiB answers one after another: %.2f ms per answer, %.2f x a curl process "
                "(target <= 2.5); minor page faults per answer after the second %.0f (%.3f x a fresh text's "
                "%.0f, target < 0.125); peak %.2f x the body\n",
                ours, ours / big_run.second.median_ms, per_answer_faults, per_answer_faults / fresh_text_pages,
                fresh_text_pages, times_body(serve.memory_kb("VmHWM")));
  }
  {
    // --serve, 64 answers at once, then idle.
    ServeProcess serve(cmd);
    serve.send("{\"id\":0,\"command\":\"execute_http\",\"args\":" + request_json(small.url()) + "}\n");
    serve.read_answer();
    const long before_kb = serve.memory_kb("VmRSS");
    constexpr int at_once = 64;
    std::string lines;
    for (int i = 1; i <= at_once; ++i) {
      lines += "{\"id\":" + std::to_string(i) + ",\"command\":\"execute_http\",\"args\":" +
               request_json(big.url()) + "}\n";
    }
    serve.send(lines);
    for (int i = 0; i < at_once; ++i) serve.read_answer();
    const long written_kb = serve.memory_kb("VmRSS");
    // Resident memory once it stops falling (the same for a second), or after ten seconds.
    const auto start = Clock::now();
    long idle_kb = written_kb;
    auto steady_since = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(10) && Clock::now() - steady_since < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const long now_kb = serve.memory_kb("VmRSS");
      if (now_kb < idle_kb - 1024) steady_since = Clock::now();
      idle_kb = std::min(idle_kb, now_kb);
    }
    const long bound_kb = before_kb + static_cast<long>(ombrelan::lib::idle_free_memory_bound() / 1024);
    std::printf("--serve, %d answers of a 20 MiB body at once, then idle: resident %ld MiB after %.1f s (%.2f x the "
                "body; %ld MiB as the last answer was read, %ld MiB before; bound %ld MiB: before + %zu loops x "
                "%zu MiB)\n",
                at_once, idle_kb / 1024, std::chrono::duration<double>(Clock::now() - start).count(),
                times_body(idle_kb), written_kb / 1024, before_kb / 1024, bound_kb / 1024,
                ombrelan::lib::runtime_loop_count(), ombrelan::lib::idle_kept_free_per_loop >> 20);
  }

  ombrelan::http_exec::ExecuteOptions options;
  options.env = [](const char*) -> const char* { return nullptr; };
  ombrelan::http_exec::HttpRequest req;
  req.method = "GET";
  for (auto* server : {&small, &big}) {
    req.url = server->url();
    const int runs = server == &small ? 200 : 10;
    const double ours = time_ms([&] { (void)execute_now(req, options); }, runs);
    const double bare = time_ms([&] { bare_libcurl(req.url); }, runs);
    if (server == &small) {
      std::printf("in process, small GET:    execute %8.3f ms, bare libcurl %8.3f ms, ratio %.2f (target <= 1.3); "
                  "context switches per call: execute %.1f, bare libcurl %.1f\n",
                  ours, bare, ours / bare, switches_per_run([&] { (void)execute_now(req, options); }, runs),
                  switches_per_run([&] { bare_libcurl(req.url); }, runs));
    } else {
      const double encoding = time_ms([&] { bare_libcurl(req.url, true); }, runs);
      std::printf("in process, 20 MiB body:  execute %8.3f ms, bare libcurl %8.3f ms, ratio %.2f (target <= 2); "
                  "bare libcurl and Base64 %8.3f ms, ratio %.2f (target <= 1.5)\n",
                  ours, bare, ours / bare, encoding, ours / encoding);
    }
  }

  {
    // How close to its time limit a call that gets no answer ends.
    ombrelan::test::SilentServer silent;
    ombrelan::http_exec::HttpRequest hung = req;
    hung.url = silent.url();
    std::printf("time limits against a silent server, median of 10 (target: the limit and a few ms):");
    for (const std::uint64_t limit : {1, 2, 5, 20, 100}) {
      hung.timeout_ms = limit;
      const double ours = time_ms([&] { (void)execute_now(hung, options); }, 10);
      std::printf(" %llu ms -> %.1f ms;", static_cast<unsigned long long>(limit), ours);
    }
    std::printf("\n");
  }

  constexpr std::size_t slow_calls = 1000;
  static std::atomic<std::size_t> ended{0};  // static: a call may outlive the wait below
  {
    ombrelan::test::SilentServer silent;
    ombrelan::http_exec::HttpRequest slow = req;
    slow.url = silent.url();
    slow.timeout_ms = 600'000;
    for (std::size_t i = 0; i < slow_calls; ++i) {
      auto call = ombrelan::http_exec::execute(slow, options);
      asio::co_spawn(ombrelan::lib::runtime_executor(), std::move(call),
                     [](std::exception_ptr, ombrelan::http_exec::ExecuteResult) { ++ended; });
    }
    wait_until([&] { return silent.requests() == slow_calls; });
    req.url = small.url();
    const double ours = time_ms([&] { (void)execute_now(req, options); }, 50);
    const double bare = time_ms([&] { bare_libcurl(req.url); }, 50);
    std::printf("small GET with %zu of %zu calls waiting on a silent server: execute %8.3f ms (target < 10), "
                "bare libcurl alone %8.3f ms\n",
                silent.requests(), slow_calls, ours, bare);
  }
  wait_until([&] { return ended == slow_calls; });
  return 0;
}
