#include "retrain/bottleneck_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>

#include "bottlenecks/bottleneck_store.h"
#include "bottlenecks/store_entry.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/sha256.h"
#include "support/captured_console.h"
#include "support/failure_text.h"
#include "support/recording_progress.h"
#include "support/temp_dir.h"

namespace mlworker::retrain {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::uint32_t bits_of(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

TEST(BottleneckText, CommaSeparatedShortestFloatsWithoutBlanks) {
  EXPECT_EQ(bottleneck_text({0.1f, -2.5f, 0.0f, 1e-45f, 3.0f}), "0.1,-2.5,0,1e-45,3");
  EXPECT_EQ(bottleneck_text({}), "");
}

TEST(BottleneckText, EveryFloatReadsBackAsTheSame32BitValue) {
  const std::vector<float> values = {
      0.1f,
      1.0f / 3.0f,
      -0.0f,
      0.0f,
      123456.789f,
      -7.25e-3f,
      std::numeric_limits<float>::denorm_min(),
      -std::numeric_limits<float>::denorm_min(),
      std::numeric_limits<float>::min() / 3.0f,  // subnormal
      std::numeric_limits<float>::min(),
      std::numeric_limits<float>::max(),
      -std::numeric_limits<float>::max(),
      std::nextafter(1.0f, 2.0f),
      16777217.0f,
      0.30000001f,
  };
  const auto parsed = parse_bottleneck_text(bottleneck_text(values));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(bits_of(static_cast<float>((*parsed)[i])), bits_of(values[i]))
        << i << ": " << values[i] << " read back as " << (*parsed)[i];
  }
}

TEST(BottleneckText, ParsesAs64BitRealsAndRefusesAnyPieceThatIsNoNumber) {
  EXPECT_THAT(*parse_bottleneck_text("0.1,2,-3e-2"), ElementsAre(0.1, 2.0, -0.03));
  for (const char* bad : {"", ",", "1,", ",1", "1,,2", "1, 2", " 1", "1\n", "abc", "1;2", "0x1p3", "1e999"}) {
    EXPECT_FALSE(parse_bottleneck_text(bad)) << '"' << bad << '"';
  }
}

// Two labels over one image directory; "7.jpg" stands under both.
class BottleneckCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_.console().set_log_threshold(LogLevel::info);  // as the training routine sets it
    labelled_images_ = {
        {"cats", {"1.jpg", "7.jpg"}, {"2.jpg"}, {}},
        {"dogs", {"3.jpg"}, {}, {"7.jpg"}},
    };
    ensure_dir_exists(layout().image_dir);
    for (const char* name : {"1.jpg", "2.jpg", "3.jpg", "7.jpg"}) {
      // An image of n bytes for n.jpg, so that its bottleneck shows which image it was.
      write_working_file(path_join(layout().image_dir, name), std::string(static_cast<size_t>(name[0] - '0'), 'x'));
    }
  }

  CacheLayout layout() const { return {dir_ / "images", dir_ / "bottleneck", "Inception_V3"}; }

  // A bottleneck that shows which bytes it was computed from; counts its calls.
  BottleneckCache cache() {
    return BottleneckCache(
        labelled_images_, layout(),
        [this](const std::string& jpeg) {
          ++computed_;
          return std::vector<float>{static_cast<float>(jpeg.size()), 0.5f};
        },
        console_);
  }

  std::string bottleneck_file(const std::string& id) const {
    return path_join(layout().bottleneck_dir, id + ".jpg_Inception_V3.txt");
  }

  testing::TempDir dir_{"bottleneck_cache"};
  LabelledImages labelled_images_;
  testing::CapturedConsole console_;
  std::atomic<int> computed_{0};
};

TEST_F(BottleneckCacheTest, PathsTakeTheIndexModuloTheListAndTheArchitectureAsSpelled) {
  const std::tuple<const char*, std::int64_t, Category, const char*> cases[] = {
      {"cats", 0, Category::training, "1.jpg"},         {"cats", 1, Category::training, "7.jpg"},
      {"cats", 134217727, Category::training, "7.jpg"}, {"cats", 134217726, Category::training, "1.jpg"},
      {"cats", 5, Category::testing, "2.jpg"},          {"dogs", 3, Category::validation, "7.jpg"},
  };
  for (const auto& [label, index, category, name] : cases) {
    EXPECT_EQ(image_path_of(labelled_images_, label, index, "/w/images", category, console_),
              path_join("/w/images", name));
    EXPECT_EQ(bottleneck_path_of(labelled_images_, label, index, "/w/b", category, "Inception_V3", console_),
              path_join("/w/b", std::string(name) + "_Inception_V3.txt"));
  }
  EXPECT_EQ(console_.log(), "");
}

TEST_F(BottleneckCacheTest, UnknownLabelsAndEmptyListsLogAFatalLineThenFail) {
  const std::tuple<const char*, Category, const char*> cases[] = {
      {"birds", Category::training, "FATAL:mlworker:Label does not exist birds.\n"},
      {"cats", Category::validation, "FATAL:mlworker:Label cats has no images in the category validation.\n"},
      {"dogs", Category::testing, "FATAL:mlworker:Label dogs has no images in the category testing.\n"},
  };
  for (const auto& [label, category, line] : cases) {
    console_.clear();
    EXPECT_THROW(image_path_of(labelled_images_, label, 3, "/w/images", category, console_), WorkerError) << label;
    EXPECT_EQ(console_.log(), line);
  }
}

TEST_F(BottleneckCacheTest, ComputesAFileOnceAndReadsItAfterwards) {
  BottleneckCache bottlenecks = cache();
  EXPECT_THAT(bottlenecks.bottleneck_of_image("cats", 1, Category::training), ElementsAre(7.0, 0.5));
  EXPECT_EQ(read_file_bytes(bottleneck_file("7")), "7,0.5");
  // 7.jpg again, through the other label: the file is read, not computed.
  EXPECT_THAT(bottlenecks.bottleneck_of_image("dogs", 0, Category::validation), ElementsAre(7.0, 0.5));
  EXPECT_EQ(computed_, 1);
  EXPECT_EQ(console_.log(), "INFO:mlworker:Creating bottleneck at " + bottleneck_file("7") + "\n");
}

TEST_F(BottleneckCacheTest, ADamagedFileIsRecreatedOnceWithAWarning) {
  for (const char* damaged : {"", "1,,2", "1,0.5\n", "not numbers"}) {
    SCOPED_TRACE(damaged);
    console_.clear();
    computed_ = 0;
    ensure_dir_exists(layout().bottleneck_dir);
    write_working_file(bottleneck_file("1"), damaged);
    EXPECT_THAT(cache().bottleneck_of_image("cats", 0, Category::training), ElementsAre(1.0, 0.5));
    EXPECT_EQ(computed_, 1);
    EXPECT_EQ(console_.log(),
              "WARNING:mlworker:Invalid float found, recreating bottleneck\n"
              "INFO:mlworker:Creating bottleneck at " +
                  bottleneck_file("1") + "\n");
    EXPECT_EQ(read_file_bytes(bottleneck_file("1")), "1,0.5");
  }
}

TEST_F(BottleneckCacheTest, AFileThatStaysDamagedIsAnOrdinaryFailure) {
  // A network that gives no values writes an empty file, which never parses.
  BottleneckCache bottlenecks(
      labelled_images_, layout(), [](const std::string&) { return std::vector<float>{}; }, console_);
  const std::string e = testing::failure_of([&] { bottlenecks.bottleneck_of_image("cats", 0, Category::training); });
  EXPECT_NE(e, "") << "no failure";
  EXPECT_THAT(e, HasSubstr(bottleneck_file("1")));
  EXPECT_THAT(console_.log(), HasSubstr("Invalid float found, recreating bottleneck"));
}

TEST_F(BottleneckCacheTest, AMissingImageAndAFailedComputationEndTheJobNamingTheImage) {
  std::remove(path_join(layout().image_dir, "2.jpg").c_str());
  const std::string missing = testing::failure_of([&] { cache().bottleneck_of_image("cats", 0, Category::testing); });
  EXPECT_THAT(missing, HasSubstr(path_join(layout().image_dir, "2.jpg")));
  EXPECT_THAT(console_.log(),
              HasSubstr("FATAL:mlworker:File does not exist " + path_join(layout().image_dir, "2.jpg") + "\n"));

  BottleneckCache undecodable(
      labelled_images_, layout(),
      [](const std::string&) -> std::vector<float> { throw std::runtime_error("Invalid JPEG data or crop window"); },
      console_);
  const std::string failed =
      testing::failure_of([&] { undecodable.bottleneck_of_image("dogs", 0, Category::training); });
  EXPECT_EQ(failed, "Error during processing file " + path_join(layout().image_dir, "3.jpg") +
                        " (Invalid JPEG data or crop window)");
  EXPECT_FALSE(path_exists(bottleneck_file("3")));
}

TEST_F(BottleneckCacheTest, AnImageClaimingTooManyPixelsIsRefusedBeforeItIsDecoded) {
  // The start of a JPEG whose frame header claims 12000 x 12000.
  const std::string image = path_join(layout().image_dir, "3.jpg");
  write_working_file(image, std::string("\xff\xd8\xff\xc0\x00\x11\x08\x2e\xe0\x2e\xe0\x03", 12));
  const std::string e = testing::failure_of([&] { cache().bottleneck_of_image("dogs", 0, Category::training); });
  EXPECT_NE(e, "") << "no failure";
  EXPECT_EQ(e, "Image " + image + " is 12000 x 12000 pixels, more than the 100000000 the worker decodes");
  EXPECT_EQ(computed_, 0);
  EXPECT_FALSE(path_exists(bottleneck_file("3")));
}

// 250 listings, 25 of them images listed under both labels.
class CachingPass : public BottleneckCacheTest {
 protected:
  // A value that tells every image of the fixture from every other, exactly as a float.
  static float fingerprint(const std::string& bytes) {
    std::uint32_t hash = 0;
    for (const char c : bytes) hash = (hash * 131 + static_cast<unsigned char>(c)) % (1u << 20);
    return static_cast<float>(hash);
  }

  void SetUp() override {
    console_.console().set_log_threshold(LogLevel::info);
    labelled_images_ = {{"a", {}, {}, {}}, {"b", {}, {}, {}}};
    ensure_dir_exists(layout().image_dir);
    for (int id = 1; id <= 225; ++id) {
      const std::string name = std::to_string(id) + ".jpg";
      write_working_file(path_join(layout().image_dir, name), "jpeg " + name);
      if (id <= 125) labelled_images_[0].in(id % 5 == 0 ? Category::testing : Category::training).push_back(name);
      if (id > 100) labelled_images_[1].in(id % 7 == 0 ? Category::validation : Category::training).push_back(name);
    }
  }
};

TEST_F(CachingPass, VisitsEveryListingComputesEveryImageOnceAndReportsAsItGoes) {
  testing::RecordingProgress progress;
  cache().run_caching_pass(progress);
  EXPECT_EQ(computed_, 225);
  for (int id : {1, 100, 101, 125, 225}) EXPECT_TRUE(path_exists(bottleneck_file(std::to_string(id)))) << id;

  const std::string log = console_.log();
  EXPECT_THAT(log, HasSubstr("INFO:mlworker:100 bottleneck files created.\n"));
  EXPECT_THAT(log, HasSubstr("INFO:mlworker:200 bottleneck files created.\n"));
  EXPECT_THAT(log, Not(HasSubstr("250 bottleneck files created.")));

  ASSERT_EQ(progress.calls.size(), 50u);
  for (std::size_t k = 0; k < 25; ++k) {
    const auto n = 10 * (k + 1);
    EXPECT_EQ(progress.calls[2 * k], "stop_if_canceled");
    EXPECT_EQ(progress.calls[2 * k + 1],
              fmt::format("update {} {} of 250 training files created", static_cast<double>(100 * n) / 250.0, n));
  }
}

TEST_F(CachingPass, ACancellationAtTheSecondCheckStopsBeforeItsReport) {
  testing::RecordingProgress progress;
  progress.cancel_from_check(2);
  EXPECT_THROW(cache().run_caching_pass(progress), JobCanceledException);
  EXPECT_EQ(computed_, 20);
  EXPECT_THAT(progress.calls,
              ElementsAre("stop_if_canceled", "update 4 10 of 250 training files created", "stop_if_canceled"));
}

// What a pass leaves that anyone could see: its log, its reports, its files, the store's
// entries and its failure.
struct PassOutcome {
  std::string log;
  std::vector<std::string> calls;
  std::map<std::string, std::string> files;
  std::size_t store_entries = 0;
  std::string failure;
  int computed = 0;
};

bool operator==(const PassOutcome& a, const PassOutcome& b) {
  return a.log == b.log && a.calls == b.calls && a.files == b.files && a.store_entries == b.store_entries &&
         a.failure == b.failure;
}

std::ostream& operator<<(std::ostream& out, const PassOutcome& o) {
  return out << o.calls.size() << " calls, " << o.files.size() << " files, " << o.store_entries << " entries, failure '"
             << o.failure << "', log:\n"
             << o.log;
}

std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code none;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, none)) {
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), dir).generic_string()] = read_file_bytes(entry.path().string());
  }
  return files;
}

// Many images in flight leave exactly what one at a time leaves, to the last log line,
// whether the pass ends well, at an image that fails, or at a cancellation.
TEST_F(CachingPass, ManyInFlightLeaveWhatOneAtATimeLeaves) {
  const struct {
    const char* what;
    std::function<void()> arrange;
    int cancel_from_check;
  } cases[] = {
      {"a whole pass", [] {}, 0},
      {"an image that does not decode", [] {}, 0},
      {"a missing image", [&] { std::filesystem::remove(path_join(layout().image_dir, "150.jpg")); }, 0},
      {"a cancellation", [] {}, 3},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange();
    const bool undecodable = std::string(c.what) == "an image that does not decode";
    const auto pass = [&](std::size_t in_flight) {
      console_.clear();
      computed_ = 0;
      std::filesystem::remove_all(dir_ / "bottleneck");
      std::filesystem::remove_all(dir_ / "data");
      ensure_dir_exists(dir_ / "data");
      BottleneckCache cached(
          labelled_images_, layout(),
          [&](const std::string& jpeg) {
            ++computed_;
            if (undecodable && jpeg == "jpeg 150.jpg") throw std::runtime_error("Invalid JPEG data");
            return std::vector<float>{static_cast<float>(jpeg.size()), fingerprint(jpeg)};
          },
          console_);
      cached.keep_in_flight(in_flight);
      cached.keep_across_runs(bottlenecks::BottleneckStore::open(dir_ / "data", sha256("computation"), 2,
                                                                 bottlenecks::kDefaultLimitBytes, console_.console()));
      testing::RecordingProgress progress;
      progress.cancel_from_check(c.cancel_from_check);
      PassOutcome outcome;
      try {
        cached.run_caching_pass(progress);
      } catch (const std::exception& e) {
        outcome.failure = e.what();
      } catch (const JobCanceledException&) {
        outcome.failure = "cancelled";
      }
      outcome.log = console_.log();
      outcome.calls = progress.calls;
      outcome.files = files_in(dir_ / "bottleneck");
      for (const auto& [name, bytes] : files_in(path_join(dir_ / "data", bottlenecks::kStoreDirectory))) {
        if (bottlenecks::is_entry_name(std::filesystem::path(name).filename().string())) ++outcome.store_entries;
      }
      outcome.computed = computed_;
      return outcome;
    };
    const PassOutcome one = pass(1);
    EXPECT_EQ(pass(6), one) << c.what;
    EXPECT_EQ(pass(64), one) << c.what;
    if (c.cancel_from_check == 0 && std::string(c.what) == "a whole pass") {
      EXPECT_EQ(one.computed, 225);
      EXPECT_EQ(pass(6).computed, 225);  // an image listed twice is computed once
      EXPECT_EQ(one.failure, "");
      EXPECT_EQ(one.store_entries, 225u);
    } else {
      EXPECT_NE(one.failure, "") << c.what;
      EXPECT_LT(one.files.size(), 225u) << c.what;
    }
  }
}

// The store's entries serve a second pass; one that is damaged is dropped with a warning
// and its image computed again, in its place among the others.
TEST_F(CachingPass, ASecondPassTakesTheStoresEntriesAndComputesADamagedOneAgain) {
  const Sha256Digest computation = sha256("the pass's computation");
  const std::string data_dir = dir_ / "data";
  ensure_dir_exists(data_dir);
  const auto pass = [&](const std::string& bottleneck_dir) {
    CacheLayout where = layout();
    where.bottleneck_dir = bottleneck_dir;
    BottleneckCache cached(
        labelled_images_, where,
        [this](const std::string& jpeg) {
          ++computed_;
          return std::vector<float>{static_cast<float>(jpeg.size()), fingerprint(jpeg)};
        },
        console_);
    cached.keep_across_runs(bottlenecks::BottleneckStore::open(data_dir, computation, 2,
                                                               bottlenecks::kDefaultLimitBytes, console_.console()));
    testing::RecordingProgress progress;
    cached.run_caching_pass(progress);
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(bottleneck_dir)) {
      files[entry.path().filename().string()] = read_file_bytes(entry.path().string());
    }
    return files;
  };
  const auto first = pass(dir_ / "first");
  ASSERT_EQ(computed_, 225);
  ASSERT_EQ(console_.log().find("WARNING"), std::string::npos);

  const bottlenecks::EntryPlace place =
      bottlenecks::entry_place(computation, sha256(read_file_bytes(path_join(layout().image_dir, "150.jpg"))));
  const std::string entry =
      path_join(path_join(path_join(data_dir, bottlenecks::kStoreDirectory), place.shard), place.name);
  ASSERT_TRUE(path_exists(entry));
  write_working_file(entry, "torn");
  computed_ = 0;
  EXPECT_EQ(pass(dir_ / "second"), first);
  EXPECT_EQ(computed_, 1);
  EXPECT_THAT(console_.log(), HasSubstr("WARNING"));
}

}  // namespace
}  // namespace mlworker::retrain
