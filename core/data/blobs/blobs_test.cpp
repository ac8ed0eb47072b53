// Tests of the blob store: content names and layout, crash-safe and deduplicated writes, bounded
// reads, refused names, and what a collection removes.
#include "core/data/blobs/blobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vorel::blobs {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Both digests are written out rather than computed with name_of, so the naming test compares the
// store with fixed values. This one, for zero bytes, also serves the read tests as a well-formed
// name that was never stored there.
constexpr std::string_view kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcSha =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Sets the modification time to now minus age, so a negative age puts the file in the future.
void set_age(const fs::path& p, fs::file_time_type::duration age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

// Each test gets its own temporary folder, with the store in a "blobs" subfolder that the fixture
// does not create. That lets a test put a plain file where the store belongs, or place files
// beside it.
class BlobsTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_ / "blobs"; }
  // Repeats the store's private layout instead of asking the store, so a change of layout there
  // fails these tests: the blob for "abc" is expected at "ba/ba7816...".
  fs::path file_of(std::string_view name) const {
    return root() / std::string(name.substr(0, 2)) / std::string(name);
  }

  TempDir tmp_;
  // Declared after tmp_ because its initializer reads tmp_, and members are initialized in order
  // of declaration.
  Blobs blobs_{tmp_ / "blobs"};
};

TEST_F(BlobsTest, PutNamesBytesByTheirDigestAndLaysThemOut) {
  struct Case {
    std::string bytes;
    std::string_view name;
  };
  // Empty input is a valid blob: nothing is written, but the temporary file is still created and
  // renamed, leaving a file of zero bytes.
  const Case cases[] = {{"", kEmptySha}, {"abc", kAbcSha}};
  for (const auto& c : cases) {
    auto name = blobs_.put(c.bytes);
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(*name, c.name);
    EXPECT_EQ(read_file(file_of(c.name)), c.bytes);
    // Nothing but the blob itself: the temporary file was renamed into place.
    EXPECT_EQ(names_in(file_of(c.name).parent_path()),
              std::vector<std::string>{std::string(c.name)});
    EXPECT_EQ(blobs_.path(c.name).value(), file_of(c.name));
  }
}

TEST_F(BlobsTest, SecondPutOfTheSameBytesWritesNothing) {
  auto first = blobs_.put("abc").value();
  struct stat before;
  ASSERT_EQ(::stat(file_of(first).c_str(), &before), 0);

  auto second = blobs_.put("abc").value();

  EXPECT_EQ(second, first);
  struct stat after;
  ASSERT_EQ(::stat(file_of(first).c_str(), &after), 0);
  // A second write would have renamed a new file, with another inode, over the first. The same
  // inode shows that the stored file was left in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"ba"});
  EXPECT_EQ(names_in(root() / "ba"), std::vector<std::string>{std::string(kAbcSha)});
}

TEST_F(BlobsTest, PutOfStoredBytesRefreshesTheFileTime) {
  auto name = blobs_.put("abc").value();
  // Five hours is well past the one-hour bound checked below, so only a refreshed time can pass.
  set_age(file_of(name), hours(5));

  ASSERT_TRUE(blobs_.put("abc"));

  auto age = fs::file_time_type::clock::now() - fs::last_write_time(file_of(name));
  EXPECT_LT(age, hours(1));
}

TEST_F(BlobsTest, PutReplacesAFileOfTheWrongSize) {
  // What a crash between rename and data reaching the disk leaves behind.
  write_file(file_of(kAbcSha), "");

  // The file in place has 0 bytes where 3 are expected, so put does not count it as stored and
  // renames a complete file over it.
  ASSERT_EQ(blobs_.put("abc").value(), kAbcSha);

  EXPECT_EQ(read_file(file_of(kAbcSha)), "abc");
}

TEST_F(BlobsTest, PutNeverWritesIntoAnotherWritersTemporaryFile) {
  // The store's own temporary names carry a process id and a counter before ".tmp", so this plain
  // suffix can't collide with them.
  const fs::path other = file_of(kAbcSha).string() + ".tmp";
  write_file(other, "ab");

  ASSERT_TRUE(blobs_.put("abc"));

  EXPECT_EQ(read_file(file_of(kAbcSha)), "abc");
  EXPECT_EQ(read_file(other), "ab");
}

TEST_F(BlobsTest, PutFailsWithIoWhenTheFolderCannotBeMade) {
  // A plain file in place of the store's folder makes creating the subfolder fail, before any
  // temporary file is opened.
  write_file(root(), "not a folder");

  auto name = blobs_.put("abc");

  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().kind(), Error::Kind::Io);
}

TEST_F(BlobsTest, PutManyStoresABatchLikePut) {
  auto known = blobs_.put("abc").value();
  set_age(file_of(known), hours(5));
  // The batch mixes new bytes, bytes already stored and a duplicate. Renames start only after
  // every item is staged, so both copies of "one" get a temporary file and end up under the same
  // name.
  const std::string_view items[] = {"one", "abc", "two", "one"};

  auto names = blobs_.put_many(items);

  ASSERT_TRUE(names) << names.error().text();
  ASSERT_EQ(names->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*names)[i], blobs_.put(items[i]).value());
    EXPECT_EQ(read_file(file_of((*names)[i])), items[i]);
    // Only the blob in its folder: every temporary file was renamed or never made.
    for (const auto& entry : names_in(file_of((*names)[i]).parent_path()))
      EXPECT_FALSE(entry.ends_with(".tmp")) << entry;
  }
  EXPECT_EQ((*names)[1], known);
  auto age = fs::file_time_type::clock::now() - fs::last_write_time(file_of(known));
  EXPECT_LT(age, hours(1));
  // An empty batch creates no subfolder and needs no flush; it succeeds with no names.
  EXPECT_TRUE(blobs_.put_many({}).value().empty());
}

TEST_F(BlobsTest, PutManyLeavesNothingWhenItFails) {
  write_file(root(), "not a folder");
  const std::string_view items[] = {"one", "two"};

  // The batch fails while making its subfolders, before any item is staged.
  auto names = blobs_.put_many(items);

  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().kind(), Error::Kind::Io);
  EXPECT_EQ(read_file(root()), "not a folder");
}

TEST_F(BlobsTest, PutManyOfMoreItemsThanThreadsLinesUpAndCleansUpAfterAFailure) {
  std::vector<std::string> bytes;
  // Forty items but only thirty distinct bodies: items 30 to 39 repeat 0 to 9, so duplicates are
  // spread across the writing threads.
  for (int i = 0; i < 40; ++i) bytes.push_back("item " + std::to_string(i % 30));
  std::vector<std::string_view> items(bytes.begin(), bytes.end());
  auto names = blobs_.put_many(items);
  ASSERT_TRUE(names) << names.error().text();
  for (std::size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(read_file(file_of((*names)[i])), items[i]);

  // One item's folder cannot be made: the batch fails and leaves no temporary file behind.
  std::vector<std::string> more;
  for (int i = 0; i < 40; ++i) more.push_back("more " + std::to_string(i));
  // name_of gives the name without storing anything, which tells the test which subfolder to
  // block.
  const std::string blocked = name_of(more[17]).substr(0, 2);
  // The first batch may have filled a subfolder with the same two digits; it has to go before a
  // plain file can take its place.
  fs::remove_all(root() / blocked);
  write_file(root() / blocked, "in the way");
  std::vector<std::string_view> views(more.begin(), more.end());
  auto failed = blobs_.put_many(views);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::Io);
  for (const auto& entry : fs::recursive_directory_iterator(root()))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

TEST_F(BlobsTest, GetAndHeadReadTheFile) {
  auto name = blobs_.put("hello world").value();
  EXPECT_EQ(blobs_.get(name).value(), "hello world");
  struct Case {
    std::size_t limit;
    std::string want;
  };
  // The limits are nothing, a part, the exact length of 11 bytes, and more than the file holds,
  // where reading stops at the end of the file.
  const Case cases[] = {{0, ""}, {5, "hello"}, {11, "hello world"}, {4096, "hello world"}};
  for (const auto& c : cases) EXPECT_EQ(blobs_.head(name, c.limit).value(), c.want) << c.limit;
  // The name is well formed, so it passes the name check and fails only when the file is opened:
  // Io, not Other.
  EXPECT_EQ(blobs_.get(kEmptySha).error().kind(), Error::Kind::Io);
  EXPECT_EQ(blobs_.head(kEmptySha, 10).error().kind(), Error::Kind::Io);
}

TEST_F(BlobsTest, NamesThatAreNotDigestsAreRefused) {
  // A secret beside the store that a crafted name would reach.
  write_file(tmp_ / "secret", "x");
  // Besides wrong lengths, the list has names of exactly 64 characters that fail on content alone:
  // capitals, a slash, and a letter past f.
  const std::string names[] = {
      "",
      "a",
      "synth:42",
      "../secret",
      "../../../../../../../../../../../../../../../../../../../../etc/pass",
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(64, 'A'),
      std::string(62, 'a') + "/x",
      std::string(63, 'a') + "g",
  };
  for (const auto& n : names) {
    Error want = Error::other("not a blob name: " + n);
    EXPECT_EQ(blobs_.get(n).error().text(), want.text());
    EXPECT_EQ(blobs_.head(n, 10).error().text(), want.text());
    EXPECT_EQ(blobs_.path(n).error(), want);
  }
  EXPECT_TRUE(is_blob_name(kAbcSha));
}

TEST_F(BlobsTest, CollectDecidesByAgeTemporarySuffixAndKeepSet) {
  // Each name repeats one digit, so every case gets a subfolder of its own, and the subfolders
  // left at the end show what was removed.
  const std::string kept(64, 'a'), old(64, 'b'), young(64, 'c'), future(64, 'd');
  const std::string tmp_named = std::string(64, 'e') + ".tmp";
  const std::string tmp_base(64, 'f');
  write_file(file_of(kept), "kept");
  write_file(file_of(old), "old!!");
  write_file(file_of(young), "young");
  write_file(file_of(future), "future");
  write_file(root() / "ee" / tmp_named, "tmp1");
  write_file(root() / "ff" / (tmp_base + ".tmp"), "tmp22");
  write_file(root() / "cc" / (young + ".tmp"), "young tmp");
  // Only these four are older than the hour given to collect; the young blob and the young
  // temporary file keep the time they were written.
  for (const auto& p : {file_of(kept), file_of(old), root() / "ee" / tmp_named,
                        root() / "ff" / (tmp_base + ".tmp")})
    set_age(p, hours(2));
  set_age(file_of(future), -hours(24));
  // Listing a temporary file, or the name it was made for, does not save it: the keep set is
  // consulted only for names without the suffix.
  const std::unordered_set<std::string> keep = {kept, tmp_named, tmp_base};

  Collected got = blobs_.collect(keep, seconds(3600));

  // Removed are "old!!" with 5 bytes, "tmp1" with 4 and "tmp22" with 5, 14 in all.
  EXPECT_EQ(got, (Collected{.files = 3, .bytes = 5 + 4 + 5}));
  EXPECT_TRUE(fs::exists(file_of(kept)));
  EXPECT_FALSE(fs::exists(file_of(old)));
  EXPECT_TRUE(fs::exists(file_of(young)));
  EXPECT_TRUE(fs::exists(root() / "cc" / (young + ".tmp")));
  EXPECT_TRUE(fs::exists(file_of(future)));
  // Subfolders emptied by the collection go; the others stay.
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"aa", "cc", "dd"}));
}

TEST_F(BlobsTest, CollectOnAMissingFolderRemovesNothing) {
  // A folder that can't be listed yields no entries, and collect does not create it either.
  EXPECT_EQ(blobs_.collect({}, seconds(3600)), Collected{});
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(BlobsTest, CollectLeavesWhatIsNotItsOwn) {
  write_file(root() / "stray", "top-level file");
  const fs::path outside = tmp_ / "elsewhere";
  write_file(outside / std::string(64, 'a'), "outside");
  // Both files are made old enough to remove, so their age can't be what spares them.
  set_age(root() / "stray", hours(2));
  set_age(outside / std::string(64, 'a'), hours(2));
  // The link has the name of a normal subfolder, but collect checks the link itself rather than
  // its target and so never enters it.
  fs::create_directory_symlink(outside, root() / "aa");

  EXPECT_EQ(blobs_.collect({}, seconds(3600)), Collected{});

  EXPECT_TRUE(fs::exists(root() / "stray"));
  EXPECT_TRUE(fs::exists(outside / std::string(64, 'a')));
}

TEST_F(BlobsTest, PutAfterTheKeepSetWasReadSavesAnOldFile) {
  auto name = blobs_.put("abc").value();
  set_age(file_of(name), hours(2));
  // The keep set was read before a row started to use the bytes again.
  const std::unordered_set<std::string> keep;
  // The copy shares the lock with blobs_, and its put refreshes the file's time. That alone saves
  // the file, since the keep set is empty.
  Blobs clone = blobs_;
  ASSERT_EQ(clone.put("abc").value(), name);

  EXPECT_EQ(blobs_.collect(keep, seconds(3600)), Collected{});

  EXPECT_EQ(blobs_.get(name).value(), "abc");
}

}  // namespace
}  // namespace vorel::blobs
