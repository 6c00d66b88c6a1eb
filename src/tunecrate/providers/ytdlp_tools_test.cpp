#include "tunecrate/providers/ytdlp_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tunecrate/platform/subprocess.hpp"

namespace tunecrate::youtube_dl {
namespace {

namespace fs = std::filesystem;

// A Python yt-dlp runs under our driver, through the interpreter its "#!"
// line names; anything else runs as it is, reading a batch file.
TEST(YoutubeDlTools, APythonYtdlpRunsUnderTheDriver) {
  const fs::path dir = fs::temp_directory_path() / ("tunecrate-shebang-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const struct {
    std::string first_line;
    std::vector<std::string> python;
  } cases[] = {
      {"#!/usr/bin/python3", {"/usr/bin/python3"}},
      {"#! /opt/venv/bin/python3.11  \r", {"/opt/venv/bin/python3.11"}},
      {"#!/usr/bin/env python3", {"/usr/bin/env", "python3"}},
      {"#!/usr/bin/python3 -u", {}},  // options of its own: run as it is
      {"#!/usr/bin/env -S python3 -u", {}},
      {"#!/bin/sh", {}},
      {"#!python3", {}},  // not a path the kernel would run
      {"\x7f"
       "ELF\x02\x01\x01",
       {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    std::ofstream(dir / "yt-dlp", std::ios::binary | std::ios::trunc) << c.first_line << "\nimport yt_dlp\n";
    EXPECT_EQ(python_interpreter((dir / "yt-dlp").string()), c.python);
  }
  EXPECT_EQ(python_interpreter((dir / "missing").string()), std::vector<std::string>{});

  const Tools python{"/usr/bin/yt-dlp", "/usr/bin/ffmpeg", {"/usr/bin/python3"}};
  auto argv = ytdlp_arguments(python, "/work/folder");
  ASSERT_GE(argv.size(), 7u);
  EXPECT_EQ(argv[0], "/usr/bin/python3");
  EXPECT_EQ(argv[1], "-c");
  EXPECT_EQ(argv[2], kDriver);
  EXPECT_EQ(argv[3], "once");
  EXPECT_EQ(argv[4], std::to_string(::getpid()));  // the driver ends when this process is gone
  EXPECT_EQ(argv[5], "/usr/bin/yt-dlp");
  EXPECT_EQ(argv[6], "--ignore-config");
  EXPECT_EQ(ytdlp_arguments(python, "/work/folder", "128K", std::nullopt, DriverMode::Worker)[3], "worker");
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--batch-file"), 0);
  // The format's conversion, as the format says it, right after --no-playlist.
  const auto conversion = conversion_arguments(AudioFormat::Mp3, "96K");
  argv = ytdlp_arguments(python, "/work/folder", "96K");
  const auto at = std::find(argv.begin(), argv.end(), "--no-playlist");
  ASSERT_LT(at + static_cast<std::ptrdiff_t>(conversion.size()), argv.end());
  EXPECT_EQ(std::vector<std::string>(at + 1, at + 1 + static_cast<std::ptrdiff_t>(conversion.size())), conversion);

  const Tools binary{"/usr/local/bin/yt-dlp", "/usr/bin/ffmpeg", {}};
  argv = ytdlp_arguments(binary, "/work/folder");
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3),
            (std::vector<std::string>{"/usr/local/bin/yt-dlp", "--batch-file", "-"}));
  fs::remove_all(dir);
}

TEST(YoutubeDlAudioQuality, VbrLevelsAndMp3BitRates) {
  for (const char* good : {"0", "5", "9", "32K", "128K", "192k", "320K"})
    EXPECT_TRUE(valid_audio_quality(good)) << good;
  // "10" and "8K" would be VBR levels to yt-dlp, "0128K" is no plain number.
  for (const char* bad : {"", "10", "-1", "K", "8K", "31K", "321K", "0128K", "128", "128KB", "128 K", "best", "1.5"}) {
    EXPECT_FALSE(valid_audio_quality(bad)) << bad;
  }
}

// The driver is what every Python yt-dlp runs: a syntax error in it must
// fail here, not in a user's batch.
TEST(YoutubeDlDriver, ByteCompiles) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const fs::path dir = fs::temp_directory_path() / ("tunecrate-driver-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "ytdlp_driver.py", std::ios::binary) << kDriver;
  subprocess::Child compile({"/usr/bin/python3", "-m", "py_compile", (dir / "ytdlp_driver.py").string()},
                            subprocess::SpawnOptions{{"PYTHONPYCACHEPREFIX=" + (dir / "cache").string()}});
  std::string output;
  subprocess::Child::Line line;
  while (compile.read_line(line) == subprocess::Child::ReadResult::Line) output += line.text + "\n";
  EXPECT_TRUE(compile.wait().success()) << output;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tunecrate::youtube_dl
