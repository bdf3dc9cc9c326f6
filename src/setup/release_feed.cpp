/*
 * Asks the update feed whether it offers a newer version for one target. The check parses the
 * running version, fetches the manifest while following redirects itself, one request per hop, and
 * validates the JSON before it compares versions. An empty result means nothing newer, while a
 * manifest of the wrong shape is a failure with its own text. Each check prepares its own HTTP
 * client, so calls share no connection state here.
 */
#include "setup/release_feed.h"

#include <algorithm>
#include <charconv>
#include <compare>
#include <fmt/format.h>
#include <utility>

#include "base/semantic_version.h"
#include "json/json.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "shell/app_config.h"

namespace murmlet {

namespace {

// Other 3xx answers, such as 300 or 304, are not followed and end as a status failure.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request of the feed's chain: the manifest's bytes, a redirect to follow, or why it failed.
struct FeedAnswer {
  std::string body;
  std::optional<std::string> redirect;
  // Set by a handler as it stops the transfer. request_feed_once turns it into its error, so an
  // answer it returns never carries one.
  std::optional<std::string> failure;
};

Result<FeedAnswer> request_feed_once(platform::HttpClient& client, const std::string& url) {
  FeedAnswer answer;
  const platform::HttpGetHandlers handlers{
      .on_head =
          [&](const platform::HttpResponseHead& head) {
            if (is_followed_redirect(head.status)) {
              const std::string* location = platform::find_header(head, "location");
              if (location == nullptr) {
                answer.failure = fmt::format("The update feed redirected with status {} to nowhere.", head.status);
              } else if (auto target = platform::resolve_url_reference(url, *location)) {
                // A location may be relative, so it is resolved against the address just asked.
                // The caller's loop checks the scheme of the result before using it.
                answer.redirect = std::move(*target);
              } else {
                answer.failure = "The update feed redirected to an address that does not parse.";
              }
              return platform::HttpNext::stop;
            }
            if (head.status < 200 || head.status > 299) {
              answer.failure = fmt::format("The update feed answered with status {}.", head.status);
              return platform::HttpNext::stop;
            }
            // A length that announces too much is refused before any of it arrives; a body
            // without one is counted as it comes.
            if (const std::string* length = platform::find_header(head, "content-length")) {
              std::uint64_t announced = 0;
              auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), announced);
              // The announced length counts only when the whole header value is a number that fits
              // 64 bits. A value such as "12x" is passed over, and the count of arriving bytes
              // decides instead.
              if (error == std::errc() && end == length->data() + length->size() &&
                  announced > kMaxReleaseManifestBytes) {
                answer.failure = "The update feed's manifest is too large.";
                return platform::HttpNext::stop;
              }
            }
            return platform::HttpNext::read_on;
          },
      .on_body_piece =
          [&](std::string_view piece) {
            // Tested before the append, so the body never grows past the limit; a manifest of
            // exactly the limit is accepted.
            if (answer.body.size() + piece.size() > kMaxReleaseManifestBytes) {
              answer.failure = "The update feed's manifest is too large.";
              return platform::HttpNext::stop;
            }
            answer.body.append(piece);
            return platform::HttpNext::read_on;
          },
  };
  auto end = platform::http_get(client, url, {"Accept: application/json"}, handlers);
  // The handler's own reason is looked at first, so it is the one reported, whatever http_get says
  // about the transfer that was cut short.
  if (answer.failure) return fail(std::move(*answer.failure));
  if (!end) return fail("The update feed could not be reached: " + end.error().text);
  return answer;
}

Result<std::string> fetch_manifest_text(const ReleaseFeedConfig& config) {
  // The time for a request is raised to at least one millisecond, so a configured zero or negative
  // value is not passed on there; the connect time goes through unchanged.
  platform::HttpClientOptions options{
      .user_agent = "Murmlet/" + config.current_version,
      .connect_timeout = config.request_timeout,
      .request_timeout = std::max(config.request_timeout, std::chrono::milliseconds(1)),
      .certificate_authority_file = config.certificate_authority_file,
      .connect_overrides = config.connect_overrides,
  };
  auto client = platform::make_http_client(options);
  if (!client) return fail("The update feed's client could not be prepared: " + client.error());

  std::string url = config.endpoint;
  for (int redirects = 0;; ++redirects) {
    // Runs for the endpoint and again for each redirect target, so a redirect to plain http fails
    // before that address is contacted.
    std::optional<platform::UrlParts> parts = platform::parse_url(url);
    if (!parts || parts->scheme != "https") return fail("The update feed is reached only over https.");
    FeedAnswer answer = MURMLET_TRY(request_feed_once(*client, url));
    if (!answer.redirect) return std::move(answer.body);
    // The count is compared after the answer, so the limit is on redirects, not requests: with a
    // limit of 2, requests one and two may redirect, and a redirect from request three fails.
    if (redirects == kMaxReleaseFeedRedirects) return fail("The update feed redirected too many times.");
    url = std::move(*answer.redirect);
  }
}

// A missing or null member is a success holding a null pointer; a member of another type is a
// failure. The pointer refers into the object, which must outlive it.
Result<const json::Value*> optional_text_member(const json::Value& object, const char* name) {
  auto member = object.find(name);
  if (member == object.end() || member->is_null()) return nullptr;
  if (!member->is_string()) return fail(fmt::format("The update manifest's {} is not a text.", name));
  return &*member;
}

}  // namespace

ReleaseFeedConfig configured_release_feed() {
  return ReleaseFeedConfig{
      .endpoint = std::string(configured_update_endpoint()),
      .public_key = std::string(configured_update_public_key()),
      .current_version = MURMLET_VERSION,
  };
}

std::optional<std::string> update_target() {
  std::optional<std::string> machine = platform::machine_hardware_name();
  if (!machine) return std::nullopt;
  // A machine named "x86_64" gives "linux-x86_64".
  return "linux-" + *machine;
}

Result<std::optional<ReleaseHandle>> check_release_feed(const ReleaseFeedConfig& config, std::string_view target) {
  // Parsed before the fetch, so a running version that does not parse costs no request.
  const SemanticVersion running = MURMLET_TRY(parse_semantic_version(config.current_version));
  std::string text = MURMLET_TRY(fetch_manifest_text(config));

  auto parsed = json::parse_document(text, json::DuplicateKeys::KeepLast);
  if (!parsed) return fail("The update manifest is not JSON: " + parsed.error().reason);
  const json::Value& manifest = *parsed;
  if (!manifest.is_object()) return fail("The update manifest is not a JSON object.");

  auto version_member = manifest.find("version");
  if (version_member == manifest.end() || !version_member->is_string()) {
    return fail("The update manifest names no version.");
  }
  const std::string version_text = version_member->get<std::string>();
  const SemanticVersion offered = MURMLET_TRY(parse_semantic_version(version_text));
  const json::Value* notes = MURMLET_TRY(optional_text_member(manifest, "notes"));
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return fail("The update manifest's platforms are not an object.");
  }

  // An equal or older version ends here with an empty result. Because this stands before the
  // lookup of the target, a manifest without a release for it is a failure only when it offers
  // something newer.
  if (compare_semantic_versions(offered, running) != std::strong_ordering::greater) return std::nullopt;

  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) {
    return fail(fmt::format("The update manifest has no release for {}.", target));
  }
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
    return fail(fmt::format("The update manifest's release for {} lacks its address or signature.", target));
  }
  // The manifest goes along as the text that was received, not as the parsed value written out
  // again.
  return ReleaseHandle{
      .version = version_text,
      .notes = notes ? std::optional<std::string>(notes->get<std::string>()) : std::nullopt,
      .raw_manifest = std::move(text),
      .target = std::string(target),
      .download_url = url->get<std::string>(),
      .signature = signature->get<std::string>(),
  };
}

}  // namespace murmlet
