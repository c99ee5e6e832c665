// What the sync needs of the community service: a mod's manifest and ranged
// downloads of its files as replies the caller reads in pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "launcher/sync/manifest.h"

namespace tavro::sync {

// One piece of a reply body: `size` bytes, or the end of the body. Neither
// means nothing arrived within the wait.
struct Piece {
  std::size_t size = 0;
  bool end = false;
};

// A download request on its way. Every wait is bounded so the caller can
// look at its pause and cancel flags in between; dropping the reply closes
// its connection at once.
class FileReply {
 public:
  virtual ~FileReply() = default;
  // True once the status line and headers are in; false when they did not
  // come within `wait`; an error when the request failed.
  virtual Result<bool> wait_headers(std::chrono::milliseconds wait) = 0;
  virtual int status() const = 0;
  // Passes a 2xx status, else the service's failure for it under `label`
  // (Unauthorized for 401); reads the body of a refusal for its detail.
  virtual Status check(std::string_view label) = 0;
  virtual Result<Piece> read(std::span<char> into, std::chrono::milliseconds wait) = 0;
};

class ModService {
 public:
  virtual ~ModService() = default;
  virtual Result<Manifest> get_manifest(std::int64_t mod_id) = 0;
  // Starts GET of a mod file from `offset` on (a Range request above 0).
  virtual Result<std::unique_ptr<FileReply>> download_mod_file(std::int64_t mod_id, const std::string& path,
                                                               std::uint64_t offset) = 0;
};

}  // namespace tavro::sync
