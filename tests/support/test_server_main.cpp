// The local test server as a program, for end-to-end tests, the offline demo
// and benchmarks:
//
//   tunecrate_test_server [--scenario FILE.json] [--urls-file PATH]
//                         [--log-file PATH] [--real-fixtures DIR]
//
// Once every listener runs it prints "NAME=URL" per service on standard
// output (and into --urls-file, which appears whole: written aside, then
// renamed). It serves until SIGINT or SIGTERM, then writes the request log
// to --log-file as JSON lines, one per request, in arrival order:
//   {"service":..,"method":..,"path":..,"raw_path":..,"target":..,
//    "params":[[name,value],..],"headers":{..},"arrived":T,"finished":T}
// where T is a Unix time in seconds (microsecond precision): when the
// request arrived and when its answer was done ("finished" is null for an
// answer cut short by the stop).
// and last a summary line:
//   {"summary":{"requests":{service:n,..},"max_in_flight":{service:n,..}}}
// Exit status 0, or 2 for bad arguments, a bad scenario or unwritable files.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "support/test_server.hpp"
#include "tunecrate/platform/json.hpp"

namespace {

using tunecrate::Json;
using tunecrate::testing::TestServer;

constexpr const char* kUsage =
    "usage: tunecrate_test_server [--scenario FILE.json] [--urls-file PATH] [--log-file PATH] "
    "[--real-fixtures DIR]\n";

// Writes next to the target and renames, so a reader polling for the file
// never sees it half written.
bool write_atomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  return !ec;
}

double unix_seconds(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return static_cast<double>(us) / 1e6;
}

std::string log_lines(const TestServer& server) {
  std::string text;
  std::map<std::string, size_t> counts;
  for (const auto& r : server.requests()) {
    ++counts[r.service];
    Json params = Json::array();
    for (const auto& [k, v] : r.params) params.push_back(Json::array({k, v}));
    Json headers = Json::object();
    for (const auto& [k, v] : r.headers) headers[k] = v;
    Json line = {{"service", r.service}, {"method", r.method}, {"path", r.path},    {"raw_path", r.raw_path},
                 {"target", r.target},   {"params", params},   {"headers", headers}};
    line["arrived"] = unix_seconds(r.arrived);
    line["finished"] = r.finished ? Json(unix_seconds(*r.finished)) : Json();
    text += tunecrate::dump_json(line) + "\n";
  }
  Json requests = Json::object(), in_flight = Json::object();
  for (const auto& name : TestServer::service_names()) {
    requests[name] = counts[name];
    in_flight[name] = server.max_in_flight(name);
  }
  text += tunecrate::dump_json(Json{{"summary", {{"requests", requests}, {"max_in_flight", in_flight}}}}) + "\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario, urls_file, log_file, real_fixtures;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--scenario") ok = value(scenario);
    else if (arg == "--urls-file") ok = value(urls_file);
    else if (arg == "--log-file") ok = value(log_file);
    else if (arg == "--real-fixtures") ok = value(real_fixtures);
    else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else ok = false;
    if (!ok) {
      std::cerr << kUsage;
      return 2;
    }
  }

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::optional<TestServer> server;
  try {
    server.emplace();
    if (!scenario.empty()) server->load_scenario(scenario, real_fixtures);
  } catch (const std::exception& e) {
    std::cerr << "tunecrate_test_server: " << e.what() << "\n";
    return 2;
  }

  std::string urls;
  for (const auto& name : TestServer::service_names()) urls += name + "=" + server->url(name) + "\n";
  std::cout << urls << std::flush;
  if (!urls_file.empty() && !write_atomically(urls_file, urls)) {
    std::cerr << "tunecrate_test_server: cannot write " << urls_file << "\n";
    return 2;
  }

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server->stop();

  if (!log_file.empty() && !write_atomically(log_file, log_lines(*server))) {
    std::cerr << "tunecrate_test_server: cannot write " << log_file << "\n";
    return 2;
  }
  return 0;
}
