#include "host/image_download.h"

#include "common/console.h"
#include "common/files.h"
#include "common/random_id.h"
#include "host/http_client.h"
#include "host/request.h"

namespace mlworker {

std::string image_url(const std::string& base_url, const Json& id) {
  return base_url + "/v1/files/image?auth_token=&imagesize=SMALL&id=" + percent_encode(image_id_text(id));
}

void announce_image_url(Console& console, const std::string& url) { console.line(url); }

void fetch_image(HttpClient& http, const std::string& url, const std::string& target_path, std::uint64_t max_bytes,
                 const TransferCheck& check) {
  http.get_to_file(url, target_path, BodyCeiling{max_bytes, "the image"}, nullptr, DownloadSchemes::http_or_https,
                   check);
}

std::string download_image(HttpClient& http, Console& console, const std::string& base_url, const Json& file_id,
                           const std::string& dest_dir) {
  const std::string url = image_url(base_url, file_id);
  const std::string path = path_join(dest_dir, random_uuid_hex() + ".jpg");
  announce_image_url(console, url);
  fetch_image(http, url, path);
  return path;
}

}  // namespace mlworker
