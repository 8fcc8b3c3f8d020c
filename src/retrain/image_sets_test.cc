/*
 * Checks the split of images on its own and then the whole download with no network. The first
 * cases call the hashing, category and name checks directly with fixed values. The others share
 * the ImageDownload fixture: download() runs fetch_labelled_images with callbacks that only record
 * their arguments, and the cases compare those records with the returned lists. The image path
 * holds the process number, so expected categories are computed through category_of and not
 * written down.
 */
#include "retrain/image_sets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/failure.h"
#include "common/files.h"
#include "common/json_file.h"
#include "host/request.h"
#include "platform/paths.h"
#include "support/captured_console.h"

namespace mlworker::retrain {
namespace {

namespace fs = std::filesystem;

// The doubles are compared exactly, so even a change in the order of the arithmetic in
// percentage_of can fail here.
TEST(ImageSplit, PercentageOfKnownPaths) {
  // Expected values from Python 3:
  //   h = int(hashlib.sha1(path.encode('utf-8')).hexdigest(), 16)
  //   (h % 134217728) * (100.0 / 134217727)
  // (digest of the first path: a36406cf3770168a6db8afeaab4a80d862903a36)
  EXPECT_EQ(percentage_of("/work/run/images/17.jpg"), 32.04235309393967);
  EXPECT_EQ(percentage_of("images/cat"), 36.57044944592155);
  // The two escaped bytes are one accented letter in UTF-8; the path is hashed by its bytes as
  // they stand.
  EXPECT_EQ(percentage_of("/w/images/caf\xC3\xA9.jpg"), 92.16084176421792);
  // The "_nohash_" tail does not count: this path hashes as "images/cat".
  EXPECT_EQ(percentage_of("images/cat_nohash_2.jpg"), 36.57044944592155);
}

TEST(ImageSplit, HashKeyDropsEverythingFromTheFirstNohash) {
  // The first marker wins when there are two, and it counts in a directory name as well. A path
  // that is only the marker leaves an empty key. "nohash_1" lacks the leading underscore and is no
  // marker.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/17.jpg", "a/b/17.jpg"},
      {"a/b/cat_nohash_1.jpg", "a/b/cat"},
      {"a/w_nohash_x/images/17.jpg", "a/w"},
      {"a/b_nohash__nohash_c.jpg", "a/b"},
      {"_nohash_", ""},
      {"a/nohash_1.jpg", "a/nohash_1.jpg"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(hash_key(path), key) << path;
}

TEST(ImageSplit, CategoryBoundaries) {
  // The columns are percentage, testing share, validation share and expected category. Validation
  // takes the lowest range although it stands second: 0 with 10 and 0 is testing. A percentage of
  // 100 is not below a limit of 100, so it falls to training.
  const std::tuple<double, double, double, Category> cases[] = {
      {9.99, 10, 10, Category::validation}, {15, 10, 10, Category::testing},   {10, 10, 10, Category::testing},
      {20, 10, 10, Category::training},     {0, 0, 0, Category::training},     {0, 10, 0, Category::testing},
      {100, 50, 50, Category::training},    {99.9, 50, 50, Category::testing}, {100, 60, 60, Category::testing},
      {100, 0, 100, Category::training},
  };
  for (const auto& [p, testing, validation, category] : cases) {
    // Compared by name so that a failure prints words. One side is a std::string because two plain
    // char pointers would be compared by address.
    EXPECT_EQ(category_name(category_for(p, testing, validation)), std::string(category_name(category)))
        << p << " with " << testing << "/" << validation;
  }
}

TEST(ImageSplit, NamesAreRefusedWhenTheyCannotBeFilesOrLines) {
  // These are JSON texts: the first is an empty string in JSON, not empty input. The last three
  // are neither integers nor strings and are refused for their type.
  for (const char* id : {R"("")", R"(".")", R"("..")", R"("a/b")", R"("/")", R"("\u0000")", "1.5", "null", "[1]"}) {
    EXPECT_THROW(check_image_id(parse_json_text(id, "id")), WorkerError) << id;
  }
  // Negative numbers, a leading dot and spaces are all accepted in a file name.
  for (const char* id : {"17", "-3", R"("17")", R"(".hidden")", R"("a b")"}) {
    EXPECT_NO_THROW(check_image_id(parse_json_text(id, "id"))) << id;
  }
  // Windows keeps no file whose name ends in a dot.
  if (platform::is_reserved_file_name("...")) {
    EXPECT_THROW(check_image_id(parse_json_text(R"("...")", "id")), WorkerError);
  } else {
    EXPECT_NO_THROW(check_image_id(parse_json_text(R"("...")", "id")));
  }
  EXPECT_THROW(check_label_name("two\nlines"), WorkerError);
  EXPECT_NO_THROW(check_label_name("tab\tand space"));
}

// A request served by recording stand-ins for the network and the job control.
class ImageDownload : public ::testing::Test {
 protected:
  // The process number and the test name keep runs side by side out of each other's files. The
  // image directory is deliberately left uncreated, along with its parent, so that the code under
  // test has to make both.
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("image_sets_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    image_dir_ = (root_ / "work" / "images").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // The records are not cleared between calls, so a case that calls this repeatedly sees them add
  // up.
  LabelledImages download(const char* sets, double testing = 10, double validation = 10) {
    ImageFetching fetching;
    fetching.image_url = [](const std::string& base, const Json& id) { return base + "/img?id=" + image_id_text(id); };
    fetching.announce = [this](const std::string& url) { announced_.push_back(url); };
    fetching.fetch = [this](const std::string& url, const std::string& path) {
      fetched_.emplace_back(url, path);
      if (!fs::is_directory(fs::path(path).parent_path())) ADD_FAILURE() << "no directory for " << path;
    };
    fetching.on_progress = [this](std::int64_t n, std::int64_t total) { progress_.emplace_back(n, total); };
    // Held in a named variable because ImageSets keeps only a reference, which must stay valid for
    // the whole download.
    const Json sets_json = parse_json_text(sets, "sets");
    return fetch_labelled_images("http://host:1", ImageSets(sets_json), image_dir_, testing, validation, fetching,
                                 console_);
  }

  // The category that the split gives to <image_dir>/<name>, as seen from outside.
  Category category_of(const std::string& name, double testing = 10, double validation = 10) const {
    // Takes the same steps as the download. The shares passed here must match those given to
    // download(), or the expected category is wrong.
    return category_for(percentage_of(path_join(image_dir_, name)), testing, validation);
  }

  // Builds a JSON list of consecutive integers: ids_from(100, 3) gives "[100, 101, 102]", and a
  // count of 0 gives "[]".
  static std::string ids_from(int first, int count) {
    std::string ids = "[";
    for (int i = 0; i < count; ++i) ids += (i ? ", " : "") + std::to_string(first + i);
    return ids + "]";
  }

  fs::path root_;
  // A case may replace this before calling download() to try another directory.
  std::string image_dir_;
  // One entry per listing, repeats included.
  std::vector<std::string> announced_;
  // URL and target path of each fetch, so a repeated identifier adds no second entry.
  std::vector<std::pair<std::string, std::string>> fetched_;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
  testing::CapturedConsole console_;
};

TEST_F(ImageDownload, SplitsEachLabelByTheFullPathInIdentifierOrder) {
  // Three near-equal shares, so that hashing anything but the full path shows.
  const LabelledImages lists = download(R"({"cats": [3, 1, 2], "dogs": ["b", "a"]})", 33, 33);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].label, "cats");
  EXPECT_EQ(lists[1].label, "dogs");
  EXPECT_TRUE(fs::is_directory(image_dir_));

  // The names stand in request order, which is not sorted, so a split that sorted them could be
  // noticed.
  const std::vector<std::pair<int, std::vector<std::string>>> names = {{0, {"3.jpg", "1.jpg", "2.jpg"}},
                                                                       {1, {"b.jpg", "a.jpg"}}};
  for (const auto& [label, files] : names) {
    LabelImages expected{lists[label].label, {}, {}, {}};
    for (const std::string& name : files) expected.in(category_of(name, 33, 33)).push_back(name);
    EXPECT_EQ(lists[label].training, expected.training);
    EXPECT_EQ(lists[label].testing, expected.testing);
    EXPECT_EQ(lists[label].validation, expected.validation);
  }
  EXPECT_EQ(announced_,
            (std::vector<std::string>{"http://host:1/img?id=3", "http://host:1/img?id=1", "http://host:1/img?id=2",
                                      "http://host:1/img?id=b", "http://host:1/img?id=a"}));
  // ASSERT ends the case here if the count is wrong, before the first element is read.
  ASSERT_EQ(fetched_.size(), 5u);
  EXPECT_EQ(fetched_[0], std::make_pair(std::string("http://host:1/img?id=3"), path_join(image_dir_, "3.jpg")));
}

TEST_F(ImageDownload, ImageUnderTwoLabelsIsFetchedOnceAndSharesItsCategory) {
  // Four listings but three distinct identifiers, with 5 shared by both labels.
  const char* sets = R"({"cats": [5, 6], "dogs": [7, 5]})";
  const LabelledImages lists = download(sets);
  EXPECT_EQ(announced_.size(), 4u);
  EXPECT_EQ(fetched_.size(), 3u);
  const Category category = category_of("5.jpg");
  EXPECT_EQ(std::count(lists[0].in(category).begin(), lists[0].in(category).end(), "5.jpg"), 1);
  EXPECT_EQ(std::count(lists[1].in(category).begin(), lists[1].in(category).end(), "5.jpg"), 1);

  // The temporary Json lives until the end of this statement. That is long enough, because the
  // returned map holds its own strings and indexes.
  const GroundTruths truths = build_ground_truths(lists, ImageSets(parse_json_text(sets, "sets")));
  EXPECT_EQ(truths.at("5.jpg"), (std::vector<int>{0, 1}));
  EXPECT_EQ(truths.at("6.jpg"), (std::vector<int>{0}));
  EXPECT_EQ(truths.at("7.jpg"), (std::vector<int>{1}));
  EXPECT_EQ(label_indexes(lists), (std::map<std::string, int>{{"cats", 0}, {"dogs", 1}}));
}

TEST_F(ImageDownload, ImageListedTwiceUnderOneLabelCountsTwiceButIsFetchedOnce) {
  // Eleven listings under "a" and nine under "b" make 20, of which 19 are distinct.
  const char* sets = R"({"a": [4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10], "b": [11, 12, 13, 14, 15, 16, 17, 18, 19]})";
  const LabelledImages lists = download(sets);
  EXPECT_EQ(std::count(announced_.begin(), announced_.end(), "http://host:1/img?id=4"), 2);
  EXPECT_EQ(fetched_.size(), 19u);
  // The repeat is the 5th listing: it must be counted for the progress after the 10th and 20th.
  EXPECT_EQ(progress_, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 20}, {20, 20}}));
  const auto& list = lists[0].in(category_of("4.jpg"));
  EXPECT_EQ(std::count(list.begin(), list.end(), "4.jpg"), 2);
  EXPECT_EQ(build_ground_truths(lists, ImageSets(parse_json_text(sets, "sets"))).at("4.jpg"), (std::vector<int>{0, 0}));
}

// The labels hold 12 and 13 identifiers. The 20th listing is the eighth of the second label, so
// the count must run on across labels, and no call follows for the last five.
TEST_F(ImageDownload, ProgressAfterEveryTenthListing) {
  download(("{\"a\": " + ids_from(0, 12) + ", \"b\": " + ids_from(100, 13) + "}").c_str());
  EXPECT_EQ(progress_, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 25}, {20, 25}}));
}

// 19 lies just below the limit and 20 on it. An empty label is warned about too.
TEST_F(ImageDownload, WarnsAboutSmallAndOnlySmallLabels) {
  download(("{\"nineteen\": " + ids_from(0, 19) + ", \"twenty\": " + ids_from(100, 20) + ", \"none\": []}").c_str());
  const std::string log = console_.log();
  EXPECT_NE(log.find("WARNING:mlworker:WARNING: nineteen has less than 20 images, which may cause issues.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARNING:mlworker:WARNING: none has less than 20 images, which may cause issues.\n"),
            std::string::npos)
      << log;
  // The messages write the limit in digits, so this word could come only from the label's name.
  EXPECT_EQ(log.find("twenty"), std::string::npos) << log;
}

TEST_F(ImageDownload, IntegerAndTextIdentifiersAreTwoImagesInOneFile) {
  const LabelledImages lists = download(R"({"a": [17], "b": ["17"]})");
  ASSERT_EQ(fetched_.size(), 2u);
  EXPECT_EQ(fetched_[0].second, path_join(image_dir_, "17.jpg"));
  EXPECT_EQ(fetched_[1].second, path_join(image_dir_, "17.jpg"));
  // Both identifiers have the same text form and so the same URL; the two fetches differ only in
  // the JSON type of the identifier.
  EXPECT_EQ(fetched_[0].first, fetched_[1].first);
  EXPECT_EQ(lists[1].in(category_of("17.jpg")), std::vector<std::string>{"17.jpg"});
}

TEST_F(ImageDownload, EmptyLabelKeepsItsPlace) {
  const LabelledImages lists = download(R"({"empty": [], "full": [1]})");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_TRUE(lists[0].training.empty() && lists[0].testing.empty() && lists[0].validation.empty());
  EXPECT_EQ(label_indexes(lists).at("full"), 1);
}

TEST_F(ImageDownload, NohashInTheWorkDirectoryPutsEveryImageInOneCategory) {
  // The marker now stands in a directory name above the images, so the hash key ends at "w" and is
  // the same for all 30 paths.
  image_dir_ = (root_ / "w_nohash_1" / "images").string();
  const LabelledImages lists = download(("{\"a\": " + ids_from(0, 30) + "}").c_str());
  const size_t sizes[] = {lists[0].training.size(), lists[0].testing.size(), lists[0].validation.size()};
  // Which category it is depends on the temporary path, so the check asks only that exactly one
  // list holds all 30.
  EXPECT_EQ(std::count(std::begin(sizes), std::end(sizes), 30u), 1);
}

TEST_F(ImageDownload, UnsafeNamesAreRefusedBeforeAnyFetch) {
  // In the first four sets a valid identifier precedes the bad name, so checking while fetching
  // would leave a record. The last set fails earlier, when ImageSets finds a number where a list
  // belongs.
  for (const char* sets : {R"({"a": [1, 2], "b": ["../x"]})", R"({"a": [1], "b": [""]})", R"({"a": [1], "b\nc": [2]})",
                           R"({"a": [1], "b": [2.5]})", R"({"a": 1})"}) {
    EXPECT_THROW(download(sets), WorkerError) << sets;
    EXPECT_TRUE(announced_.empty()) << sets;
    EXPECT_TRUE(fetched_.empty()) << sets;
  }
  // The refusals must come before the directory is made as well.
  EXPECT_FALSE(fs::exists(image_dir_));
}

TEST_F(ImageDownload, ImageDirectoryThatIsAFileFails) {
  fs::create_directories(fs::path(image_dir_).parent_path());
  // The temporary stream closes at the end of the statement, so a regular file stands in the
  // directory's place before the download starts.
  std::ofstream(image_dir_) << "not a directory";
  EXPECT_THROW(download(R"({"a": [1]})"), WorkerError);
  EXPECT_TRUE(fetched_.empty());
}

}  // namespace
}  // namespace mlworker::retrain
