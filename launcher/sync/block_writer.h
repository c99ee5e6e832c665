// A file's bytes handed on in whole blocks that start and end on the file's
// own block boundaries. The page cache keeps a file in pieces as large as the
// writes that made them allow: a write that starts or ends between two
// boundaries leaves that stretch in small pieces, each allocated, tracked and
// written back on its own at the flush. A download body arrives in whatever
// sizes the socket had, so what is short of the next boundary waits here for
// the bytes after it, or for finish(). The held bytes live in one block per
// thread, so a thread has one writer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tavro::sync {

class BlockWriter {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;
  // Writes all of its bytes at the file's current end; false on failure.
  using Write = std::function<bool(std::string_view bytes)>;

  // `offset`: where in the file the first byte goes.
  BlockWriter(std::uint64_t offset, Write write);
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // After a failed write the writer writes nothing more: what reached the
  // file is unknown, and the caller starts again from what the file holds.
  bool write(std::string_view bytes);
  // Writes what is held; the bytes given so far are then all in the file.
  bool finish();

 private:
  Write write_;
  std::uint64_t at_;      // where the first held byte goes
  std::size_t held_ = 0;  // bytes held, all short of the boundary after `at_`
  bool failed_ = false;
  char* hold_;
};

}  // namespace tavro::sync
