// One file fetched over HTTP into the file store, complete or not at all:
// the body goes to a partial file of this download alone, is flushed to
// disk and renamed into place; every failure removes the partial file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "http/client.hpp"

namespace novra::turns {

struct DownloadResult {
  enum class Kind {
    Saved,      // the file is in place
    Transport,  // no HTTP answer (`text`: the client's message)
    Status,     // an answer of 400 or more (`status`, `text`: start of its body)
    TooBig,     // more than the limit arrived
    Read,       // the body broke off (`text`: the client's message)
    Write,      // the partial file could not be written or moved (`text`: the system's)
  } kind = Kind::Saved;
  int status = 0;
  std::string text;
  bool renamed = false;  // Write failed at the rename step
};

// Sends the GET on the shared client and stores the body at `dest`
// (replacing a file there) when at most `limit` bytes arrive.
DownloadResult download_to_file(const http::Request& request, const std::filesystem::path& dest,
                                std::uint64_t limit);

}  // namespace novra::turns
