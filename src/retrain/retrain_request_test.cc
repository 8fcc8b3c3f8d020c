/*
 * Builds requests from JSON text and checks both sides of the deferred reading: a bad member
 * raises its failure from its own accessor and not from the constructor, and members that may be
 * left out read as defaults, null or nothing.
 */
#include "retrain/retrain_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json_file.h"
#include "retrain/flags.h"
#include "support/failure_text.h"

namespace mlworker::retrain {
namespace {

using testing::failure_of;
using ::testing::HasSubstr;

// RetrainRequest cannot be copied; returning the temporary directly constructs it in the caller's
// variable.
RetrainRequest request_of(const char* json) { return RetrainRequest(parse_json_text(json, "test request")); }

// A request is read member by member: one that lacks everything is made without a
// failure, and each member fails only when it is asked for, naming itself.
TEST(RetrainRequest, EachMemberFailsWhenItIsReadAndNamesItself) {
  // `read` calls the one accessor under test, and `failure` is a part of the text it must raise.
  struct Case {
    const char* request;
    std::function<void(const RetrainRequest&)> read;
    std::string failure;
  };
  // The request {} serves several accessors, which shows that one missing member does not hide
  // behind another. In the case with two sets, 'cats' is a proper list and passes, so the failure
  // has to name 'dogs'.
  const std::vector<Case> cases = {
      {"{}", [](const RetrainRequest& r) { r.bin_dir(); }, "The request lacks the member 'bin_dir'"},
      {"{}", [](const RetrainRequest& r) { r.work_dir(); }, "The request lacks the member 'work_dir'"},
      {"{}", [](const RetrainRequest& r) { r.user_data_dir(); }, "The request lacks the member 'user_data_dir'"},
      {"{}", [](const RetrainRequest& r) { r.model_dir(); }, "The request lacks the member 'model_dir'"},
      {"{}", [](const RetrainRequest& r) { r.base_url(); }, "The request lacks the member 'baseUrl'"},
      {R"({"work_dir": "a\u0000/b"})", [](const RetrainRequest& r) { r.work_dir(); },
       "The request's member 'work_dir' holds a NUL character"},
      {R"({"baseUrl": 7})", [](const RetrainRequest& r) { r.base_url(); }, "'baseUrl' must be a string, not number"},
      {"{}", [](const RetrainRequest& r) { r.sets(); }, "The request lacks the member 'sets'"},
      {R"({"sets": [["cats", 1]]})", [](const RetrainRequest& r) { r.sets(); },
       "The request's member 'sets' must be an object of label names to identifier lists, not array"},
      {R"({"sets": {"cats": [1], "dogs": "2"}})", [](const RetrainRequest& r) { r.sets(); },
       "The set 'dogs' of the request must be a list of image identifiers, not string"},
      {"{}", [](const RetrainRequest& r) { r.model_name(); }, "The request lacks the member 'model_name'"},
      {R"({"model_name": 17})", [](const RetrainRequest& r) { r.model_name_if_given(); },
       "The request's 'model_name' must be a string, not number"},
      {R"({"flags": null})", [](const RetrainRequest& r) { r.settings(); },
       "The request's member 'flags' is null; it must be an object of training settings"},
      {R"({"flags": [1]})", [](const RetrainRequest& r) { r.settings(); },
       "The request's member 'flags' must be an object of training settings, not array"},
  };
  for (const Case& c : cases) {
    // Made outside failure_of, so that an exception from the constructor fails the test instead of
    // passing for the accessor's failure.
    const RetrainRequest request = request_of(c.request);
    EXPECT_THAT(failure_of([&] { c.read(request); }), HasSubstr(c.failure)) << c.request;
  }
}

// Covers the bare request first, then one with the members filled in, to show that the same
// accessors pass on what the host sent.
TEST(RetrainRequest, MembersAHostMayLeaveOutReadAsAbsent) {
  const RetrainRequest bare = request_of("{}");
  EXPECT_EQ(bare.settings().settings(), TrainingSettings().settings());
  EXPECT_TRUE(bare.job_control().is_null());
  EXPECT_EQ(bare.sets_if_object(), nullptr);
  EXPECT_EQ(bare.model_name_if_given(), std::nullopt);
  // The checks at the start of a run pass over a `sets` of another kind.
  EXPECT_EQ(request_of(R"({"sets": [1]})").sets_if_object(), nullptr);

  // Kept in a variable because the pointer and references taken below refer into it.
  const RetrainRequest full = request_of(
      R"({"sets": {"cats": [1, "2"]}, "model_name": "Cats", "model_dir": "cats", "baseUrl": "http://h:1",
          "job_control": {"read": "r"}, "flags": {"how_many_training_steps": 5}})");
  // Must hold before the pointer is followed in the next check.
  ASSERT_NE(full.sets_if_object(), nullptr);
  EXPECT_EQ(to_json_text(*full.sets_if_object()), R"({"cats": [1, "2"]})");
  std::vector<std::string> listed;
  for (const auto& [label, ids] : full.sets().items()) listed.push_back(label + "=" + to_json_text(ids));
  // The identifiers keep their JSON kind: 1 stays a number and "2" a string.
  EXPECT_EQ(listed, (std::vector<std::string>{R"(cats=[1, "2"])"}));
  // The optional and the required reading of `model_name` are held separately, so both are
  // checked.
  EXPECT_EQ(full.model_name_if_given(), "Cats");
  EXPECT_EQ(full.model_name(), "Cats");
  EXPECT_EQ(full.model_dir(), "cats");
  EXPECT_EQ(full.base_url(), "http://h:1");
  EXPECT_EQ(to_json_text(full.job_control()), R"({"read": "r"})");
  EXPECT_EQ(full.settings().how_many_training_steps(), 5);
}

}  // namespace
}  // namespace mlworker::retrain
