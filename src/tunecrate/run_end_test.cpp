#include "tunecrate/run_end.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "tunecrate/platform/json.hpp"
#include "support/fixtures.hpp"

namespace tunecrate {
namespace {

namespace fs = std::filesystem;

// The main thread and the interruption race for the end: one writes it, the
// other finds it written; a song that had not ended is reported interrupted.
TEST(RunEnd, IsWrittenOnceAndNamesTheSongsNotEndedInterrupted) {
  const fs::path report = fs::temp_directory_path() / ("tunecrate-run-end-" + std::to_string(::getpid()) + ".json");
  RunEnd end;
  end.report = report.string();
  record_arguments(end.record, {"first -- one", "second -- two"});
  {
    std::lock_guard guard(end.record.mutex);
    end.record.songs[0].status = SongStatus::DryRun;
    end.record.ended[0] = true;
  }
  ASSERT_TRUE(claim_end(end));
  EXPECT_FALSE(claim_end(end));
  EXPECT_TRUE(write_end(end, true));
  const Json written = parse_json(testing::read_file(report.string()));
  EXPECT_EQ(written["interrupted"], true);
  EXPECT_EQ(written["songs"][0]["status"], "dry-run");
  EXPECT_EQ(written["songs"][1]["text"], "second -- two");
  EXPECT_EQ(written["songs"][1]["status"], "interrupted");

  fs::remove(report);
  write_interrupted_end(end);  // finds the end written: writes nothing
  EXPECT_FALSE(fs::exists(report));

  RunEnd unwritable;
  unwritable.report = (fs::temp_directory_path() / "no-such-folder-of-tunecrate" / "report.json").string();
  ASSERT_TRUE(claim_end(unwritable));
  EXPECT_FALSE(write_end(unwritable, false));
}

}  // namespace
}  // namespace tunecrate
