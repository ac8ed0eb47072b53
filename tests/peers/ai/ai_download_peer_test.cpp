// Model downloads against a loopback HTTPS stand-in for the download host
// (tests/peers/servers/model-download-standin) serving a generated file: resume with a range, a
// server that ignores the range, sends too much or too little, pausing, and the digest check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <sstream>

#include "core/engine/ai/local/download.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"
#include "tests/support/temp_dir.h"

namespace vorel::ai::download {
namespace {

namespace fs = std::filesystem;

class AiDownloadPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 random(11);
    file_.resize(300'000);
    for (char& c : file_) c = static_cast<char>(random());
    testing::write_file(standin_.dir / "model.bin", file_);
    if (auto why = standin_.start("model-download-standin"); !why.empty()) VOREL_PEER_MISSING(why);
    testing::write_file(data_ / "expected.bin", file_);
    auto digest = sha256_file(data_ / "expected.bin");
    ASSERT_TRUE(digest);
    digest_ = *digest;
    tls_.ca_file = (standin_.dir / "cert.pem").string();
  }

  // The first catalogue entry with its address, size and digest replaced for the stand-in.
  local::LocalModel entry(std::string_view mode) const {
    local::LocalModel m = local::models()[0];
    m.url = "https://127.0.0.1:" + std::to_string(standin_.port) + "/" + std::string(mode) + "/" +
            m.file;
    m.size = file_.size();
    m.sha256 = digest_;
    return m;
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(testing::read_file(standin_.dir / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  Result<bool> fetch(const local::LocalModel& m, std::vector<Step>* steps = nullptr,
                     Cancel cancel = {}) {
    return download_blocking(
        data_.path(), m,
        [&](const Step& s) {
          if (steps) steps->push_back(s);
        },
        cancel, tls_);
  }

  testing::StandIn standin_;
  testing::TempDir data_;
  std::string file_;
  std::string digest_;
  net::Tls tls_;
};

TEST_F(AiDownloadPeerTest, DownloadsChecksAndPutsTheFileInPlace) {
  const auto m = entry("ok");
  EXPECT_TRUE(std::holds_alternative<Absent>(state(data_.path(), m)));
  std::vector<Step> steps;
  auto done = fetch(m, &steps);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(*done);
  EXPECT_EQ(testing::read_file(path(data_.path(), m)), file_);
  EXPECT_FALSE(fs::exists(part_path(data_.path(), m)));
  EXPECT_TRUE(std::holds_alternative<Ready>(state(data_.path(), m)));
  ASSERT_GE(steps.size(), 2u);
  const auto* first = std::get_if<Downloading>(&steps.front());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes_per_second, 0);
  EXPECT_EQ(first->total, file_.size());
  EXPECT_TRUE(std::holds_alternative<Verifying>(steps.back()));
  EXPECT_TRUE(requests().at(0)["range"].is_null());
  ASSERT_TRUE(remove(data_.path(), m));
  EXPECT_TRUE(std::holds_alternative<Absent>(state(data_.path(), m)));
  ASSERT_TRUE(remove(data_.path(), m));
}

TEST_F(AiDownloadPeerTest, ResumesFromThePartFileOrStartsOverWhenTheRangeIsIgnored) {
  for (std::string_view mode : {"ok", "whole"}) {
    const auto m = entry(mode);
    fs::create_directories(data_ / "models");
    testing::write_file(part_path(data_.path(), m), file_.substr(0, 1000));
    EXPECT_EQ(std::get<Partial>(state(data_.path(), m)).size, 1000u);
    auto done = fetch(m);
    ASSERT_TRUE(done) << mode << ": " << done.error().text();
    EXPECT_EQ(testing::read_file(path(data_.path(), m)), file_) << mode;
    EXPECT_EQ(requests().back()["range"], "bytes=1000-");
    ASSERT_TRUE(remove(data_.path(), m));
  }
}

TEST_F(AiDownloadPeerTest, NothingBadReplacesTheModelFile) {
  struct Case {
    std::string mode;
    std::string part;  // what the ".part" file holds before
    std::string error;
    bool part_kept;
  };
  const Case cases[] = {
      {"more", "", "The downloaded file was damaged, so Vorel deleted it. Try again.", false},
      {"short", "", "The download ended early. Try again to carry on.", true},
      {"missing", "", "Hugging Face refused the download (404 Not Found).", false},
      // A wrong beginning on disk makes the digest differ once the rest has come.
      {"ok", std::string(1000, 'x'),
       "The downloaded file was damaged, so Vorel deleted it. Try again.", false},
  };
  for (const Case& c : cases) {
    const auto m = entry(c.mode);
    fs::create_directories(data_ / "models");
    if (!c.part.empty()) testing::write_file(part_path(data_.path(), m), c.part);
    auto done = fetch(m);
    ASSERT_FALSE(done) << c.mode;
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_FALSE(fs::exists(path(data_.path(), m))) << c.mode;
    EXPECT_EQ(fs::exists(part_path(data_.path(), m)), c.part_kept) << c.mode;
    ASSERT_TRUE(remove(data_.path(), m));
  }
}

// A redirect is followed; one to a host that cannot be reached is told as unreachable, not as a
// refusal with the redirect's status.
TEST_F(AiDownloadPeerTest, RedirectsAreFollowedAndAnUnreachableTargetIsNoRefusal) {
  const auto moved = entry("moved");
  auto done = fetch(moved);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(testing::read_file(path(data_.path(), moved)), file_);
  ASSERT_TRUE(remove(data_.path(), moved));
  const auto away = entry("away");
  auto failed = fetch(away);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Couldn't reach Hugging Face: "))
      << failed.error().text();
  EXPECT_TRUE(std::holds_alternative<Absent>(state(data_.path(), away)));
}

TEST_F(AiDownloadPeerTest, APartFileOfFullSizeIsOnlyChecked) {
  const auto m = entry("missing");
  fs::create_directories(data_ / "models");
  testing::write_file(part_path(data_.path(), m), file_);
  auto done = fetch(m);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(std::holds_alternative<Ready>(state(data_.path(), m)));
  // Larger than the size: deleted and fetched from the start.
  const auto again = entry("ok");
  ASSERT_TRUE(remove(data_.path(), again));
  testing::write_file(part_path(data_.path(), again), file_ + "tail");
  ASSERT_TRUE(fetch(again));
  EXPECT_TRUE(requests().back()["range"].is_null());
}

TEST_F(AiDownloadPeerTest, APauseKeepsWhatArrived) {
  const auto m = entry("pause");
  Cancel cancel;
  uint64_t seen = 0;
  auto paused = download_blocking(
      data_.path(), m,
      [&](const Step& s) {
        if (const auto* d = std::get_if<Downloading>(&s)) {
          seen = d->done;
          cancel.cancel();
        }
      },
      cancel, tls_);
  ASSERT_TRUE(paused) << paused.error().text();
  EXPECT_FALSE(*paused);
  const auto partial = std::get<Partial>(state(data_.path(), m));
  EXPECT_GE(partial.size, seen);
  EXPECT_GT(partial.size, 0u);
  testing::write_file(standin_.dir / "go", "");
  auto resumed = fetch(m);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(testing::read_file(path(data_.path(), m)), file_);
  EXPECT_EQ(requests().back()["range"], "bytes=" + std::to_string(partial.size) + "-");
}

// A pause that comes while the file is checked changes nothing: the file is whole, so the check
// runs to its end and the model is put in place.
TEST_F(AiDownloadPeerTest, APauseDuringTheCheckChangesNothing) {
  const auto m = entry("ok");
  Cancel cancel;
  auto done = download_blocking(
      data_.path(), m,
      [&](const Step& s) {
        if (std::holds_alternative<Verifying>(s)) cancel.cancel();
      },
      cancel, tls_);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(std::holds_alternative<Ready>(state(data_.path(), m)));
  EXPECT_EQ(testing::read_file(path(data_.path(), m)), file_);
}

// The model removed while its digest is checked: the check stops as a pause does, with no error
// of its own, and nothing is put in place.
TEST_F(AiDownloadPeerTest, ARemovalDuringTheCheckStopsIt) {
  const auto m = entry("ok");
  Cancel cancel;
  auto stopped = download_blocking(
      data_.path(), m,
      [&](const Step& s) {
        if (!std::holds_alternative<Verifying>(s)) return;
        cancel.cancel();
        ASSERT_TRUE(remove(data_.path(), m));
      },
      cancel, tls_);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_FALSE(*stopped);
  EXPECT_TRUE(std::holds_alternative<Absent>(state(data_.path(), m)));
}

}  // namespace
}  // namespace vorel::ai::download
