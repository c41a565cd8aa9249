// The RESP2 server under redis-benchmark (Debian redis-tools) beside a real redis-server started
// here on another loopback port: SET and GET with 50 clients, without pipelining and 16 requests
// deep, in requests per second, reported as ratios ours / redis-server.
//
//   redis_compat_bench [--quick]   (--quick: a tenth of the requests, for a smoke run)
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_kv/redis_compat/server.h"
#include "varnok_kv/redis_compat/tests/test_framework.h"

namespace {

using namespace std::chrono_literals;

// Requests per second by test name ("SET", "GET") from redis-benchmark's CSV output, or empty when
// the run failed.
std::map<std::string, double> run_benchmark(const varnok_testing::TempDir& dir, int port, int pipeline, int requests) {
  const auto out = (dir.path() / fmt::format("bench-{}-{}.csv", port, pipeline)).string();
  auto child = varnok_testing::ChildProcess::spawn(
      {"redis-benchmark", "-h", "127.0.0.1", "-p", std::to_string(port), "-c", "50", "-n", std::to_string(requests),
       "-P", std::to_string(pipeline), "-t", "set,get", "--csv"},
      {}, out);
  const auto status = child.wait_for(600s);
  std::map<std::string, double> rps;
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    fmt::print(stderr, "redis-benchmark against port {} failed:\n{}\n", port, varnok_testing::read_file(out));
    return rps;
  }
  // Lines: "test","rps",... with every field quoted.
  std::istringstream lines(varnok_testing::read_file(out));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) {
      if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') cell = cell.substr(1, cell.size() - 2);
      fields.push_back(cell);
    }
    if (fields.size() >= 2 && (fields[0] == "SET" || fields[0] == "GET")) rps[fields[0]] = std::stod(fields[1]);
  }
  return rps;
}

bool answers_ping(int port) {
  varnok_testing::TempDir dir("varnok-redis-ping");
  const auto out = (dir.path() / "ping").string();
  auto child = varnok_testing::ChildProcess::spawn({"redis-cli", "-p", std::to_string(port), "PING"}, {}, out);
  const auto status = child.wait_for(10s);
  return status && WIFEXITED(*status) && varnok_testing::read_file(out).find("PONG") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const int requests = quick ? 100000 : 1000000;
  varnok_testing::TempDir dir("varnok-redis-bench");

  const int redis_port = varnok_testing::pick_free_port();
  auto redis = varnok_testing::ChildProcess::spawn(
      {"redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
       "--dir", dir.path().string()},
      {}, (dir.path() / "redis-server.log").string());
  if (!varnok_testing::eventually([&] { return answers_ping(redis_port); }, 30s, 100ms)) {
    fmt::print(stderr, "redis-server did not start:\n{}\n",
               varnok_testing::read_file(dir.path() / "redis-server.log"));
    return 1;
  }

  auto rt = varnok_framework::testing::make_runtime(4);
  auto framework = std::make_shared<varnok_kv::redis_compat::testing::RedisCompatTestFramework>(rt);
  const auto ours = varnok_kv::redis_compat::start_redis_compat_server(framework, "127.0.0.1", 0);
  if (!ours) {
    fmt::print(stderr, "start failed: {}\n", ours.error().message());
    return 1;
  }

  fmt::print("redis-benchmark, 50 clients, {} requests per test; ours on 4 runtime workers\n", requests);
  fmt::print("{:<6} {:>9} {:>14} {:>14} {:>7}\n", "test", "pipeline", "ours req/s", "redis req/s", "ratio");
  int status = 0;
  for (const int pipeline : {1, 16}) {
    const auto mine = run_benchmark(dir, *ours, pipeline, requests);
    const auto theirs = run_benchmark(dir, redis_port, pipeline, requests);
    for (const char* test : {"SET", "GET"}) {
      if (!mine.contains(test) || !theirs.contains(test)) {
        status = 1;
        continue;
      }
      fmt::print("{:<6} {:>9} {:>14.0f} {:>14.0f} {:>7.2f}\n", test, pipeline, mine.at(test), theirs.at(test),
                 mine.at(test) / theirs.at(test));
    }
  }
  std::fflush(stdout);

  framework->shut_down();
  redis.stop();
  return status;
}
