#pragma once
// The record of a set of pins: download hosts, repositories with their revisions, and files with
// their sizes and digests. The pins in force and their lookups are models/model_pins.h; the
// record stands on its own so that the test builds' reader of fixture pins, which the pins in
// force are made from, needs nothing of them.

#include <cstdint>
#include <map>
#include <string>

namespace murmlet {

struct FilePin {
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 hexadecimal digits; empty when not pinned
};

struct RepositoryPin {
  std::string repository;  // "owner/name" on its host; empty when the owner is not known
  std::string revision;    // the pinned commit (40 hexadecimal digits) or release tag
};

// Host names (lower case) of the download sources; their matching rules belong to downloads.
struct DownloadHosts {
  std::string hub;                       // the model hub's primary host, also the host of hub URLs
  std::string hub_domain;                // hosts ending in "." + this belong to the hub
  std::string hub_short_domain;          // and so do hosts ending in "." + this (storage bridges)
  std::string code_host;                 // the code host, whose release downloads we use
  std::string code_user_content_domain;  // hosts ending in "." + this serve the code host's files
  std::string code_raw_content_host;     // the code host's raw-content host
  std::string moonshine_download;        // the Moonshine download server
};

struct ModelPins {
  DownloadHosts hosts;
  std::map<std::string, RepositoryPin, std::less<>> repositories;
  std::map<std::string, FilePin, std::less<>> files;
  // The file identities of the Windows package as one JSON document ("groups" of files with
  // name, bytes and sha256); empty when the build carries none.
  std::string windows_package_identities;
};

}  // namespace murmlet
