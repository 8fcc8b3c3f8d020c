/*
 * Checks how the flags of a retraining request become typed settings. Flags are written as JSON
 * text, and flags_from passes them through a real RetrainRequest, so the request's own reading of
 * them is covered too. The cases then look at two sides of the result: settings(), the merged JSON
 * with its defaults, and the typed getters, which judge a value only when they are called.
 * Expected failures run inside failure_of, and the returned text is searched for the setting's
 * name or compared whole.
 */
#include "retrain/flags.h"

#include <gtest/gtest.h>

#include <utility>

#include "common/failure.h"
#include "common/json_file.h"
#include "retrain/retrain_request.h"
#include "support/captured_console.h"
#include "support/failure_text.h"

namespace mlworker::retrain {
namespace {

// Puts the parsed text under "flags" as the request's only member. The text need not be an object,
// so a case can also pass null or 3 to see the request refuse it. The settings are returned by
// value and are used after the local request is gone.
TrainingSettings flags_from(const char* flags_json) {
  Json request = Json::object();
  request["flags"] = parse_json_text(flags_json, "test flags");
  return RetrainRequest(request).settings();
}

using testing::failure_of;

// Compared as text, so that the order of the members and the difference between an integer and a
// real count as well: a default of 0 must not turn into 0.0.
TEST(TrainingSettings, DefaultsInOrderWithTheirJsonTypes) {
  EXPECT_EQ(to_json_text(TrainingSettings().settings()),
            R"({"how_many_training_steps": 4000, "intermediate_store_frequency": 0, "learning_rate": 0.01, )"
            R"("testing_percentage": 10, "validation_percentage": 10, "eval_step_interval": 10, )"
            R"("train_batch_size": 100, "test_batch_size": -1, "validation_batch_size": 100, )"
            R"("print_misclassified_test_images": false, "flip_left_right": false, "random_crop": 0, )"
            R"("random_scale": 0, "random_brightness": 0, "architecture": "inception_v3", )"
            R"("final_tensor_name": "final_result", )"
            R"("model_server_url": "https://storage.googleapis.com/download.tensorflow.org"})");
}

TEST(TrainingSettings, RequestFlagsOverrideByNameAndUnknownNamesChangeNothing) {
  const TrainingSettings flags =
      flags_from(R"({"how_many_training_steps": 500, "architecture": "Mobilenet_0.50_160", "no_such_setting": [1]})");
  EXPECT_EQ(flags.how_many_training_steps(), 500);
  EXPECT_EQ(flags.architecture(), "Mobilenet_0.50_160");

  // The expectation starts from the defaults, so the settings not named in the request must come
  // through unchanged. An unknown name is kept in settings() although no getter reads it.
  Json expected = TrainingSettings().settings();
  expected["how_many_training_steps"] = 500;
  expected["architecture"] = "Mobilenet_0.50_160";
  expected["no_such_setting"] = Json::array({1});
  EXPECT_EQ(flags.settings(), expected);
}

TEST(TrainingSettings, RequestWithoutFlagsHasTheDefaults) {
  EXPECT_EQ(RetrainRequest(Json::object()).settings().settings(), TrainingSettings().settings());
  EXPECT_EQ(flags_from("{}").settings(), TrainingSettings().settings());
}

TEST(TrainingSettings, FlagsThatAreNotAnObjectFail) {
  // Each text is valid JSON, so parsing succeeds and the failure has to come from the check for an
  // object. The message must name the member in quotes.
  for (const char* flags : {"null", "[]", "\"x\"", "3"}) {
    const std::string text = failure_of([&] { flags_from(flags); });
    EXPECT_NE(text.find("'flags'"), std::string::npos) << flags << ": " << text;
  }
}

// A member hosts that do not know it never send: only false turns the kept curves off,
// and a bad value is a warning, never a failure.
TEST(TrainingSettings, KeepingTheTrainingCurvesIsOffOnlyForFalse) {
  // An empty warning means that the console must stay silent; any other text has to occur
  // somewhere in the log. Here 0 is not taken for false, unlike in the two switches below: it
  // keeps the curves and draws a warning.
  const struct {
    const char* flags;
    bool kept;
    const char* warning;
  } cases[] = {
      {"{}", true, ""},
      {R"({"keep_training_curves": true})", true, ""},
      {R"({"keep_training_curves": false})", false, ""},
      {R"({"keep_training_curves": 0})", true,
       "The flag 'keep_training_curves' must be true or false, not 0; keeping "
       "the training curves"},
      {R"({"keep_training_curves": null})", true, "must be true or false, not null;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // A new console for each case, so a warning from an earlier case cannot satisfy or spoil this
    // one.
    testing::CapturedConsole console;
    EXPECT_EQ(keeps_training_curves(flags_from(c.flags), console), c.kept);
    if (*c.warning == 0) {
      EXPECT_EQ(console.log(), "");
    } else {
      EXPECT_NE(console.log().find(c.warning), std::string::npos) << console.log();
    }
  }
}

// Zero of either number type, null and an empty string, list or object are false. What an element
// holds does not matter: "0", [0] and {"a": 0} are true because they are not empty.
TEST(TrainingSettings, TruthRuleForTheTwoSwitches) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {"false", false}, {"0", false},         {"1", true},     {"-1", true},
      {"0.0", false}, {"0.5", true},    {"\"\"", false},      {"\"0\"", true}, {"[]", false},
      {"[0]", true},  {"{}", false},    {"{\"a\": 0}", true}, {"null", false},
  };
  for (const auto& [value, expected] : cases) {
    // One request gives the same value to both switches, so they are held to one rule.
    const std::string flags =
        std::string(R"({"flip_left_right": )") + value + R"(, "print_misclassified_test_images": )" + value + "}";
    EXPECT_EQ(flags_from(flags.c_str()).flip_left_right(), expected) << value;
    EXPECT_EQ(flags_from(flags.c_str()).print_misclassified_test_images(), expected) << value;
  }
}

// A count written as a real is refused even when it is whole, but only by its own getter. Building
// the settings and reading other values must still work, so a bad count does not hide the rest.
TEST(TrainingSettings, RealCountFailsOnlyWhenTheCountIsUsed) {
  const TrainingSettings flags = flags_from(R"({"how_many_training_steps": 500.0, "train_batch_size": 100.0})");
  EXPECT_EQ(flags.architecture(), "inception_v3");
  EXPECT_EQ(flags.learning_rate(), 0.01);

  const std::string steps = failure_of([&] { flags.how_many_training_steps(); });
  EXPECT_NE(steps.find("how_many_training_steps"), std::string::npos) << steps;
  // The value must appear as it was written, with its ".0", since that is the reason for the
  // refusal.
  EXPECT_NE(steps.find("500.0"), std::string::npos) << steps;
  EXPECT_NE(failure_of([&] { flags.train_batch_size(); }).find("train_batch_size"), std::string::npos);
}

// A negative number of either type sets every, so -2.5 passes. A real that is not negative fails
// even when it is whole, as 100.0 and 0.0 do, while true counts as 1.
TEST(TrainingSettings, BatchSizes) {
  struct Case {
    const char* value;
    bool every;
    std::int64_t count;
    bool fails;
  };
  const Case cases[] = {
      {"-1", true, 0, false},      {"-1.0", true, 0, false},  {"-2.5", true, 0, false},  {"0", false, 0, false},
      {"100", false, 100, false},  {"true", false, 1, false}, {"100.0", false, 0, true}, {"0.0", false, 0, true},
      {"\"100\"", false, 0, true}, {"null", false, 0, true},
  };
  for (const Case& c : cases) {
    const TrainingSettings flags = flags_from((std::string(R"({"validation_batch_size": )") + c.value + "}").c_str());
    if (c.fails) {
      EXPECT_NE(failure_of([&] { flags.validation_batch_size(); }).find("validation_batch_size"), std::string::npos)
          << c.value;
      continue;
    }
    const BatchSize size = flags.validation_batch_size();
    EXPECT_EQ(size.every, c.every) << c.value;
    // The count has no meaning when every is set, so it is compared only for the other sizes.
    if (!c.every) {
      EXPECT_EQ(size.count, c.count) << c.value;
    }
  }
  EXPECT_TRUE(TrainingSettings().test_batch_size().every);
  EXPECT_EQ(TrainingSettings().train_batch_size().count, 100);
}

// Integers widen to reals and true reads as 1.0, but text is refused even when it holds only
// digits.
TEST(TrainingSettings, OtherNumbersTakeIntegersOrRealsButNotText) {
  const TrainingSettings flags =
      flags_from(R"({"learning_rate": 1, "testing_percentage": 12.5, "random_crop": true, "random_scale": "5"})");
  EXPECT_EQ(flags.learning_rate(), 1.0);
  EXPECT_EQ(flags.testing_percentage(), 12.5);
  EXPECT_EQ(flags.random_crop(), 1.0);
  EXPECT_NE(failure_of([&] { flags.random_scale(); }).find("random_scale"), std::string::npos);

  // The interval keeps its number type, because is_multiple_of takes integer and real remainders
  // differently.
  const Number interval = flags_from(R"({"eval_step_interval": 2.5})").eval_step_interval();
  EXPECT_FALSE(interval.is_integer);
  EXPECT_EQ(interval.real, 2.5);
  EXPECT_TRUE(TrainingSettings().eval_step_interval().is_integer);
}

TEST(TrainingSettings, MultiplesFollowIntegerOrRealRemainders) {
  struct Case {
    Number interval;
    std::int64_t step;
    bool multiple;
  };
  // The real field is filled for the integer intervals too, as the failure message below prints
  // it.
  const Number ten{true, 10, 10.0}, minus_three{true, -3, -3.0}, two_and_a_half{false, 0, 2.5}, half{false, 0, 0.5},
      three{false, 0, 3.0};
  // Step 5 is twice 2.5 and step 3 is six times 0.5, while 7 leaves 2 over 2.5. The sign of the
  // interval does not matter: 6 is a multiple of -3. Step 0 is a multiple of the intervals it is
  // tried with.
  const Case cases[] = {
      {ten, 0, true},
      {ten, 5, false},
      {ten, 20, true},
      {minus_three, 6, true},
      {minus_three, 7, false},
      {two_and_a_half, 0, true},
      {two_and_a_half, 5, true},
      {two_and_a_half, 7, false},
      {two_and_a_half, 2, false},
      {half, 3, true},
      {three, 6, true},
      {three, 7, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_multiple_of(c.step, c.interval, "eval_step_interval"), c.multiple)
        << c.step << " % " << c.interval.real;
  }
}

// The step is 0, which passes for the other intervals above, so the zero interval has to be caught
// before any remainder is taken. An integer remainder by zero is undefined in C++.
TEST(TrainingSettings, ZeroIntervalIsAnOrdinaryFailure) {
  const TrainingSettings integer_zero = flags_from(R"({"eval_step_interval": 0})");
  const TrainingSettings real_zero = flags_from(R"({"eval_step_interval": 0.0})");
  for (const TrainingSettings* flags : {&integer_zero, &real_zero}) {
    const std::string text = failure_of([&] { is_multiple_of(0, flags->eval_step_interval(), "eval_step_interval"); });
    EXPECT_NE(text.find("eval_step_interval"), std::string::npos) << text;
  }
}

// The amounts are compared with the number 0 and do not follow the truth rule of the switches. So
// null, "0" and [0] ask for distortion, while false and -0.0 equal zero and do not.
TEST(TrainingSettings, DistortionsAreAskedForByTheSwitchOrAnyAmountOtherThanZero) {
  const std::pair<const char*, bool> cases[] = {
      {R"({})", false},
      {R"({"random_crop": 0.0, "flip_left_right": 0})", false},
      {R"({"flip_left_right": false, "random_crop": 0, "random_scale": -0.0, "random_brightness": false})", false},
      {R"({"flip_left_right": "", "random_scale": 0})", false},
      {R"({"random_brightness": 5})", true},
      {R"({"random_scale": 0.5})", true},
      {R"({"random_crop": -1})", true},
      {R"({"flip_left_right": true})", true},
      {R"({"flip_left_right": "no"})", true},  // a non-empty string is true
      {R"({"random_crop": true})", true},      // true is 1
      {R"({"random_crop": "0"})", true},       // a string is not the number 0
      {R"({"random_scale": null})", true},
      {R"({"random_brightness": [0]})", true},
  };
  for (const auto& [flags, distort] : cases) EXPECT_EQ(flags_from(flags).distort_images(), distort) << flags;
}

TEST(TrainingSettings, ModelServerUrlIsAnOrdinarySetting) {
  EXPECT_EQ(flags_from(R"({"model_server_url": "http://127.0.0.1:9"})").model_server_url(), "http://127.0.0.1:9");
}

TEST(TrainingSettings, AServerUrlWithANulCharacterIsRefused) {
  const TrainingSettings flags = flags_from(R"({"model_server_url": "https://mirror.example\u0000.evil"})");
  EXPECT_EQ(failure_of([&] { flags.model_server_url(); }),
            "The training setting 'model_server_url' holds a NUL character, which no path or URL may hold: "
            R"("https://mirror.example\u0000.evil")");
}

}  // namespace
}  // namespace mlworker::retrain
