#include "launcher/sync/block_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace tavro::sync {

namespace {

// One block per thread, kept from file to file: a download worker writes
// file after file, and memory touched for the first time is dear.
char* thread_block() {
  thread_local std::unique_ptr<char[]> block(new char[BlockWriter::kBlock]);
  return block.get();
}

}  // namespace

BlockWriter::BlockWriter(std::uint64_t offset, Write write)
    : write_(std::move(write)), at_(offset), hold_(thread_block()) {}

bool BlockWriter::write(std::string_view bytes) {
  if (failed_) return false;
  while (!bytes.empty()) {
    const std::size_t to_boundary = kBlock - static_cast<std::size_t>(at_ % kBlock);
    if (held_ > 0 || to_boundary < kBlock) {
      // Fill up to the boundary; the filled stretch goes as one write.
      std::size_t n = std::min(to_boundary - held_, bytes.size());
      std::memcpy(hold_ + held_, bytes.data(), n);
      held_ += n;
      bytes.remove_prefix(n);
      if (held_ < to_boundary) return true;
      if (!finish()) return false;
      continue;
    }
    // At a boundary with nothing held: whole blocks go straight from `bytes`.
    std::size_t whole = bytes.size() - bytes.size() % kBlock;
    if (whole > 0) {
      if (!write_(bytes.substr(0, whole))) {
        failed_ = true;
        return false;
      }
      at_ += whole;
      bytes.remove_prefix(whole);
    }
    if (!bytes.empty()) std::memcpy(hold_, bytes.data(), bytes.size());
    held_ = bytes.size();
    return true;
  }
  return true;
}

bool BlockWriter::finish() {
  if (failed_) return false;
  if (held_ == 0) return true;
  if (!write_(std::string_view(hold_, held_))) {
    failed_ = true;
    return false;
  }
  at_ += held_;
  held_ = 0;
  return true;
}

}  // namespace tavro::sync
