#pragma once
// What the HTTPS client and the loopback HTTP client share of libcurl: its process-wide
// initialisation and an owned URL handle. Only the platform layer's own .cpp files include this
// header (it names libcurl's types).
#include <curl/curl.h>
#include <memory>

namespace murmlet::platform {

// curl_global_init on the first call; every call gives that call's result.
CURLcode initialise_curl_once();

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UniqueUrl = std::unique_ptr<CURLU, UrlDeleter>;

}  // namespace murmlet::platform
