// What the sync needs of the community service: a mod's manifest and ranged
// downloads of its files as replies the caller reads in pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "launcher/sync/manifest.h"

namespace tavro::sync {

// Asked often while a request or a read waits for the network; true ends the
// wait at once with a failure marked cancelled. The caller tells a pause
// from a cancel by its own flags.
using StopCheck = std::function<bool()>;
// Takes one piece of a body; false when it wants no more.
using BodySink = std::function<bool(std::string_view piece)>;

// A download whose status line and headers have arrived. Dropping it closes
// its connection at once.
class FileReply {
 public:
  virtual ~FileReply() = default;
  virtual int status() const = 0;
  // Passes a 2xx status, else the service's failure for it under `label`
  // (Unauthorized for 401); reads the body of a refusal for its detail.
  virtual Status check(std::string_view label) = 0;
  // Hands the body to `take` piece by piece as it arrives (each piece a view
  // valid during the call only) until the body ends or `take` returns false,
  // which leaves the rest unread. A transport failure (connection lost, a
  // body cut short, nothing received for the stall limit) is an error, and
  // so is `stop` turning true while it waits.
  virtual Status receive(const BodySink& take, const StopCheck& stop) = 0;
};

class ModService {
 public:
  virtual ~ModService() = default;
  virtual Result<Manifest> get_manifest(std::int64_t mod_id) = 0;
  // GET of a mod file from `offset` on (a Range request above 0), waiting
  // for the reply's headers; any status is a reply.
  virtual Result<std::unique_ptr<FileReply>> download_mod_file(std::int64_t mod_id, const std::string& path,
                                                               std::uint64_t offset, const StopCheck& stop) = 0;
};

}  // namespace tavro::sync
