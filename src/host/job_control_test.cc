#include "host/job_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/failure.h"
#include "common/json_file.h"
#include "common/json_text.h"
#include "support/failure_text.h"
#include "support/host_stub.h"
#include "support/nested_json.h"

namespace mlworker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HostStub;
using ::testing::Pair;

// The framework makes a new fixture for each test, so every test starts with its own stub host and
// no earlier requests in its logs.
class JobControlTest : public ::testing::Test {
 protected:
  // The `value` texts of every report the host received, in order.
  std::vector<std::string> value_texts() const {
    std::vector<std::string> texts;
    // A report without the field adds a marker text instead of being skipped, so the texts still
    // match the reports one for one.
    for (const auto& report : host.reports()) texts.push_back(report.field("value").value_or("<no value field>"));
    return texts;
  }

  HostStub host;
};

TEST_F(JobControlTest, UpdateMapsProgressThroughTheWindowInTheProtocolOrder) {
  JobControl job(host.job_control());
  job.scale_progress(25, 50);
  job.update(50, "a");
  EXPECT_EQ(job.last_progress(), 37.5);
  job.update(100, "b");
  EXPECT_EQ(job.last_progress(), 50.0);

  // In the window 1-25, progress 100 * 10 / 12 lands exactly on 21.0 only when the
  // product is formed before the division by 100.
  const double progress = 100 * 10 / 12.0;
  const double low = 1, high = 25;
  ASSERT_EQ(low + progress * ((high - low) / 100), 20.999999999999996);
  job.scale_progress(low, high);
  job.update(progress, "c");
  EXPECT_EQ(job.last_progress().get<double>(), 21.0);

  // Whole numbers from update still go out as reals.
  job.scale_progress(0, 100);
  job.update(0, "d");
  EXPECT_THAT(value_texts(), ElementsAre(R"({"progress": 37.5, "message": "a", "completed": false, "error": false})",
                                         R"({"progress": 50.0, "message": "b", "completed": false, "error": false})",
                                         R"({"progress": 21.0, "message": "c", "completed": false, "error": false})",
                                         R"({"progress": 0.0, "message": "d", "completed": false, "error": false})"));
}

TEST_F(JobControlTest, CompleteSendsTheInteger100AndKeepsMessageAndError) {
  JobControl job(host.job_control());
  job.scale_progress(25, 50);
  job.update(10, "Half way", false, true);
  job.complete();
  EXPECT_TRUE(job.last_progress().is_number_integer());
  EXPECT_THAT(value_texts(),
              ElementsAre(R"({"progress": 27.5, "message": "Half way", "completed": false, "error": true})",
                          R"({"progress": 100, "message": "Half way", "completed": true, "error": true})"));
}

// Alphabetical order would put job before value, so the expected sequence shows that the
// parameters keep the order in which they were added.
TEST_F(JobControlTest, ReportIsAFormOfTheParametersInOrderWithValueInItsPlace) {
  Json parameters = Json::object();
  // These characters would break a form if sent raw: & and = separate fields and names, + stands
  // for a space and % starts an escape.
  parameters["auth_token"] = "a b&c=d+e/%\xc3\xa9";  // é in UTF-8
  parameters["value"] = "to be replaced";
  // A null parameter yields no field at all, neither an empty one nor the text null.
  parameters["left_out"] = nullptr;
  parameters["job"] = "7";
  JobControl job(host.job_control(parameters));
  job.update(0, "Starting...");

  const auto reports = host.reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  EXPECT_EQ(report.target, "/jobs/write");
  EXPECT_EQ(report.content_type, "application/x-www-form-urlencoded");
  const std::string value = R"({"progress": 0.0, "message": "Starting...", "completed": false, "error": false})";
  EXPECT_THAT(report.fields,
              ElementsAre(Pair("auth_token", "a b&c=d+e/%\xc3\xa9"), Pair("value", value), Pair("job", "7")));
  // Spaces as '+', everything else outside the unreserved set as %XX of its UTF-8 bytes.
  EXPECT_EQ(report.body.substr(0, report.body.find("&value=")), "auth_token=a+b%26c%3Dd%2Be%2F%25%C3%A9");
  EXPECT_EQ(report.value, Json::parse(value));
}

// A 500 neither raises a failure nor leads to a second attempt, as the count of 1 shows.
TEST_F(JobControlTest, AWriteAnswerWithAnErrorStatusIsIgnored) {
  host.set_write_status(500);
  JobControl job(host.job_control());
  EXPECT_NO_THROW(job.update(0, "Starting..."));
  EXPECT_EQ(host.reports().size(), 1u);
}

TEST_F(JobControlTest, NullHalvesSwitchOffOnlyTheirOwnPart) {
  host.set_canceled(true);

  JobControl off(Json(nullptr));
  off.update(0, "Starting...");
  EXPECT_FALSE(off.is_canceled());
  off.complete();

  Json no_read = host.job_control();
  no_read["read"] = nullptr;
  JobControl never_canceled(no_read);
  EXPECT_NO_THROW(never_canceled.stop_if_canceled());
  never_canceled.update(0, "sent");
  EXPECT_EQ(host.read_count(), 0);
  EXPECT_EQ(host.reports().size(), 1u);

  Json no_write = host.job_control();
  no_write["write"]["url"] = nullptr;
  JobControl silent(no_write);
  silent.update(0, "not sent");
  silent.complete();
  EXPECT_THROW(silent.stop_if_canceled(), JobCanceledException);
  EXPECT_EQ(host.read_count(), 1);
  EXPECT_THAT(value_texts(), ElementsAre(HasSubstr("\"sent\"")));
}

// Absent and null are different things: the constructor refuses a missing member, while a null one
// gets past it.
TEST_F(JobControlTest, AMissingMemberFailsAtConstructionNamingIt) {
  struct Case {
    const char* missing;
    const char* text;
  };
  const Case cases[] = {
      {"read", "job_control lacks the member 'read'"},
      {"write", "job_control lacks the member 'write'"},
      {"write.url", "job_control.write lacks the member 'url'"},
      {"write.parameters", "job_control.write lacks the member 'parameters'"},
  };
  for (const auto& c : cases) {
    Json control = host.job_control();
    const std::string missing = c.missing;
    if (missing.rfind("write.", 0) == 0) {
      // Skips the 6 characters of "write.", so that "write.url" erases url inside the write
      // object; names without the prefix are erased at the top level.
      control["write"].erase(missing.substr(6));
    } else {
      control.erase(missing);
    }
    const std::string failure = testing::failure_of([&] { JobControl job(control); });
    EXPECT_NE(failure, "") << "no failure without " << missing;
    EXPECT_THAT(failure, HasSubstr(c.text));
  }
  // The members are checked on the value alone: none of the failed constructions sent a request.
  EXPECT_TRUE(host.request_log().empty());
}

// The constructor asks just that parameters is there, so a null shows up when a report has to be
// sent. Without a write URL nothing is sent, and the same null does no harm.
TEST_F(JobControlTest, NullParametersFailTheFirstReportOnlyWhenThereIsAWriteUrl) {
  Json control = host.job_control();
  control["write"]["parameters"] = nullptr;
  JobControl job(control);
  EXPECT_THROW(job.update(0, "Starting..."), WorkerError);
  EXPECT_TRUE(host.reports().empty());

  control["write"]["url"] = nullptr;
  JobControl silent(control);
  EXPECT_NO_THROW(silent.update(0, "Starting..."));
}

// A URL cut at a NUL character would send the form somewhere else than the request says.
TEST_F(JobControlTest, AUrlWithANulCharacterIsRefusedBeforeAnythingIsSent) {
  // The length is given because a NUL ends a plain C string: without it this would be empty and
  // the URLs below would stay ordinary ones.
  const std::string nul("\0", 1);
  Json control = host.job_control();
  control["read"] = host.read_url() + nul + "/../elsewhere";
  // Construction accepts the URL. The refusal comes when the URL is about to be used, and its text
  // names the member that holds the character.
  JobControl reads_nul(control);
  const std::string read_failure = testing::failure_of([&] { reads_nul.is_canceled(); });
  EXPECT_THAT(read_failure, HasSubstr("job_control.read holds a NUL character"));

  control = host.job_control();
  control["write"]["url"] = host.base_url() + "/jobs/write" + nul + "?elsewhere";
  JobControl writes_nul(control);
  const std::string write_failure = testing::failure_of([&] { writes_nul.update(0, "Starting..."); });
  EXPECT_THAT(write_failure, HasSubstr("job_control.write.url holds a NUL character"));
  EXPECT_TRUE(host.request_log().empty());
}

TEST_F(JobControlTest, CancelFollowsTheTruthOfTheCancelMember) {
  const std::pair<const char*, bool> cases[] = {
      {"{}", false},
      {R"({"cancel": true})", true},
      {R"({"cancel": false})", false},
      {R"({"cancel": 1})", true},
      {R"({"cancel": 0})", false},
      {R"({"cancel": 0.5})", true},
      {R"({"cancel": ""})", false},
      {R"({"cancel": "x"})", true},
      {R"({"cancel": []})", false},
      {R"({"cancel": [0]})", true},
      {R"({"cancel": {}})", false},
      {R"({"cancel": {"a": 0}})", true},
      {R"({"cancel": null})", false},
      {R"({"other": true})", false},
  };
  JobControl job(host.job_control());
  for (const auto& [inner, canceled] : cases) {
    host.set_read_value(inner);
    EXPECT_EQ(job.is_canceled(), canceled) << inner;
    if (canceled) {
      EXPECT_THROW(job.stop_if_canceled(), JobCanceledException) << inner;
    } else {
      EXPECT_NO_THROW(job.stop_if_canceled()) << inner;
    }
  }
}

// The query must arrive byte for byte: %20 decoded, or encoded again as %2520, would change the
// logged line. The body counts even though the status is 500.
TEST_F(JobControlTest, TheReadUrlIsAskedUnchangedAndItsStatusIsNotTested) {
  Json control = host.job_control();
  control["read"] = host.read_url() + "?job=5&x=a%20b";
  host.set_read_status(500);
  host.set_canceled(true);
  JobControl job(control);
  EXPECT_TRUE(job.is_canceled());
  EXPECT_THAT(host.request_log(), ElementsAre("GET /jobs/read?job=5&x=a%20b"));
}

TEST_F(JobControlTest, AMalformedCancelAnswerIsAnOrdinaryFailure) {
  // In turn: no JSON, an empty body, no object at the top, no value member, a value string that is
  // no JSON, an object where the string should be, and a value string that holds an array.
  const char* bodies[] = {
      "not JSON",
      "",
      R"([])",
      R"({"other": "{}"})",
      R"({"value": "not JSON"})",
      R"({"value": {"cancel": true}})",
      R"({"value": "[true]"})",
  };
  JobControl job(host.job_control());
  for (const char* body : bodies) {
    host.set_read_body(body);
    // An answer that cannot be read must not pass for "not cancelled"; it fails instead.
    EXPECT_THROW(job.is_canceled(), WorkerError) << body;
  }

  Json control = host.job_control();
  // Nobody listens at this port, so no answer comes at all; that ends in the same type of failure
  // as a bad answer.
  control["read"] = testing::closed_port_url("/jobs/read");
  JobControl unreachable(control);
  EXPECT_THROW(unreachable.is_canceled(), WorkerError);
}

TEST_F(JobControlTest, ACancelAnswerNestedBeyondTheLimitIsAnOrdinaryFailure) {
  JobControl job(host.job_control());
  const std::string answer = "The cancellation answer of " + host.read_url();
  // Both texts are parsed: the answer, and the JSON text in its 'value'. A whole answer
  // body stands in for the value from then on, so the value comes first.
  struct Place {
    std::function<void(const std::string&)> put;  // the nested text
    std::string what;
  };
  // In both places the nested text sits one level below an enclosing object. The expected texts
  // differ, so that a reader of the failure can tell which of the two parses refused.
  const Place places[] = {
      {[&](const std::string& nested) { host.set_read_value(R"({"cancel": )" + nested + "}"); },
       answer + " (its 'value')"},
      {[&](const std::string& nested) {
         host.set_read_body(R"({"value": "{\"cancel\": true}", "extra": )" + nested + "}");
       },
       answer},
  };
  for (const Place& place : places) {
    for (const auto nesting : {testing::Nesting::arrays, testing::Nesting::objects, testing::Nesting::mixed}) {
      SCOPED_TRACE(place.what + " " + std::to_string(static_cast<int>(nesting)));
      // These levels and the enclosing object together make exactly the limit, which is still
      // read. The first depth of the loop below is one level more and is refused.
      place.put(testing::nested_json_text(kMaxJsonNesting - 1, nesting));  // in a member
      EXPECT_TRUE(job.is_canceled());
      for (const size_t depth : {kMaxJsonNesting, size_t{100000}}) {
        place.put(testing::nested_json_text(depth, nesting));
        const std::string e = testing::failure_of([&] { job.is_canceled(); });
        EXPECT_NE(e, "") << depth << " deep was read";
        EXPECT_EQ(e, place.what + " nests arrays and objects more than " + std::to_string(kMaxJsonNesting) + " deep");
      }
    }
  }
}

// What a bracket leaves behind: the reports' value texts and when the clean-up ran.
class JobBracketTest : public JobControlTest {
 protected:
  // The count is taken at the moment the clean-up runs, so ElementsAre(3) says both that it ran
  // once and that three reports had arrived before it.
  std::function<void()> cleanup() {
    return [this] { cleanup_after_reports.push_back(static_cast<int>(host.reports().size())); };
  }

  std::vector<int> cleanup_after_reports;  // the number of reports the host had each time
};

TEST_F(JobBracketTest, NormalEndSendsCompletionThenCleansUp) {
  JobControl job(host.job_control());
  job.update(0, "Starting...");
  run_job_bracket(
      job, [&] { job.update(40, "Working"); }, cleanup());
  EXPECT_THAT(value_texts(),
              ElementsAre(HasSubstr("Starting..."), HasSubstr("Working"),
                          R"({"progress": 100, "message": "Working", "completed": true, "error": false})"));
  // Starting, Working and the completion make 3; a clean-up ahead of the completion would have
  // noted 2.
  EXPECT_THAT(cleanup_after_reports, ElementsAre(3));
}

TEST_F(JobBracketTest, OrdinaryFailureSendsErrorReportThenCompletionAndGoesOn) {
  JobControl job(host.job_control());
  job.update(0, "Starting...");
  job.scale_progress(25, 50);
  try {
    run_job_bracket(
        job, [] { throw std::runtime_error("disk \"full\""); }, cleanup());
    ADD_FAILURE() << "the failure did not go on outward";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "disk \"full\"");
  }
  EXPECT_THAT(value_texts(),
              ElementsAre(HasSubstr("Starting..."),
                          R"({"progress": 50.0, "message": "disk \"full\"", "completed": true, "error": true})",
                          R"({"progress": 100, "message": "disk \"full\"", "completed": true, "error": true})"));
  EXPECT_THAT(cleanup_after_reports, ElementsAre(3));
}

TEST_F(JobBracketTest, CancellationSendsOnlyCompletionAndGoesOn) {
  host.cancel_from_read(2);
  JobControl job(host.job_control());
  job.update(0, "Starting...");
  EXPECT_THROW(run_job_bracket(
                   job,
                   [&] {
                     job.stop_if_canceled();
                     job.update(30, "Fetching");
                     job.stop_if_canceled();
                     ADD_FAILURE() << "not cancelled at the second check";
                   },
                   cleanup()),
               JobCanceledException);
  EXPECT_THAT(value_texts(),
              ElementsAre(HasSubstr("Starting..."), HasSubstr("Fetching"),
                          R"({"progress": 100, "message": "Fetching", "completed": true, "error": false})"));
  EXPECT_THAT(cleanup_after_reports, ElementsAre(3));
}

TEST_F(JobBracketTest, AJobControlEndpointRedirectingToAnotherOriginFailsTheJobAndGetsNothingThere) {
  HostStub elsewhere;
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    // The cancellation question is redirected: the host hears of the failure.
    host.redirect("/jobs/read-moved", elsewhere.read_url(), status);
    Json control = host.job_control();
    control["read"] = host.base_url() + "/jobs/read-moved";
    JobControl job(control);
    const std::string refusal = "GET " + host.base_url() +
                                "/jobs/read-moved refused: the answer redirects to another origin (" +
                                elsewhere.base_url() + ")";
    const std::string read_failure = testing::failure_of([&] {
      run_job_bracket(
          job, [&] { job.stop_if_canceled(); }, cleanup());
    });
    EXPECT_EQ(read_failure, refusal);
    EXPECT_THAT(host.reports().back().fields,
                ElementsAre(Pair("auth_token", "stub-token"), Pair("value", HasSubstr(to_json_text(Json(refusal))))));

    // The reports are redirected: the job fails, and the form never leaves the host.
    host.redirect("/jobs/write-moved", elsewhere.write_url(), status);
    control = host.job_control();
    control["write"]["url"] = host.base_url() + "/jobs/write-moved";
    JobControl redirected(control);
    const std::string write_failure = testing::failure_of([&] {
      run_job_bracket(
          redirected, [&] { redirected.update(10, "Working"); }, cleanup());
    });
    EXPECT_THAT(write_failure, HasSubstr("POST to " + host.base_url() + "/jobs/write-moved refused"));
    EXPECT_THAT(write_failure, ::testing::Not(HasSubstr("stub-token")));
  }
  EXPECT_THAT(elsewhere.request_log(), ::testing::IsEmpty());
}

TEST_F(JobBracketTest, AFailingCompletionReplacesTheEndingAndSkipsCleanUp) {
  struct Case {
    const char* name;
    std::function<void()> body;
  };
  // One body for each way out of the bracket. Nobody listens at the write URL, so whichever way is
  // taken, its first report fails.
  const Case cases[] = {
      {"normal end", [] {}},
      {"ordinary failure", [] { throw WorkerError("the original failure"); }},
      {"cancellation", [] { throw JobCanceledException(); }},
  };
  Json control = host.job_control();
  control["write"]["url"] = testing::closed_port_url("/jobs/write");
  for (const auto& c : cases) {
    JobControl job(control);
    std::string failure;
    try {
      failure = testing::failure_of([&] { run_job_bracket(job, c.body, cleanup()); });
    } catch (...) {
      ADD_FAILURE() << c.name << ": the ending was not replaced by the report's failure";
    }
    EXPECT_NE(failure, "") << c.name << ": no failure";
    // The URL in the text tells the report's failure from "the original failure", which does not
    // contain it.
    EXPECT_THAT(failure, HasSubstr("/jobs/write")) << c.name;
  }
  EXPECT_TRUE(cleanup_after_reports.empty());
}

}  // namespace
}  // namespace mlworker
