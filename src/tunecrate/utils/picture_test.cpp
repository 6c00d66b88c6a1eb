/*
 * Covers how pictures are made, how a provider fills its list with guessed sizes, and how a
 * download is fetched and cached. The provider tests need no network: ListProvider feeds fixed
 * pictures to the base class, and summary reduces the resulting list to sizes and sure marks. The
 * download tests run against a local TestServer and count its requests, since caching shows only
 * in what is not asked for again. Captured log text confirms which branch was taken.
 */
#include "tunecrate/utils/picture.hpp"

#include <gtest/gtest.h>

#include "support/log_fixture.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/image.hpp"
#include "tunecrate/platform/image_testing.hpp"
#include "tunecrate/platform/log.hpp"

namespace tunecrate {
namespace {

using testing::Reply;
using testing::TestServer;

// A provider listing the given pictures as sure, optionally without the
// base's URL guess; counts the URLs asked for.
class ListProvider : public PictureProvider {
 public:
  // build calls the two virtual operations below, so it must run in this constructor's body, once
  // sure_ and guess_ are set. The empty object is enough because get_sure_pictures ignores its
  // argument.
  explicit ListProvider(std::vector<PicturePtr> sure, bool guess = true) : sure_(std::move(sure)), guess_(guess) {
    build(Json::object());
  }
  // Mutable because get_url_for_size is const yet has to count its calls.
  mutable int url_requests = 0;

 protected:
  std::vector<PicturePtr> get_sure_pictures(const Json&) const override { return sure_; }
  // Counts before deciding, so a request that yields no URL is included.
  std::string get_url_for_size(long long size) const override {
    ++url_requests;
    return guess_ ? PictureProvider::get_url_for_size(size) : std::string();
  }

 private:
  std::vector<PicturePtr> sure_;
  bool guess_;
};

PicturePtr pic(const std::string& url, long long size) { return std::make_shared<Picture>(url, size); }

// Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole text is returned.
std::string last_piece(const std::string& url) { return url.substr(url.rfind('/') + 1); }

// "1200-" for a guess of 1200 pixels, "100+" for a sure one.
std::vector<std::string> summary(const PictureProvider& p) {
  // Keeps the provider's order, so one comparison checks sizes, sure marks and sorting together.
  std::vector<std::string> out;
  for (const auto& picture : p.pictures())
    out.push_back(std::to_string(picture->size()) + (picture->sure() ? "+" : "-"));
  return out;
}

TEST(PictureMake, SizesAndDisplay) {
  Picture square("http://h/a.jpg", 100);
  EXPECT_EQ(square.height(), 100);
  EXPECT_EQ(square.size(), 100);
  Picture wide("http://h/b.jpg", 640, 480);
  EXPECT_EQ(wide.size(), 480);
  // display prints size() twice, so a 640x480 picture reads as 480x480.
  EXPECT_EQ(wide.display(), "<Picture 480x480 sure at http://h/b.jpg>");
  EXPECT_EQ(Picture("http://h/c.jpg", 300, 300, false).display(), "<Picture 300x300 not sure at http://h/c.jpg>");
}

TEST(PictureMake, BytesGivenAreTheDownloadAndTheirSizeWins) {
  // A port nothing listens on: a download attempt would throw.
  const std::string nowhere = "http://127.0.0.1:9/p.png";
  // The bytes override the other arguments: false becomes sure, and 10 by 0 becomes the 64 by 48
  // of the image.
  Picture image(nowhere, 10, 0, false, image::make_test_image(64, 48, 3, ".png"));
  EXPECT_TRUE(image.sure());
  EXPECT_EQ(image.width(), 64);
  EXPECT_EQ(image.height(), 48);
  ASSERT_TRUE(image.download());
  EXPECT_FALSE(image.served());

  // Bytes that do not decode leave the stated 10 by 20 alone, but they still count as the download
  // and are returned as they are.
  Picture junk(nowhere, 10, 20, true, "not an image");
  EXPECT_EQ(junk.width(), 10);
  EXPECT_EQ(junk.height(), 20);
  EXPECT_EQ(junk.download(), std::optional<std::string>("not an image"));
}

TEST(PictureProviderGuess, GuessesMissingStandardSizes) {
  {
    SCOPED_TRACE("small sure pictures get every guess, sorted largest first");
    ListProvider p(
        {pic("http://h/img/30x30.jpg", 30), pic("http://h/img/60x60.jpg", 60), pic("http://h/img/100x100.jpg", 100)});
    // Guesses start from the first sure picture, not the largest: both 30s in "30x30.jpg" are
    // replaced, giving "1200x1200.jpg". The sort then reverses the order in which the sure
    // pictures were listed.
    EXPECT_EQ(summary(p), (std::vector<std::string>{"1200-", "1000-", "800-", "500-", "300-", "100+", "60+", "30+"}));
    EXPECT_EQ(p.pictures()[0]->url(), "http://h/img/1200x1200.jpg");
    EXPECT_EQ(last_piece(p.pictures()[1]->url()), "1000x1000.jpg");
    EXPECT_EQ(last_piece(p.pictures()[4]->url()), "300x300.jpg");
  }
  {
    SCOPED_TRACE("only the sizes not listed are guessed");
    ListProvider p({pic("http://h/56.jpg", 56), pic("http://h/250.jpg", 250), pic("http://h/500.jpg", 500),
                    pic("http://h/1000.jpg", 1000)});
    // 1000 and 500 are already listed, so only 1200, 800 and 300 are guessed, each from "56.jpg".
    EXPECT_EQ(summary(p), (std::vector<std::string>{"1200-", "1000+", "800-", "500+", "300-", "250+", "56+"}));
    EXPECT_EQ(p.get_best_picture()->url(), "http://h/1200.jpg");
    // The best picture is chosen by size alone, so a guess can come before a sure picture.
    EXPECT_FALSE(p.get_best_picture()->sure());
  }
  {
    SCOPED_TRACE("the size is replaced in the file name and its query only");
    // The directory is also called 30 and must stay, as only the text after the last slash is
    // rewritten.
    ListProvider p({pic("http://h/30/cover_30.jpg?w=30", 30)});
    EXPECT_EQ(p.pictures()[0]->url(), "http://h/30/cover_1200.jpg?w=1200");
  }
  {
    SCOPED_TRACE("no size in the file name: no guess, as each would be the listed picture's own URL");
    ListProvider p({pic("http://h/cover.jpg", 30), pic("http://h/big.jpg", 640)});
    EXPECT_EQ(summary(p), (std::vector<std::string>{"640+", "30+"}));
    // Neither 30 nor 640 is a standard size, so all five are asked for. Each answer is cover.jpg's
    // own URL and is dropped.
    EXPECT_EQ(p.url_requests, 5);
  }
  {
    SCOPED_TRACE("a provider that never gives a URL keeps its sure pictures, stable among equals");
    // Two pictures share the size 640; b was listed before d and has to stay ahead of it after the
    // sort.
    ListProvider p({pic("http://h/a", 64), pic("http://h/b", 640), pic("http://h/c", 300), pic("http://h/d", 640)},
                   false);
    EXPECT_EQ(summary(p), (std::vector<std::string>{"640+", "640+", "300+", "64+"}));
    EXPECT_EQ(p.pictures()[0]->url(), "http://h/b");
    EXPECT_EQ(p.pictures()[1]->url(), "http://h/d");
  }
  {
    SCOPED_TRACE("no sure pictures: no guesses, no best picture");
    ListProvider p({});
    EXPECT_TRUE(p.pictures().empty());
    // build returns before the guessing loop, as there is no first picture to derive a URL from.
    EXPECT_EQ(p.url_requests, 0);
    EXPECT_EQ(p.get_best_picture(), nullptr);
  }
}

TEST(PictureDownload, FetchesOnceAndCaches) {
  TestServer server;
  const std::string jpeg = image::make_test_image(40, 40, 3, ".jpg");
  server.route("media", "/cover/.*", Reply::bytes(jpeg, "image/jpeg"));
  // The messages checked below are logged at debug level and would not appear under a stricter
  // one.
  testing::ScopedLogLevel debug(spdlog::level::debug);
  Picture picture(server.url("media") + "/cover/a.jpg", 40);

  {
    // The inner scope ends this capture before the second one starts, which keeps the two
    // downloads' messages apart.
    log::Capture first;
    EXPECT_EQ(picture.download(), std::optional<std::string>(jpeg));
    EXPECT_TRUE(first.contains("[tunecrate.utils] Downloading picture '" + picture.url() + "'...\n"));
    EXPECT_TRUE(first.contains("[tunecrate.utils] Picture downloaded\n"));
    EXPECT_TRUE(picture.served());
    EXPECT_EQ(picture.content_type(), "image/jpeg");
  }
  log::Capture second;
  EXPECT_EQ(picture.download(), std::optional<std::string>(jpeg));
  // A cached picture returns before the logger is even fetched, so the second call leaves no text.
  EXPECT_EQ(second.text(), "");
  EXPECT_EQ(server.requests("media").size(), 1u);
}

TEST(PictureDownload, HttpErrorIsTheFailedMarkAndIsNotRetried) {
  TestServer server;
  // The error carries a large body, yet download must give the failed mark and not these bytes.
  server.route("media", "/cover/.*", Reply::bytes(std::string(100000, 'x'), "text/html", 404));
  testing::ScopedLogLevel debug(spdlog::level::debug);
  Picture picture(server.url("media") + "/cover/1200x1200.jpg", 1200, 1200, false);

  log::Capture capture;
  EXPECT_EQ(picture.download(), std::nullopt);
  const std::string text = capture.text();
  const auto error =
      text.find("[tunecrate.utils] HTTP error: 404 Client Error: Not Found for url: " + picture.url() + "...\n");
  ASSERT_NE(error, std::string::npos) << text;
  // Searching from the error's position also checks the order: the closing message follows the
  // error, even for a failed download.
  EXPECT_NE(text.find("[tunecrate.utils] Picture downloaded\n", error), std::string::npos) << text;
  EXPECT_FALSE(picture.served());
  EXPECT_EQ(picture.content_type(), std::nullopt);

  // The failed mark is cached like bytes are, so the request count stays at one.
  EXPECT_EQ(picture.download(), std::nullopt);
  EXPECT_EQ(server.requests("media").size(), 1u);
}

// A cover host that refuses is waited for like a service (without a lock);
// one that refuses for good costs that picture only, not the song.
TEST(PictureDownload, RefusalsAreWaitedForOrGiveTheFailedMark) {
  TestServer server;
  const std::string jpeg = image::make_test_image(8, 8, 3, ".jpg");
  // A refusal with a wait of zero seconds lets the retry happen without slowing the test.
  Reply busy = Reply::bytes("busy", "text/plain", 429);
  busy.headers.emplace_back("Retry-After", "0");
  server.route("media", "/cover/busy.jpg", testing::refuse_then(1, busy, Reply::bytes(jpeg, "image/jpeg")));
  server.route("media", "/cover/gone.jpg", Reply::bytes("gone", "text/plain", 503));

  testing::ScopedLogLevel warn(spdlog::level::warn);
  log::Capture capture;
  Picture busy_picture(server.url("media") + "/cover/busy.jpg", 8);
  EXPECT_EQ(busy_picture.download(), std::optional<std::string>(jpeg));
  Picture gone_picture(server.url("media") + "/cover/gone.jpg", 8);
  EXPECT_EQ(gone_picture.download(), std::nullopt);
  EXPECT_EQ(gone_picture.download(), std::nullopt);  // not asked again
  // Two requests for busy.jpg, the refusal and the retry, and one for gone.jpg, whose second
  // download comes from the cache.
  EXPECT_EQ(server.requests("media").size(), 3u);
  // Dropping the scheme leaves host and port, the form in which download names the server.
  const std::string host = server.url("media").substr(std::string("http://").size());
  // The whole log is compared, so the refusal that was overcome by a retry must leave nothing at
  // warning level.
  EXPECT_EQ(capture.text(), "[tunecrate.utils] Rate limited by picture server " + host +
                                " (503 Service Unavailable, no usable Retry-After): giving up\n");
}

TEST(PictureDownload, TransferFailureRaises) {
  TestServer server;
  // The connection closes partway through the body, so there is no complete answer to judge by its
  // status.
  Reply cut = Reply::bytes(std::string(100000, 'x'), "image/jpeg");
  cut.fault = Reply::Fault::CloseMidBody;
  server.route("media", "/cover/.*", cut);
  Picture picture(server.url("media") + "/cover/a.jpg", 640);
  // download catches only RateLimitError, so this error reaches the caller. No failed mark is
  // stored, and a later call would try again.
  EXPECT_THROW(picture.download(), http::HttpError);
}

}  // namespace
}  // namespace tunecrate
