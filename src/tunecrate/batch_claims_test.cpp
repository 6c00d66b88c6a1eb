#include "tunecrate/batch_claims.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace tunecrate {
namespace {

using Claim = BatchClaims::Claim;

const EarlierSong* earlier(const BatchClaims::Answer& answer) { return std::get_if<EarlierSong>(&answer); }

TEST(BatchClaims, TheFirstSongHoldsAKeyAndLaterOnesAreRepeatsOfIt) {
  BatchClaims claims;
  auto first = claims.claim_video("vid-1", "A");
  ASSERT_FALSE(earlier(first));
  // Kinds and keys apart: a file named like the video is another key.
  auto other = claims.claim_file("vid-1", "B");
  ASSERT_FALSE(earlier(other));
  std::get<Claim>(other).fulfil({"B.mp3"});

  std::get<Claim>(first).fulfil({"A - T.mp3", "A - T.lrc"});
  for (const char* song : {"C", "D"}) {
    const auto answer = claims.claim_video("vid-1", song);
    ASSERT_TRUE(earlier(answer)) << song;
    EXPECT_EQ(*earlier(answer), (EarlierSong{"A", {"A - T.mp3", "A - T.lrc"}}));
  }
  EXPECT_EQ(*earlier(claims.claim_file("vid-1", "E")), (EarlierSong{"B", {"B.mp3"}}));
}

// A song that claims a key held by a song still at work waits for it: a
// repeat when that song put its files in place, the holder itself when it
// dropped the key (failed, skipped).
TEST(BatchClaims, AClaimOnAHeldKeyWaitsForItsHolder) {
  for (const bool fulfilled : {true, false}) {
    SCOPED_TRACE(fulfilled ? "fulfilled" : "dropped");
    BatchClaims claims;
    std::optional<BatchClaims::Answer> held(claims.claim_file("/music/A - T.mp3", "A"));
    std::atomic<bool> answered{false};
    auto waiter = std::async(std::launch::async, [&] {
      auto answer = claims.claim_file("/music/A - T.mp3", "B");
      answered = true;
      return answer;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(answered.load()) << "answered while the holder was at work";
    if (fulfilled) {
      std::get<Claim>(*held).fulfil({"A - T.mp3"});
    } else {
      held.reset();  // the song ended without its files
    }
    auto answer = waiter.get();
    if (fulfilled) {
      ASSERT_TRUE(earlier(answer));
      EXPECT_EQ(earlier(answer)->text, "A");
    } else {
      ASSERT_FALSE(earlier(answer));
      std::get<Claim>(answer).fulfil({"B's"});
      EXPECT_EQ(earlier(claims.claim_file("/music/A - T.mp3", "C"))->text, "B");
    }
  }
}

// Songs that claim one key at once: exactly one holds it, every other is a
// repeat of that one.
TEST(BatchClaims, OfSongsClaimingAtOnceExactlyOneHoldsTheKey) {
  BatchClaims claims;
  constexpr int kSongs = 16;
  std::atomic<int> holders{0};
  std::vector<std::string> repeats_of(kSongs);
  std::vector<std::thread> songs;
  for (int i = 0; i < kSongs; ++i) {
    songs.emplace_back([&, i] {
      auto answer = claims.claim_video("same", std::to_string(i));
      if (auto* song = earlier(answer)) {
        repeats_of[i] = song->text;
      } else {
        ++holders;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        repeats_of[i] = std::to_string(i);
        std::get<Claim>(answer).fulfil({"file.mp3"});
      }
    });
  }
  for (auto& song : songs) song.join();
  EXPECT_EQ(holders.load(), 1);
  for (const auto& text : repeats_of) EXPECT_EQ(text, repeats_of.front());
}

}  // namespace
}  // namespace tunecrate
