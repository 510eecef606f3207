// URL parsing throughput on two corpora, the web-platform test inputs and realistic API URLs, beside
// Node's URL on the same inputs in the same run. Prints; asserts nothing.
//
//   url_bench <urltestdata.json> <url_bench.js>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/url.h"

using ombrelan::common::parse_url;
using ombrelan::common::Url;

namespace {

// One benchmark input. parsed_base is filled by ours_ns_per_parse before timing and stays empty
// when the base text does not parse.
struct Case {
  std::string input;
  std::optional<std::string> base;
  std::optional<Url> parsed_base;
};

// Entries that are not objects are skipped. A base is kept only when it is a string, so a null
// base means the input is parsed alone.
std::vector<Case> web_platform_cases(const std::string& path) {
  std::ifstream file(path);
  const auto data = nlohmann::ordered_json::parse(file);
  std::vector<Case> cases;
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    Case c{test["input"].get<std::string>(), std::nullopt, std::nullopt};
    if (test["base"].is_string()) c.base = test["base"].get<std::string>();
    cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<Case> api_cases() {
  std::mt19937 random(7);
  const auto pick = [&](std::initializer_list<const char*> list) {
    return std::string(*(list.begin() + random() % list.size()));
  };
  std::vector<Case> cases;
  for (int i = 0; i < 5000; ++i) {
    std::string url = pick({"https://", "http://", "HTTPS://"});
    url += pick({"api.example.com", "localhost:3000", "127.0.0.1:8080", "staging.internal.example.org",
                 "[::1]:8443", "10.0.0.12", "user:secret@api.example.com", "Api.Example.COM:443"});
    url += pick({"/v1/users/", "/api/v2/orders/", "/graphql", "/search", "/files/report%20final.pdf",
                 "/v1/items/../items/", "/caf\xC3\xA9/menu/", "/"});
    url += std::to_string(random() % 100000);
    url += pick({"", "?page=2&limit=50", "?q=hello%20world&sort=-created_at", "?filter[name]=a b",
                 "?token=abc.def.ghi#section-2", "#top"});
    cases.push_back({std::move(url), std::nullopt, std::nullopt});
  }
  return cases;
}

// Returns the fastest round's time divided by the number of cases. sink gathers a value from each
// parse so that the result of the work is used.
double ours_ns_per_parse(std::vector<Case>& cases, int rounds, std::size_t& sink) {
  for (auto& c : cases) {
    // Bases are parsed once, outside the timed rounds, so each timed parse is resolved against a
    // base that is already parsed.
    if (c.base) c.parsed_base = parse_url(*c.base).url;
  }
  const auto parse_all = [&] {
    for (const auto& c : cases) {
      if (c.base && !c.parsed_base) {
        sink += 1;  // the base itself does not parse: Node fails the same case
        continue;
      }
      const auto r = c.base ? parse_url(c.input, *c.parsed_base) : parse_url(c.input);
      // The href is built as part of the timed work. A failed parse still adds 1.
      sink += r.url ? r.url->href().size() : 1;
    }
  };
  // Three untimed rounds come first, then the minimum over `rounds` timed runs: a fastest run of
  // 1,500,000 ns over 5000 cases gives 300 ns.
  for (int i = 0; i < 3; ++i) parse_all();
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    parse_all();
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best / static_cast<double>(cases.size());
}

// Sends every case to the Node script through a temporary JSON file and reads a single number from
// its standard output. There is no result when Node cannot run or prints no number.
std::optional<double> node_ns_per_parse(const std::vector<Case>& cases, int rounds, const std::string& script) {
  nlohmann::ordered_json request = {{"rounds", rounds}, {"cases", nlohmann::ordered_json::array()}};
  for (const auto& c : cases) {
    // Each case becomes the pair [input, base], with null when there is no base.
    request["cases"].push_back({c.input, c.base ? nlohmann::ordered_json(*c.base) : nlohmann::ordered_json(nullptr)});
  }
  // The process id in the file name keeps runs that overlap in time from sharing one request file.
  const auto path = std::filesystem::temp_directory_path() / ("url_bench_" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << request.dump();
  const std::string command = "node " + script + " " + path.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  double ns = -1;
  if (pipe) {
    // Output that does not begin with a number, or a negative number, counts as no result. pclose
    // waits for the process to end.
    if (std::fscanf(pipe, "%lf", &ns) != 1) ns = -1;
    ::pclose(pipe);
  }
  // The request file is removed whether or not Node ran.
  std::filesystem::remove(path);
  if (ns < 0) return std::nullopt;
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: url_bench <urltestdata.json> <url_bench.js>\n";
    return 2;
  }
  std::size_t sink = 0;
  std::printf("%-28s %10s %10s %8s\n", "corpus", "ours ns", "node ns", "node/ours");
  const std::pair<const char*, std::vector<Case>> corpora[] = {
      {"web-platform test inputs", web_platform_cases(argv[1])},
      {"API URLs", api_cases()},
  };
  // Each pair is copied because the corpora array is const, while ours_ns_per_parse needs cases it
  // can write parsed bases into.
  for (auto [name, cases] : corpora) {
    const int rounds = 200;
    const double ours = ours_ns_per_parse(cases, rounds, sink);
    const auto node = node_ns_per_parse(cases, rounds, argv[2]);
    if (node) {
      // node/ours is Node's time over ours: 600 ns against 300 ns prints 2.00.
      std::printf("%-28s %10.1f %10.1f %8.2f\n", name, ours, *node, *node / ours);
    } else {
      std::printf("%-28s %10.1f %10s %8s\n", name, ours, "(no node)", "-");
    }
  }
  // sink is printed, reduced mod 10, so the values the timed loops gather are used by the output.
  std::printf("(per parse and href, fastest of 200 rounds; node/ours above 1 means ours is faster; %zu)\n",
              sink % 10);
  return 0;
}
