/*
 * Runs BlockWriter against a callback that appends to an in-memory string, so both the bytes and
 * the shape of each write can be checked. One test feeds pieces of varied sizes from varied
 * offsets and checks after each piece what has been handed on. The other makes the callback fail
 * and checks that the failure sticks.
 */
#include "launcher/sync/block_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::sync {
namespace {

constexpr std::uint64_t B = BlockWriter::kBlock;

struct Written {
  std::uint64_t at;
  std::size_t size;
};

// `from` continues the sequence across pieces. Values repeat every 251 bytes, which doesn't divide
// a block, so a block written out of place shows up.
std::string pattern(std::size_t n, std::size_t from) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 131 % 251);
  return s;
}

TEST(BlockWriter, WritesEndOnBlockBoundariesUntilTheFinish) {
  struct Case {
    std::uint64_t offset;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {0, {1}},
      {0, {10, B - 10, 100}},
      {0, {B}},
      {0, {3 * B + 5, 7, 0, B}},
      {400, {B - 400, B}},
      {400, {100000}},
      {400, {10, 20}},
      {2 * B, {B - 1, 1, 1}},
      {B - 1, {1, 2 * B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", " + std::to_string(c.pieces.size()) + " pieces");
    std::vector<Written> calls;
    std::string file;
    BlockWriter w(c.offset, [&](std::string_view bytes) {
      // Recorded before the append, while the string's size still gives this write's start.
      calls.push_back({c.offset + file.size(), bytes.size()});
      file.append(bytes);
      return true;
    });
    std::string given;
    for (std::size_t n : c.pieces) {
      std::string piece = pattern(n, given.size());
      given += piece;
      ASSERT_TRUE(w.write(piece));
      // Everything before the last boundary reached is in the file; nothing after it is.
      std::uint64_t end = c.offset + given.size();
      // Offset 400 with 30 bytes given: boundary 0, so max() yields 400 and the file must still be
      // empty.
      std::uint64_t boundary = end / B * B;
      EXPECT_EQ(c.offset + file.size(), std::max(c.offset, boundary));
    }
    // Checked before finish(), whose tail may end off a boundary.
    for (const Written& call : calls) {
      EXPECT_EQ((call.at + call.size) % B, 0u) << "a write ending at " << call.at + call.size;
      EXPECT_GT(call.size, 0u);
    }
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(file, given);
    std::size_t before = calls.size();
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(calls.size(), before) << "nothing left to write";
  }
}

TEST(BlockWriter, AfterAFailedWriteNothingMoreIsWritten) {
  // Five bytes are already held: B more reaches the boundary and forces a write, 3 more just makes
  // eight held.
  for (std::size_t second : {std::size_t{B}, std::size_t{3}}) {
    SCOPED_TRACE(second);
    bool fail = false;
    std::string file;
    BlockWriter w(0, [&](std::string_view bytes) {
      if (fail) return false;
      file.append(bytes);
      return true;
    });
    ASSERT_TRUE(w.write(pattern(B + 5, 0)));
    fail = true;
    // A block's worth fails at once; a few bytes only when they are written.
    EXPECT_EQ(w.write(pattern(second, B + 5)), second < B);
    EXPECT_FALSE(w.finish());
    // The callback would succeed again, yet the writer must still refuse.
    fail = false;
    EXPECT_FALSE(w.write(pattern(B, 0)));
    EXPECT_FALSE(w.finish());
    EXPECT_EQ(file.size(), B);
  }
}

}  // namespace
}  // namespace tavro::sync
