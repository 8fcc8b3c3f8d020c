#include "host/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "common/failure.h"
#include "common/files.h"
#include "support/failure_text.h"
#include "support/host_stub.h"
#include "support/temp_dir.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HostStub;
using testing::ServeOptions;

// High enough for every body served here.
const BodyCeiling kCeiling{std::uint64_t{1} << 30, "the body"};

// Every byte value, several pieces' worth, in an order that shows a shifted or
// repeated piece.
std::string sample_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { target = (dir / "image.jpg").string(); }

  std::string image_url(const std::string& id) const {
    return host.base_url() + "/v1/files/image?auth_token=&imagesize=SMALL&id=" + id;
  }

  HostStub host;
  HttpClient client;
  testing::TempDir temp{"http_client_test"};
  const fs::path dir = temp.path();
  std::string target;
};

TEST_F(HttpClientTest, GetToFileWritesTheExactBytesReplacingAnOldFile) {
  const std::string bytes = sample_bytes(100000);
  host.add_image("42", bytes);
  std::ofstream(target) << std::string(200000, 'x');
  client.get_to_file(image_url("42"), target, kCeiling);
  EXPECT_EQ(file_text(target), bytes);
  EXPECT_THAT(host.image_requests(), ::testing::ElementsAre("/v1/files/image?auth_token=&imagesize=SMALL&id=42"));
}

// The run's directory, where images go, may be named beyond ASCII.
TEST_F(HttpClientTest, GetToFileWritesBelowAFolderNamedBeyondAscii) {
  const std::string bytes = sample_bytes(1000);
  host.add_image("43", bytes);
  const std::string folder = path_join(dir.u8string(), "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac");
  ensure_dir_exists(folder);
  const std::string image = path_join(folder, "\xce\xb1.jpg");
  client.get_to_file(image_url("43"), image, kCeiling);
  EXPECT_EQ(read_file_bytes(image), bytes);
}

TEST_F(HttpClientTest, GetToFileFollowsRedirects) {
  const std::string bytes = sample_bytes(5000);
  host.add_image("7", "", ServeOptions::redirect("/moved/7.jpg"));
  host.serve("/moved/7.jpg", bytes);
  client.get_to_file(image_url("7"), target, kCeiling);
  EXPECT_EQ(file_text(target), bytes);
  EXPECT_THAT(host.file_requests(), ::testing::ElementsAre("/moved/7.jpg"));
}

TEST_F(HttpClientTest, AnErrorStatusFailsAndCreatesNoFile) {
  for (int status : {404, 500}) {
    host.add_image("9", "an error page that must not become the image", ServeOptions::error_status(status));
    const std::string failure = testing::failure_of([&] { client.get_to_file(image_url("9"), target, kCeiling); });
    EXPECT_NE(failure, "") << "status " << status << " passed";
    EXPECT_THAT(failure, HasSubstr(image_url("9")));
    EXPECT_THAT(failure, HasSubstr(std::to_string(status)));
    EXPECT_FALSE(fs::exists(target)) << status;
  }
  // Also after a redirect: the final status decides.
  host.add_image("10", "", ServeOptions::redirect("/nowhere.jpg"));
  EXPECT_THROW(client.get_to_file(image_url("10"), target, kCeiling), WorkerError);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(HttpClientTest, ASlowAnswerIsWaitedFor) {
  host.add_image("3", "late", ServeOptions::slow(std::chrono::milliseconds(600)));
  const auto start = std::chrono::steady_clock::now();
  client.get_to_file(image_url("3"), target, kCeiling);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  EXPECT_EQ(file_text(target), "late");
}

// Silence ends a request, wherever it falls: before the answer or in its body. A body
// that keeps arriving, however slowly, is waited for.
TEST_F(HttpClientTest, SilenceEndsARequestAndSlownessDoesNot) {
  TransferLimits limits;
  limits.silence = std::chrono::seconds(1);
  HttpClient hushed(limits);
  const std::string bytes = sample_bytes(100000);
  const std::string silent =
      " failed: Timeout was reached (Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds)";
  const auto expect_ended_by_silence = [&](const std::function<void()>& request, const std::string& url) {
    const auto start = std::chrono::steady_clock::now();
    const std::string failure = testing::failure_of([&] { request(); });
    EXPECT_NE(failure, "") << url << " passed";
    EXPECT_EQ(failure, "GET " + url + silent);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(1)) << url;
    EXPECT_LT(waited, std::chrono::seconds(20)) << url;
  };

  host.add_image("stalled", bytes, ServeOptions::stalled(40000));
  expect_ended_by_silence([&] { hushed.get_to_file(image_url("stalled"), target, kCeiling); }, image_url("stalled"));
  EXPECT_EQ(file_text(target), bytes.substr(0, 40000));
  host.serve("/held", bytes, ServeOptions::held_until_destroyed());
  expect_ended_by_silence([&] { hushed.get_body(host.base_url() + "/held"); }, host.base_url() + "/held");
  host.hold_reads_from(1);
  expect_ended_by_silence([&] { hushed.get_body(host.read_url()); }, host.read_url());

  // Seven pieces 400 ms apart: 2.4 s in all, never a second without a byte.
  host.add_image("trickled", bytes, ServeOptions::trickled(std::chrono::milliseconds(400)));
  const auto start = std::chrono::steady_clock::now();
  hushed.get_to_file(image_url("trickled"), target, kCeiling);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(file_text(target), bytes);
}

TEST_F(HttpClientTest, ABodyCutShortFailsAfterWritingWhatArrived) {
  const std::string bytes = sample_bytes(100000);
  for (bool chunked : {false, true}) {
    host.add_image("5", bytes, ServeOptions::cut_short(40000, chunked));
    const std::string failure = testing::failure_of([&] { client.get_to_file(image_url("5"), target, kCeiling); });
    EXPECT_NE(failure, "") << "chunked " << chunked << ": a short body passed";
    EXPECT_THAT(failure, HasSubstr(image_url("5")));
    EXPECT_EQ(file_text(target), bytes.substr(0, 40000)) << "chunked " << chunked;
  }
  // The client is still usable after a broken connection.
  host.add_image("6", bytes);
  client.get_to_file(image_url("6"), target, kCeiling);
  EXPECT_EQ(file_text(target), bytes);
}

TEST_F(HttpClientTest, ABodyOverTheCeilingStopsTheTransferAndLeavesNoFile) {
  const BodyCeiling ceiling{40000, "the image"};
  const std::string expected_failure =
      "GET " + image_url("8") + " stopped: the image is larger than the 40000 bytes the worker downloads";
  struct Case {
    std::string what;
    ServeOptions options;
  };
  for (const Case& c :
       std::vector<Case>{{"announced", {}},
                         {"announced, far larger than memory", ServeOptions::padded(std::size_t{1} << 40)},
                         {"chunked", ServeOptions::without_length()}}) {
    SCOPED_TRACE(c.what);
    host.add_image("8", sample_bytes(40001), c.options);
    std::ofstream(target) << "an older file";
    std::uint64_t most_received = 0;
    const std::string e = testing::failure_of([&] {
      client.get_to_file(image_url("8"), target, ceiling,
                         [&](std::uint64_t received, std::optional<std::uint64_t>) { most_received = received; });
    });
    EXPECT_NE(e, "") << "no failure";
    EXPECT_EQ(e, expected_failure);
    EXPECT_FALSE(fs::exists(target));
    // An announced length stops it before anything is written; else at the ceiling.
    EXPECT_LE(most_received, c.options.chunked ? 40000u : 0u);
  }
  // A body of exactly the ceiling arrives whole, either way.
  for (const ServeOptions& options : {ServeOptions(), ServeOptions::without_length()}) {
    host.add_image("8", sample_bytes(40000), options);
    client.get_to_file(image_url("8"), target, ceiling);
    EXPECT_EQ(file_text(target), sample_bytes(40000));
  }
}

TEST_F(HttpClientTest, AnUnreachableHostFailsNamingTheUrl) {
  const std::string url = testing::closed_port_url("/v1/files/image?id=1");
  const std::string failure = testing::failure_of([&] { client.get_to_file(url, target, kCeiling); });
  EXPECT_NE(failure, "") << "no failure";
  EXPECT_THAT(failure, HasSubstr(url));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(HttpClientTest, ProgressSeesTheTotalOnlyWhenAnnounced) {
  const std::string bytes = sample_bytes(200000);
  for (bool chunked : {false, true}) {
    host.serve("/archive.tgz", bytes, chunked ? ServeOptions::without_length() : ServeOptions());
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    client.get_to_file(
        host.base_url() + "/archive.tgz", target, kCeiling,
        [&](std::uint64_t received, std::optional<std::uint64_t> total) { calls.emplace_back(received, total); });
    ASSERT_FALSE(calls.empty()) << "chunked " << chunked;
    EXPECT_EQ(calls.back().first, bytes.size()) << "chunked " << chunked;
    for (const auto& [received, total] : calls) {
      if (chunked) {
        EXPECT_FALSE(total.has_value());
      } else {
        EXPECT_EQ(total, std::optional<std::uint64_t>(bytes.size()));
      }
    }
    EXPECT_EQ(file_text(target), bytes);
  }
}

TEST_F(HttpClientTest, WhatTheStopCheckThrowsEndsATransferWhoseServerSendsNothing) {
  // The host sends 40000 bytes of 100000, then nothing: only the silence limit (10
  // minutes) would end it without the check.
  const std::string bytes = sample_bytes(100000);
  host.add_image("stalled", bytes, ServeOptions::stalled(40000));
  // A silence limit of its own, so that a client that never asks while nothing arrives
  // fails this test in seconds, by that limit's text.
  TransferLimits limits;
  limits.silence = std::chrono::seconds(8);
  HttpClient watched(limits);
  const auto start = std::chrono::steady_clock::now();
  // Thrown once the transfer has stood still for a while, which only a check asked while
  // no byte arrives can see.
  const std::string failure = testing::failure_of([&] {
    watched.get_to_file(image_url("stalled"), target, kCeiling, nullptr, DownloadSchemes::http_or_https, [&] {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2))
        throw WorkerError("stopped by its caller");
    });
  });
  EXPECT_EQ(failure, "stopped by its caller");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(file_text(target), bytes.substr(0, 40000));

  // A check that never throws changes nothing.
  host.add_image("whole", bytes);
  watched.get_to_file(image_url("whole"), target, kCeiling, nullptr, DownloadSchemes::http_or_https, [] {});
  EXPECT_EQ(file_text(target), bytes);
}

TEST_F(HttpClientTest, GetBodyReturnsTheBodyWhateverTheStatus) {
  host.serve("/state", R"({"value": "{}"})", ServeOptions::error_status(503));
  EXPECT_EQ(client.get_body(host.base_url() + "/state"), R"({"value": "{}"})");
}

// An answer read whole is bounded as it arrives, announced or not.
TEST_F(HttpClientTest, AnAnswerOverItsCeilingStopsTheTransfer) {
  host.serve("/state", std::string(64, 'x'));
  ServeOptions chunked;
  chunked.chunked = true;
  host.serve("/chunked", std::string(64, 'x'), chunked);
  for (const std::string path : {"/state", "/chunked"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(client.get_body(host.base_url() + path, BodyCeiling{64, "the answer"}), std::string(64, 'x'));
    EXPECT_EQ(testing::failure_of([&] {
                client.get_body(host.base_url() + path, BodyCeiling{63, "the answer"});
              }),
              "GET " + host.base_url() + path + " stopped: the answer is larger than the 63 bytes the worker reads");
  }
}

// A redirect to itself ends after kMaxRedirects, for bodies, forms and downloads alike.
TEST_F(HttpClientTest, RedirectsEndAfterTheirLimitNamingTheUrl) {
  host.redirect("/loop", "/loop", 302);
  host.redirect("/two", "/loop", 307);
  const std::string loop = host.base_url() + "/loop";
  const std::string two = host.base_url() + "/two";
  for (const auto& transfer :
       std::vector<std::function<void()>>{[&] { client.get_body(loop); }, [&] { client.post_form(loop, {}); },
                                          [&] { client.get_to_file(two, target, kCeiling); }}) {
    const std::string failure = testing::failure_of(transfer);
    EXPECT_THAT(failure, ::testing::HasSubstr("failed: Number of redirects hit maximum amount"));
    EXPECT_THAT(failure, ::testing::HasSubstr(host.base_url()));
  }
  EXPECT_LE(host.request_log().size(), 3u * (kMaxRedirects + 2));
}

// A failure that, like the job's cancellation, is no std::exception.
struct Stop {
  int code;
};

TEST_F(HttpClientTest, WhatProgressThrowsStopsTheTransferAndReachesTheCallerUnchanged) {
  const std::string bytes = sample_bytes(300000);
  host.serve("/archive.tgz", bytes);
  const std::string url = host.base_url() + "/archive.tgz";
  std::uint64_t received_at_throw = 0;
  int calls_after_throw = 0;
  // Downloads, calling `raise` once `threshold` bytes have arrived.
  const auto download_raising = [&](std::uint64_t threshold, const std::function<void()>& raise) {
    bool thrown = false;
    calls_after_throw = 0;
    client.get_to_file(url, target, kCeiling, [&](std::uint64_t received, std::optional<std::uint64_t>) {
      if (thrown) ++calls_after_throw;
      if (thrown || received < threshold) return;
      thrown = true;
      received_at_throw = received;
      raise();
    });
  };
  // What arrived before the throw was written, and nothing after it.
  const auto expect_stopped = [&] {
    EXPECT_EQ(calls_after_throw, 0);
    EXPECT_LT(received_at_throw, bytes.size());
    EXPECT_EQ(file_text(target), bytes.substr(0, received_at_throw));
  };

  const std::string e = testing::failure_of([&] { download_raising(0, [] { throw WorkerError("stop at once"); }); });
  EXPECT_NE(e, "") << "a WorkerError before the first byte was lost";
  EXPECT_EQ(e, "stop at once");
  expect_stopped();

  try {
    download_raising(100000, [] { throw Stop{7}; });
    ADD_FAILURE() << "a failure that is no std::exception was lost";
  } catch (const Stop& stop) {
    EXPECT_EQ(stop.code, 7);
  }
  expect_stopped();
  EXPECT_GE(received_at_throw, 100000u);

  // The client serves the next request as usual.
  client.get_to_file(url, target, kCeiling);
  EXPECT_EQ(file_text(target), bytes);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpokenOnTheFirstRequestAndOnEveryRedirect) {
  host.serve("/to-file", "", ServeOptions::redirect("file:///etc/hostname"));
  // A scheme libcurl follows unless told otherwise; the port is closed, so a client that
  // tried it would fail on connecting instead.
  const std::string closed = testing::closed_port_url("/x");
  host.serve("/to-ftp", "", ServeOptions::redirect("ftp" + closed.substr(closed.find(':'))));
  const std::string to_file = host.base_url() + "/to-file";
  const std::string to_ftp = host.base_url() + "/to-ftp";
  struct Case {
    std::string what;
    std::function<void()> request;
    std::string failure = "Unsupported protocol";
  };
  for (const Case& c : std::vector<Case>{
           {"body of a file: URL", [&] { client.get_body("file:///etc/hostname"); }},
           {"body redirected to file:", [&] { client.get_body(to_file); }, "redirects to another origin"},
           {"download of a file: URL", [&] { client.get_to_file("file:///etc/hostname", target, kCeiling); }},
           {"download redirected to file:", [&] { client.get_to_file(to_file, target, kCeiling); }},
           {"https-only download redirected to file:",
            [&] { client.get_to_file(to_file, target, kCeiling, nullptr, DownloadSchemes::https_unless_loopback); }},
           {"download redirected to ftp:", [&] { client.get_to_file(to_ftp, target, kCeiling); }},
       }) {
    SCOPED_TRACE(c.what);
    const std::string e = testing::failure_of([&] { c.request(); });
    EXPECT_NE(e, "") << "no failure";
    EXPECT_THAT(e, HasSubstr(c.failure));
    EXPECT_FALSE(fs::exists(target));
  }
}

// The job control's requests carry the host's secrets in their form. Which redirects
// keep to the host is worked out in url_test.cc; here the client acts on it.
TEST_F(HttpClientTest, FormsAndBodiesFollowARedirectOnlyWithinTheOriginTheyWereGivenOrToItsTls) {
  HostStub elsewhere;
  const FormFields form = {{"auth_token", "secret-token"}, {"value", "{}"}};
  const auto port_of = [](const HostStub& stub) { return stub.base_url().substr(stub.base_url().rfind(':') + 1); };
  const std::string port = port_of(host);
  for (int status : {307, 308, 302}) {
    SCOPED_TRACE(status);
    // Another port, another host name for the same address, TLS on another port.
    for (const std::string& target_origin :
         {elsewhere.base_url(), "http://localhost:" + port, "https://127.0.0.1:" + port_of(elsewhere)}) {
      SCOPED_TRACE(target_origin);
      host.redirect("/jobs/moved", target_origin + "/jobs/write", status);
      const std::string moved = host.base_url() + "/jobs/moved";
      for (const bool post : {true, false}) {
        const std::string e = testing::failure_of([&] {
          if (post) {
            client.post_form(moved, form);
          } else {
            client.get_body(moved);
          }
        });
        EXPECT_NE(e, "") << "followed to " << target_origin;
        EXPECT_EQ(e, std::string(post ? "POST to " : "GET ") + moved +
                         " refused: the answer redirects to another origin (" + target_origin + ")");
      }
    }
  }
  EXPECT_THAT(elsewhere.request_log(), ::testing::IsEmpty());
  EXPECT_THAT(host.reports(), ::testing::IsEmpty());

  // Within the origin, by an absolute or a relative location, the form arrives whole.
  host.redirect("/jobs/moved", host.write_url(), 307);
  host.redirect("/jobs/moved-again", "/jobs/moved", 308);
  client.post_form(host.base_url() + "/jobs/moved-again", form);
  host.serve("/state", R"({"value": "{}"})");
  host.redirect("/jobs/read-moved", "/state", 307);
  EXPECT_EQ(client.get_body(host.base_url() + "/jobs/read-moved"), R"({"value": "{}"})");
  ASSERT_EQ(host.reports().size(), 1u);
  EXPECT_EQ(host.reports()[0].fields, form);

  // To TLS on the same host and port it is followed: the stub speaks no TLS, so the
  // handshake fails there.
  host.redirect("/jobs/to-tls", "https://127.0.0.1:" + port + "/jobs/write", 307);
  const std::string to_tls = host.base_url() + "/jobs/to-tls";
  const std::string e = testing::failure_of([&] { client.post_form(to_tls, form); });
  EXPECT_THAT(e, HasSubstr("POST to " + to_tls + " failed: SSL connect error"));
  EXPECT_EQ(host.reports().size(), 1u);
}

// A host that reads a report (or the cancellation question) and closes the connection
// without answering must not receive it a second time: libcurl resends a request whose
// kept-alive connection closes before any answer. The connection kept alive comes from
// an earlier request of the client or from the redirect that led to the request.
TEST_F(HttpClientTest, AJobControlRequestWhoseConnectionClosesUnansweredIsSentOnceAndFails) {
  struct Case {
    const char* name;
    bool report;
    bool after_redirect;
  };
  const Case cases[] = {
      {"report after a report", true, false},
      {"report after a redirect", true, true},
      {"cancellation read after a read", false, false},
      {"cancellation read after a redirect", false, true},
  };
  const FormFields form = {{"auth_token", "secret-token"}, {"value", "{}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostStub fresh;
    const std::string direct = c.report ? fresh.write_url() : fresh.read_url();
    fresh.redirect("/jobs/moved", direct, 307);
    const std::string url = c.after_redirect ? fresh.base_url() + "/jobs/moved" : direct;
    const auto send = [&] {
      if (c.report) {
        client.post_form(url, form);
      } else {
        client.get_body(url);
      }
    };
    const auto received = [&] { return c.report ? static_cast<int>(fresh.reports().size()) : fresh.read_count(); };
    if (!c.after_redirect) send();
    const int dropped = received() + 1;
    if (c.report) {
      fresh.drop_report(dropped);
    } else {
      fresh.drop_read(dropped);
    }

    const std::string failure = testing::failure_of(send);

    EXPECT_EQ(failure, std::string(c.report ? "POST to " : "GET ") + url +
                           " failed: Server returned nothing (no headers, no data) (Empty reply from server)");
    EXPECT_EQ(received(), dropped) << "the host received the request again";
    // The next request goes through as usual.
    send();
    EXPECT_EQ(received(), dropped + 1);
  }
}

TEST_F(HttpClientTest, AnHttpsOnlyDownloadMayUseHttpOnALoopbackHostAcrossRedirects) {
  const std::string bytes = sample_bytes(5000);
  host.serve("/models/model.tgz", "", ServeOptions::redirect("/mirror/model.tgz"));
  host.serve("/mirror/model.tgz", bytes);
  client.get_to_file(host.base_url() + "/models/model.tgz", target, kCeiling, nullptr,
                     DownloadSchemes::https_unless_loopback);
  EXPECT_EQ(file_text(target), bytes);
  EXPECT_THAT(host.file_requests(), ::testing::ElementsAre("/models/model.tgz", "/mirror/model.tgz"));
}

TEST_F(HttpClientTest, AnHttpsOnlyDownloadFromAnyOtherHostRefusesEverySchemeButHttpsBeforeSending) {
  // .invalid names never resolve, so a refusal that came too late would show as a
  // resolver failure instead.
  for (const char* url :
       {"http://mirror.invalid/model.tgz", "HTTP://mirror.invalid/model.tgz", "ftp://mirror.invalid/model.tgz",
        "mirror.invalid/model.tgz", "http://localhost.mirror.invalid/model.tgz"}) {
    SCOPED_TRACE(url);
    const std::string e = testing::failure_of(
        [&] { client.get_to_file(url, target, kCeiling, nullptr, DownloadSchemes::https_unless_loopback); });
    EXPECT_NE(e, "") << "no failure";
    EXPECT_EQ(e, "GET " + std::string(url) + " refused: this download must use https");
    EXPECT_FALSE(fs::exists(target));
  }
  // https elsewhere, and http on loopback, go on to the transfer (and fail there).
  const std::string closed = testing::closed_port_url("/m.tgz");
  const std::string closed_on_localhost = "http://localhost" + closed.substr(closed.find(':', 5));
  for (const std::string& url : {std::string("https://mirror.invalid/model.tgz"), closed, closed_on_localhost}) {
    SCOPED_TRACE(url);
    const std::string e = testing::failure_of(
        [&] { client.get_to_file(url, target, kCeiling, nullptr, DownloadSchemes::https_unless_loopback); });
    EXPECT_NE(e, "") << "no failure";
    EXPECT_THAT(e, ::testing::Not(HasSubstr("refused")));
    EXPECT_THAT(e, HasSubstr(url));
  }
}

TEST(LoopbackUrl, IsJudgedByTheHostAsLibcurlReadsIt) {
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:8123/models/a.tgz", true},
      {"https://127.255.255.254/", true},
      {"http://localhost/", true},
      {"http://LocalHost:80/", true},
      {"http://[::1]:8123/", true},
      {"http://0x7f.1/", true},  // libcurl reads this as 127.0.0.1, and so connects there
      {"http://user:pw@127.0.0.1/", true},
      {"http://128.0.0.1/", false},
      {"http://126.255.255.255/", false},
      {"http://[::2]/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1@example.com/", false},
      {"http://example.com/#@127.0.0.1", false},
      {"http://example.com/?h=localhost", false},
      {"file:///etc/hostname", false},
      {"127.0.0.1/models/a.tgz", false},  // no scheme: not a URL libcurl reads as given
      {"", false},
      {"not a url", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_url(url), loopback) << url;
}

TEST(FormEncoding, EncodesEveryByteOutsideTheUnreservedSet) {
  const std::pair<std::string, std::string> percent_cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"&=+%/?#", "%26%3D%2B%25%2F%3F%23"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [text, encoded] : percent_cases) EXPECT_EQ(percent_encode(text), encoded) << encoded;

  EXPECT_EQ(form_urlencode({{"auth token", "a b+c"}, {"value", R"({"x": 1})"}, {"empty", ""}}),
            "auth+token=a+b%2Bc&value=%7B%22x%22%3A+1%7D&empty=");
  EXPECT_EQ(form_urlencode({}), "");
}

}  // namespace
}  // namespace mlworker
