// Shrinking a 3000x3000 JPEG cover to fit 1200x1200 and encoding it as JPEG:
// our image::shrink_to_jpeg, in process and as a fresh process of its own,
// side by side with libvips' own command-line tool vipsthumbnail doing the
// same job. Time per shrink and the peak resident memory of each process.
//
//   build-bench/image_shrink_bench [--benchmark_min_time=2]
//
// The process variants run this binary again with --shrink-once, so both
// processes pay their start-up and the memory figures compare like with like.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tunecrate/platform/image.hpp"
#include "tunecrate/platform/image_testing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tunecrate::image::kJpegQuality;

constexpr int kSourceSize = 3000;
constexpr int kBox = 1200;

std::string self_path;
fs::path work_dir;
std::string source_path;
std::string source_bytes;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct RunResult {
  double seconds = 0;
  double peak_mb = 0;
};

// Runs argv to its end; its wall time and peak resident set size (from
// wait4). Linux carries a parent's peak into a child's figure across
// exec, so the caller must be a small process: see measure() below.
RunResult spawn_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed");
  RunResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_mb = usage.ru_maxrss / 1024.0;  // kilobytes on Linux
  return r;
}

// Runs argv through a fresh copy of this program (--measure), which has
// not yet touched any image memory: its own footprint (about 22 MB, the
// shared libraries) is the floor of the figure, not this process's
// 3000x3000 source and buffers.
RunResult run(const std::vector<std::string>& argv) {
  const std::string result_file = (work_dir / "measure.txt").string();
  std::vector<std::string> launcher{self_path, "--measure", result_file};
  launcher.insert(launcher.end(), argv.begin(), argv.end());
  spawn_and_wait(launcher);
  std::ifstream in(result_file);
  RunResult r;
  in >> r.seconds >> r.peak_mb;
  return r;
}

void report_process(benchmark::State& state, const std::vector<std::string>& argv, const std::string& out) {
  double peak = 0;
  for (auto _ : state) {
    RunResult r = run(argv);
    state.SetIterationTime(r.seconds);
    peak = std::max(peak, r.peak_mb);
  }
  auto size = tunecrate::image::decode_size(read_file(out));
  if (!size || size->width != kBox || size->height != kBox) state.SkipWithError("wrong output size");
  state.counters["peak_rss_MB"] = peak;
  state.counters["out_kB"] = fs::file_size(out) / 1024.0;
}

void BM_TunecrateInProcess(benchmark::State& state) {
  size_t out_size = 0;
  for (auto _ : state) {
    auto jpeg = tunecrate::image::shrink_to_jpeg(source_bytes, kBox, kBox);
    if (!jpeg) {
      state.SkipWithError("shrink failed");
      return;
    }
    out_size = jpeg->size();
    benchmark::DoNotOptimize(jpeg->data());
  }
  state.counters["out_kB"] = out_size / 1024.0;
}

void BM_TunecrateProcess(benchmark::State& state) {
  const std::string out = (work_dir / "tunecrate.jpg").string();
  report_process(state, {self_path, "--shrink-once", source_path, out}, out);
}

void BM_VipsthumbnailProcess(benchmark::State& state) {
  const std::string out = (work_dir / "vipsthumbnail.jpg").string();
  report_process(state,
                 {"vipsthumbnail", source_path, "--size", std::to_string(kBox) + "x" + std::to_string(kBox) + ">", "-o",
                  out + "[Q=" + std::to_string(kJpegQuality) + "]"},
                 out);
}

BENCHMARK(BM_TunecrateInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunecrateProcess)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VipsthumbnailProcess)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--shrink-once") {
    auto jpeg = tunecrate::image::shrink_to_jpeg(read_file(argv[2]), kBox, kBox);
    if (!jpeg) return 1;
    std::ofstream(argv[3], std::ios::binary) << *jpeg;
    return 0;
  }
  if (argc >= 4 && std::string(argv[1]) == "--measure") {
    RunResult r = spawn_and_wait(std::vector<std::string>(argv + 3, argv + argc));
    std::ofstream(argv[2]) << r.seconds << ' ' << r.peak_mb << '\n';
    return 0;
  }
  self_path = fs::canonical("/proc/self/exe").string();
  work_dir = fs::temp_directory_path() / ("tunecrate-shrink-bench-" + std::to_string(::getpid()));
  fs::create_directories(work_dir);
  source_path = (work_dir / "source.jpg").string();
  source_bytes = tunecrate::image::make_test_image(kSourceSize, kSourceSize, 3, ".jpg");
  std::ofstream(source_path, std::ios::binary) << source_bytes;
  std::cerr << "source: " << kSourceSize << "x" << kSourceSize << " JPEG, " << source_bytes.size() / 1024 << " kB\n";

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(work_dir);
  return 0;
}
