// The first lines of a real loopback listener's connections, read side by
// side, with every read of a connection counted.
#include "radio_plugin/src/first_lines.h"

#include <gtest/gtest.h>

#include <map>

#include "radio_plugin/test/support.h"

namespace tavro::radio {
namespace {

using std::chrono::milliseconds;

// A connection of the real listener whose reads without waiting are counted.
class CountedConnection final : public Connection {
 public:
  CountedConnection(std::unique_ptr<Connection> inner, std::shared_ptr<int> reads)
      : inner_(std::move(inner)), reads_(std::move(reads)) {}
  Result<std::size_t> read_some(char* buf, std::size_t size) override { return inner_->read_some(buf, size); }
  tavro::Status write_all(std::string_view bytes) override { return inner_->write_all(bytes); }
  void set_idle_timeout(std::optional<milliseconds> timeout) override { inner_->set_idle_timeout(timeout); }
  Result<std::optional<std::size_t>> read_arrived(char* buf, std::size_t size) override {
    ++*reads_;
    return inner_->read_arrived(buf, size);
  }
  Connection* inner() const { return inner_.get(); }

 private:
  std::unique_ptr<Connection> inner_;
  std::shared_ptr<int> reads_;
};

// The real loopback listener, handing out its connections counted, in the
// order it takes them.
class CountingListener final : public TcpListener {
 public:
  explicit CountingListener(std::unique_ptr<TcpListener> inner) : inner_(std::move(inner)) {}
  std::uint16_t port() const override { return inner_->port(); }
  Result<std::optional<Accepted>> accept(std::optional<milliseconds> wait) override {
    TAVRO_TRY(auto a, inner_->accept(wait));
    if (a) {
      reads.push_back(std::make_shared<int>(0));
      a->connection = std::make_unique<CountedConnection>(std::move(a->connection), reads.back());
    }
    return a;
  }
  std::vector<bool> wait_for_activity(std::span<Connection* const> connections,
                                      std::optional<milliseconds> wait) override {
    std::vector<Connection*> inner;
    for (Connection* c : connections) inner.push_back(static_cast<CountedConnection*>(c)->inner());
    return inner_->wait_for_activity(inner, wait);
  }
  bool stopping() const override { return inner_->stopping(); }

  std::vector<std::shared_ptr<int>> reads;  // of each connection taken

 private:
  std::unique_ptr<TcpListener> inner_;
};

struct Lines {
  Lines() {
    auto l = TcpListener::bind_loopback(0, &stop);
    if (!l) throw std::runtime_error(l.error().to_string());
    listener.emplace(std::move(*l));
    FirstLineRules rules;
    rules.room = 60;
    rules.line_time = std::chrono::hours(1);  // no line is late here
    lines.emplace(*listener, rules);
  }
  std::unique_ptr<Connection> connect() {
    auto c = connect_loopback(listener->port(), std::chrono::seconds(5));
    if (!c) throw std::runtime_error(c.error().to_string());
    return std::move(*c);
  }
  // The next line that came, or "(none)".
  std::string next() {
    auto got = lines->next(test::kGuard);
    if (!got) return "(failed: " + got.error().to_string() + ")";
    if (!*got) return "(none)";
    return (*got)->line;
  }

  StopSignal stop;
  std::optional<CountingListener> listener;
  std::optional<FirstLines> lines;
};

// Peers that connect and stay silent cost no reads while others come and go:
// a connection is read when the wait says it may have bytes or have ended,
// not at every round. Under a flood of such peers reading each one at every
// round cost the DLL under wine most of its time (each read is several round
// trips to the wine server), so it took few of the connections it was sent.
// Once a silent peer speaks, or hangs up, it is read at once.
TEST(FirstLines, ASilentPeerIsReadWhenItSpeaksOrHangsUp) {
  Lines l;
  std::vector<std::unique_ptr<Connection>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(l.connect());
  for (int i = 0; i < 20; ++i) {
    auto c = l.connect();
    ASSERT_TRUE(c->write_all("LINE " + std::to_string(i) + "\n"));
    ASSERT_EQ(l.next(), "LINE " + std::to_string(i) + "\n");
  }
  ASSERT_GE(l.listener->reads.size(), 40u);
  for (std::size_t i = 0; i < silent.size(); ++i)
    EXPECT_LE(*l.listener->reads[i], 2) << "silent peer " << i << " was read at every round";

  ASSERT_TRUE(silent[7]->write_all("SPOKE\n"));
  EXPECT_EQ(l.next(), "SPOKE\n");
  silent[3].reset();
  EXPECT_EQ(l.next(), "") << "the end of a peer that hung up";
}

}  // namespace
}  // namespace tavro::radio
