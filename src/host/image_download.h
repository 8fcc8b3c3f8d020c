// Images come from the host one HTTP request each, at
//   <baseUrl>/v1/files/image?auth_token=&imagesize=SMALL&id=<identifier>
// Every URL is written on its own line to the console's output before it is fetched (or
// found fetched already). Identifiers go into the query in their text form, with every
// byte outside the unreserved URL characters percent-encoded, so that an identifier can
// never add or change a query parameter; numbers and plain names stay as they are.
#pragma once

#include <cstdint>
#include <string>

#include "common/input_limits.h"
#include "common/json_text.h"
#include "host/http_client.h"

namespace mlworker {

class Console;

std::string image_url(const std::string& base_url, const Json& id);

// Writes the URL as a line of the console.
void announce_image_url(Console& console, const std::string& url);

// GETs `url` into `target_path` (created or replaced), a body of at most `max_bytes`;
// see HttpClient::get_to_file, which asks `check` about once a second and with every
// block, and stops the transfer when it throws, also while the server sends nothing.
void fetch_image(HttpClient& http, const std::string& url, const std::string& target_path,
                 std::uint64_t max_bytes = kMaxImageBodyBytes, const TransferCheck& check = nullptr);

// The labelling job's download: announces and fetches the image into `dest_dir` (which
// must exist) under a random "<32 hex digits>.jpg" name, and returns the file's path.
std::string download_image(HttpClient& http, Console& console, const std::string& base_url, const Json& file_id,
                           const std::string& dest_dir);

}  // namespace mlworker
