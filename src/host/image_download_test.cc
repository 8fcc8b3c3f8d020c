#include "host/image_download.h"

#include <gtest/gtest.h>

#include "common/json_file.h"
#include "support/captured_console.h"

namespace mlworker {
namespace {

constexpr char kImagePath[] = "/v1/files/image?auth_token=&imagesize=SMALL&id=";

TEST(ImageUrl, BaseUrlStaysAsGivenAndTheIdentifierIsEncodedOnlyWhereItMustBe) {
  struct Case {
    const char* base_url;
    const char* id_json;
    std::string url;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "42", std::string("http://127.0.0.1:8080") + kImagePath + "42"},
      // A trailing slash is kept: the path then starts with a double slash.
      {"http://host/", "42", std::string("http://host/") + kImagePath + "42"},
      {"http://host/library", "-7", std::string("http://host/library") + kImagePath + "-7"},
      {"http://host", R"("night_2.jpg~")", std::string("http://host") + kImagePath + "night_2.jpg~"},
      // An identifier cannot add a parameter, end the query or reach the path.
      {"http://host", R"("a b&auth_token=x#y")",
       std::string("http://host") + kImagePath + "a%20b%26auth_token%3Dx%23y"},
      {"http://host", R"("../x/?%")", std::string("http://host") + kImagePath + "..%2Fx%2F%3F%25"},
      // Each UTF-8 byte of a character outside ASCII, upper-case hex digits.
      {"http://host", R"("café")", std::string("http://host") + kImagePath + "caf%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_url(c.base_url, parse_json_text(c.id_json, "id")), c.url) << c.id_json;
  }
}

TEST(ImageUrl, AnnouncementIsTheUrlOnALineOfItsOwn) {
  testing::CapturedConsole console;
  announce_image_url(console, "http://host/a");
  announce_image_url(console, "http://host/b");
  EXPECT_EQ(console.out(), "http://host/a\nhttp://host/b\n");
  EXPECT_EQ(console.log(), "");
}

}  // namespace
}  // namespace mlworker
