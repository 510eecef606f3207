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
//    once the answers are written and it is idle, beside the body's size;
//  - a steady stream of calls for 1 to 4 MiB bodies at 6 and 15 calls a second, answered as
//    `ombrelan-cmd --serve` answers them: the time per call with the memory trimmer acting as it does in
//    the program, beside the same stream with the trimmer idle (its give-backs do nothing), each in a
//    fresh process of its own, with the give-backs counted, beside `ombrelan-cmd --serve` itself and a
//    curl process per call at the same pace;
//  - `ombrelan-cmd --serve` asked for 64 bodies of 20 MiB by a reader away for 10 s, then reading:
//    the time to the last answer and the peak resident memory, beside curl fetching the same 64 into
//    files (`--parallel`);
//  - HTTPS with certificate checks, the system's trust store and the tests' CA in one bundle: a small
//    GET by http_exec::execute with the store read once beside bare libcurl reading the same bundle
//    (and beside execute having curl read it for each call), and `ombrelan-cmd execute_http` beside the
//    curl command line, each with that bundle in place of the system's (in a mount namespace of their
//    own; skipped where one cannot be made).
// Usage: http_bench <ombrelan-cmd> <curl>

#include <curl/curl.h>
#include <dlfcn.h>
#include <malloc.h>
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
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "common/base64.h"
#include "http_exec/execute.h"
#include "http_exec/peer.h"
#include "http_exec/records_json.h"
#include "http_exec/trust_store.h"
#include "lib/runtime.h"
#include "ombrelan_cmd/serve_output.h"

// The memory trimmer's give-backs as this program sees them: each calls glibc's malloc_trim, counted
// here, after a trim threshold of 0 that lets the loops' arenas give back their free tops. With
// `trimmer_idle` (the stream's idle mode), both do nothing, and the trimmer changes nothing else.
namespace {
std::atomic<int> give_backs{0};
bool trimmer_idle = false;
}  // namespace

extern "C" int malloc_trim(size_t pad) noexcept {
  ++give_backs;
  if (trimmer_idle) return 0;
  static const auto real = reinterpret_cast<int (*)(size_t)>(dlsym(RTLD_NEXT, "malloc_trim"));
  return real(pad);
}

extern "C" int mallopt(int param, int value) noexcept {
  if (trimmer_idle && param == M_TRIM_THRESHOLD && value == 0) return 1;
  static const auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "mallopt"));
  return real(param, value);
}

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

  // Reads one answer line; its size, and its first bytes into `first` when given.
  std::size_t read_answer(std::string* first = nullptr) {
    std::size_t size = 0;
    if (first != nullptr) first->clear();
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
      if (first != nullptr && first->size() < 32) first->append(start, std::min<std::size_t>(taken, 32 - first->size()));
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


// A steady stream of calls: the sizes of its bodies, in turn, and how many calls it makes at each pace.
constexpr int stream_sizes_mib[] = {1, 2, 3, 4};
constexpr double stream_seconds = 8;
constexpr int stream_warm_up = 4;  // the first calls find the runtime and the allocator cold

// The id at the start of an answer line ({"id":<n>,...}), or -1.
int answer_id(std::string_view first) {
  constexpr std::string_view head = "{\"id\":";
  if (!first.starts_with(head)) return -1;
  return std::atoi(first.data() + head.size());
}

// Median and 90th percentile of the times after the warm-up.
struct Spread {
  double median;
  double p90;
};
Spread spread(std::vector<double> ms) {
  if (ms.size() > stream_warm_up) ms.erase(ms.begin(), ms.begin() + stream_warm_up);
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {0, 0};
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]};
}

// When the `i`th call of a stream at `rate` calls a second is due.
Clock::time_point due(Clock::time_point start, int i, double rate) {
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
}

std::string stream_url(const std::string& prefix, int i) {
  return prefix + std::to_string(stream_sizes_mib[i % std::size(stream_sizes_mib)]);
}

// One call as `ombrelan-cmd --serve` runs it: its answer written by the serve output.
asio::awaitable<void> serve_call(ombrelan::cmd::ServeOutput& output, int id, ombrelan::http_exec::HttpRequest request,
                                 ombrelan::http_exec::ExecuteOptions options) {
  ombrelan::lib::AnswerRoom& room = *options.answer_room;
  auto sending = ombrelan::http_exec::execute(std::move(request), std::move(options));
  ombrelan::http_exec::ExecuteResult result = co_await std::move(sending);
  if (result.ok()) {
    output.answer_with(id, ombrelan::http_exec::to_json_text(std::move(*result.response), std::move(result.body_text), room));
  } else {
    output.answer(id, false, result.error);
  }
}

// In a process of its own (http_bench --stream acting|idle <url prefix> <rate> <calls>): the stream
// answered through a serve output into a pipe that a thread reads, each call a task of lib::spawn as the
// dispatcher starts it, and timed from its start to the end of its answer line. Prints the trimmer's
// give-backs during the stream, then the times, one a line. `idle`: the give-backs do nothing.
int stream_in_process(bool acting, const std::string& prefix, double rate, int calls) {
  trimmer_idle = !acting;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(calls)), answered(sent.size());
  std::thread reader([&] {
    std::vector<char> buffer(1 << 16);
    std::string first;
    bool line_start = true;
    for (;;) {
      const ssize_t n = read(fds[0], buffer.data(), buffer.size());
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[static_cast<std::size_t>(i)];
        if (line_start && first.size() < 32) first += c;
        if (c != '\n') {
          if (first.size() >= 32) line_start = false;
          continue;
        }
        const int id = answer_id(first);
        if (id >= 0 && id < calls) answered[static_cast<std::size_t>(id)] = Clock::now();
        first.clear();
        line_start = true;
      }
    }
  });
  ombrelan::lib::AnswerRoom room(std::size_t{64} << 20);
  ombrelan::http_exec::ExecuteOptions options;
  options.env = [](const char*) -> const char* { return nullptr; };
  options.answer_room = &room;
  {
    ombrelan::cmd::ServeOutput output(fds[1], room);
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      std::this_thread::sleep_until(due(start, i, rate));
      ombrelan::http_exec::HttpRequest request;
      request.method = "GET";
      request.url = stream_url(prefix, i);
      sent[static_cast<std::size_t>(i)] = Clock::now();
      output.start_call();
      ombrelan::lib::spawn(serve_call(output, i, std::move(request), options));
    }
    output.finish();
  }
  close(fds[1]);
  reader.join();
  std::printf("%d\n", give_backs.load());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(answered[i] - sent[i]).count());
  }
  return 0;
}

// Runs this program with `args` and reads what it prints: the give-backs, then the times.
struct StreamRun {
  int give_backs = 0;
  std::vector<double> ms;
};
StreamRun stream_times_of_child(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string self = "/proc/self/exe";
  std::vector<std::string> all = {self};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  StreamRun run;
  std::istringstream lines(text);
  lines >> run.give_backs;
  for (double value; lines >> value;) run.ms.push_back(value);
  return run;
}

// The same stream through `ombrelan-cmd --serve`: a thread writes the requests at the pace, this one
// reads the answers.
std::vector<double> stream_times_of_serve(const std::string& cmd, const std::string& prefix, double rate, int calls) {
  ServeProcess serve(cmd);
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(calls)), answered(sent.size());
  std::thread writer([&] {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      std::this_thread::sleep_until(due(start, i, rate));
      const std::string line = "{\"id\":" + std::to_string(i) +
                               ",\"command\":\"execute_http\",\"args\":{\"request\":{\"method\":\"GET\",\"url\":\"" +
                               stream_url(prefix, i) + "\"}}}\n";
      sent[static_cast<std::size_t>(i)] = Clock::now();
      serve.send(line);
    }
  });
  std::string first;
  for (int i = 0; i < calls; ++i) {
    serve.read_answer(&first);
    const int id = answer_id(first);
    if (id >= 0 && id < calls) answered[static_cast<std::size_t>(id)] = Clock::now();
  }
  writer.join();
  std::vector<double> ms;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ms.push_back(std::chrono::duration<double, std::milli>(answered[i] - sent[i]).count());
  }
  return ms;
}

// The same stream as a curl process per call, one after another at the pace.
std::vector<double> stream_times_of_curl(const std::string& curl, const std::string& prefix, double rate, int calls) {
  std::vector<double> ms;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    std::this_thread::sleep_until(due(start, i, rate));
    ms.push_back(launcher->run({curl, "-s", stream_url(prefix, i)}).ms);
  }
  return ms;
}

void stream_rows(const std::string& cmd, const std::string& curl) {
  std::vector<std::string> answers;
  for (const int mib : stream_sizes_mib) answers.push_back(answer(200, "OK", std::string(std::size_t(mib) << 20, 's')));
  TestServer server([&](const ombrelan::test::ReceivedRequest& request) {
    const std::string line = request.request_line();
    const std::size_t at = line.find(" /") + 2;
    const int mib = std::atoi(line.c_str() + at);
    return Reply{.kept = answers[static_cast<std::size_t>(std::clamp(mib, 1, 4) - 1)]};
  });
  const std::string prefix = server.url("/");
  for (const double rate : {6.0, 15.0}) {
    const int calls = static_cast<int>(rate * stream_seconds);
    const std::string rate_text = std::to_string(rate), calls_text = std::to_string(calls);
    const StreamRun acting_run = stream_times_of_child({"--stream", "acting", prefix, rate_text, calls_text});
    const StreamRun idle_run = stream_times_of_child({"--stream", "idle", prefix, rate_text, calls_text});
    const Spread acting = spread(acting_run.ms), idle = spread(idle_run.ms);
    const Spread serve = spread(stream_times_of_serve(cmd, prefix, rate, calls));
    const Spread by_curl = spread(stream_times_of_curl(curl, prefix, rate, calls));
    std::printf("--serve, a stream of %d calls for 1-4 MiB bodies at %2.0f/s, ms per call (median, 90th percentile): "
                "trimmer acting %.2f, %.2f (%d give-backs); trimmer idle %.2f, %.2f; acting / idle %.2f (target: no "
                "difference); ombrelan-cmd --serve %.2f, %.2f; a curl process %.2f, %.2f\n",
                calls, rate, acting.median, acting.p90, acting_run.give_backs, idle.median, idle.p90,
                acting.median / idle.median, serve.median, serve.p90, by_curl.median, by_curl.p90);
  }
}
}  // namespace

// --serve asked for 64 bodies of 20 MiB at once by a reader away for 10 s, then reading them all;
// beside curl fetching the same 64 into files, all at once.
void away_rows(const std::string& cmd, const std::string& curl, const std::string& url) {
  constexpr int calls = 64;
  const auto start = Clock::now();
  long peak_kb = 0;
  double reading_s = 0;
  {
    ServeProcess serve(cmd);
    std::string lines;
    for (int i = 0; i < calls; ++i) {
      lines += "{\"id\":" + std::to_string(i) +
               ",\"command\":\"execute_http\",\"args\":{\"request\":{\"method\":\"GET\",\"url\":\"" + url +
               "\"}}}\n";
    }
    serve.send(lines);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const auto reading = Clock::now();
    for (int i = 0; i < calls; ++i) serve.read_answer();
    reading_s = std::chrono::duration<double>(Clock::now() - reading).count();
    peak_kb = serve.memory_kb("VmHWM");
  }
  const double ours_s = std::chrono::duration<double>(Clock::now() - start).count();
  char folder[] = "/tmp/http-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  std::vector<std::string> argv = {curl, "-s", "--no-progress-meter", "--parallel", "--parallel-max",
                                   std::to_string(calls)};
  for (int i = 0; i < calls; ++i) {
    argv.push_back("-o");
    argv.push_back(std::string(folder) + "/" + std::to_string(i));
    argv.push_back(url);
  }
  const Sample theirs = launcher->run(argv);
  std::system(("rm -rf " + std::string(folder)).c_str());
  std::printf("--serve, %d x 20 MiB, the reader away 10 s then reading: last answer after %.1f s (%.1f s of "
              "reading), peak resident %ld MiB; curl --parallel into files: %.1f s, peak resident %ld MiB\n",
              calls, ours_s, reading_s, peak_kb / 1024, theirs.ms / 1000, theirs.peak_kb / 1024);
}

// A new libcurl handle per transfer that checks the server's certificate against `bundle`.
void bare_libcurl_tls(const std::string& url, const std::string& bundle) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  if (curl_easy_perform(curl) != CURLE_OK) std::abort();
  curl_easy_cleanup(curl);
}

// HTTPS small GETs with certificate checks against the system's bundle with the tests' CA added.
void https_rows(const std::string& cmd, const std::string& curl) {
  const auto& certs = ombrelan::test::TestCertificates::get();
  const std::string small_answer = answer(200, "OK", "{\"ok\":true}", "Content-Type: application/json\r\n");
  TestServer server([&](const ombrelan::test::ReceivedRequest&) { return Reply{small_answer}; }, certs.good);
  const char* system_bundle = nullptr;
  CURL* probe = curl_easy_init();
  curl_easy_getinfo(probe, CURLINFO_CAINFO, &system_bundle);
  const std::string system_file = system_bundle != nullptr ? system_bundle : "";
  curl_easy_cleanup(probe);
  const std::string bundle = "/tmp/http-bench-bundle-" + std::to_string(getpid()) + ".pem";
  {
    std::ifstream system(system_file, std::ios::binary), ours(certs.ca_file, std::ios::binary);
    std::ofstream out(bundle, std::ios::binary);
    out << system.rdbuf() << ours.rdbuf();
  }

  ombrelan::http_exec::TrustStore trust(bundle);
  ombrelan::http_exec::ExecuteOptions shared;
  shared.env = [](const char*) -> const char* { return nullptr; };
  shared.trust_store = &trust;
  ombrelan::http_exec::ExecuteOptions per_call = shared;
  per_call.trust_store = nullptr;
  per_call.ca_file = bundle;
  ombrelan::http_exec::HttpRequest req;
  req.method = "GET";
  req.url = server.url();
  constexpr int runs = 100;
  const auto checked = [&](const ombrelan::http_exec::ExecuteOptions& options) {
    if (!execute_now(req, options).ok()) std::abort();
  };
  const double ours = time_ms([&] { checked(shared); }, runs);
  const double old_way = time_ms([&] { checked(per_call); }, runs);
  const double bare = time_ms([&] { bare_libcurl_tls(req.url, bundle); }, runs);
  std::printf("in process, HTTPS small GET, checks on: execute with the store read once %8.3f ms, bare libcurl "
              "%8.3f ms, ratio %.2f; execute reading it per call %8.3f ms\n",
              ours, bare, ours / bare, old_way);

  // The two command lines, each in a mount namespace whose system bundle is the one above.
  const std::string in_namespace = "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"";
  const auto wrapped = [&](std::vector<std::string> argv) {
    std::vector<std::string> all = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", in_namespace, bundle, system_file};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  };
  const Sample probe_run = launcher->run(wrapped({"/bin/true"}));
  if (system_file.empty() || probe_run.ms <= 0 || std::system(("/usr/bin/unshare -m /bin/true 2>/dev/null")) != 0) {
    std::printf("HTTPS small GET, ombrelan-cmd beside curl: skipped (no mount namespace here)\n");
  } else {
    const std::string args = "{\"request\":{\"method\":\"GET\",\"url\":\"" + req.url + "\"}}";
    const auto run = compare(wrapped({cmd, "execute_http", args}), wrapped({curl, "-s", req.url}), 40);
    std::printf("HTTPS small GET, checks on: ombrelan-cmd %8.2f ms, curl %8.2f ms, ratio %.2f; peak %ld KiB, "
                "%ld KiB\n",
                run.first.median_ms, run.second.median_ms, run.first.median_ms / run.second.median_ms,
                run.first.peak_kb, run.second.peak_kb);
  }
  std::remove(bundle.c_str());
}

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--stream") {
    return stream_in_process(std::string_view(argv[2]) == "acting", argv[3], std::atof(argv[4]), std::atoi(argv[5]));
  }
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
  away_rows(cmd, curl, big.url());
  stream_rows(cmd, curl);
  https_rows(cmd, curl);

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
