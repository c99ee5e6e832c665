/*
 * Runs the HTTP client against real local servers, so connections, pauses, time-outs and redirects
 * happen over actual sockets. A test registers handlers on a TestServer, sends through a client,
 * then checks the open reply and often what the server recorded in seen(). A successful send only
 * means that the headers arrived, so failures of the body are looked for in the later read.
 * Connection reuse is recognised by the client port, which a handler echoes in a header. Where a
 * transfer has to stall, the handler blocks in hold().
 */
#include "launcher/service/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "launcher/service/test_server.h"

namespace tavro::service {
namespace {

using namespace std::chrono_literals;
using test::TestServer;

// Each call makes a new client with its own connection pool, so tests about reuse or carried-over
// state keep one in `http`. Tests that write client()->send(...) let go of their pointer at the
// end of that statement and go on reading the reply afterwards.
std::shared_ptr<HttpClient> client() {
  auto c = HttpClient::create();
  EXPECT_TRUE(c.ok());
  return *c;
}

// The limit has to be named because ReplyLimit has no default. The other fields keep theirs: GET,
// no token, no body, no time-out. Tests change the returned copy where they need more.
HttpRequest get(const std::string& url) { return HttpRequest{.url = url, .reply_limit = ReplyLimit::streamed()}; }

// For replies expected to succeed. The streamed error texts are evaluated only when an expectation
// fails, so error() isn't called on a good result. After a failure it returns "" and lets the
// caller's comparison fail too.
std::string body_of(Result<OpenReply> reply) {
  EXPECT_TRUE(reply.ok()) << reply.error().to_string();
  if (!reply) return "";
  auto text = reply->read_all();
  EXPECT_TRUE(text.ok()) << text.error().to_string();
  return text.value_or("");
}

// Sends the first `sent` bytes of a body announced as `announced` bytes
// long, then holds the connection until the server is released.
void stalled_body(TestServer& server, std::size_t announced, std::size_t sent) {
  // The handler keeps a reference to the server but copies both sizes, since it runs after this
  // function has returned.
  server.on("GET", "/stall", [&server, announced, sent](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(announced, "application/octet-stream",
                             [&server, sent](std::size_t, std::size_t, httplib::DataSink& sink) {
                               // With `sent` 0 this writes nothing, so the client gets the headers
                               // and then silence.
                               std::string part(sent, 'x');
                               sink.write(part.data(), part.size());
                               server.hold();
                               // False ends the response short of its announced length once the
                               // hold is over.
                               return false;
                             });
  });
}

TEST(HttpClient, RepliesWithStatusHeadersAndBodyOverOnePooledConnection) {
  TestServer server;
  server.on("GET", "/a", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 418;
    // The port is the client's end of the TCP connection: two replies with the same number came
    // over the same connection.
    res.set_header("X-Port", std::to_string(req.remote_port));
    res.set_content("short and stout", "text/plain");
  });
  auto http = client();
  auto first = http->send(get(server.base_url() + "/a"));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->status(), 418);
  EXPECT_EQ(first->header("content-type"), "text/plain");
  EXPECT_EQ(first->header("Content-Type"), "text/plain");
  EXPECT_EQ(first->header("x-missing"), std::nullopt);
  std::string port = first->header("x-port").value_or("");
  // The body has to be read to its end first: a reply dropped earlier abandons its transfer, and
  // there would be no idle connection to reuse.
  EXPECT_EQ(*first->read_all(), "short and stout");
  // Assigning an error destroys the open reply, which gives up its connection before the second
  // request starts.
  first = Error("dropped");

  // A second request on another thread reuses the idle connection.
  std::optional<std::string> second_port;
  // Joining at once makes the write to second_port visible here. A missing header can't pass the
  // comparison below: `port` would then be "" but second_port nullopt.
  std::thread([&] { second_port = http->send(get(server.base_url() + "/a"))->header("x-port"); }).join();
  EXPECT_EQ(second_port, port);
  EXPECT_EQ(server.seen().at(0).header("User-Agent"), "tavro-launcher/1.0.0");
}

// A thread that sends again takes up the connection it used last, while it
// is idle, even when another thread's was given back after it.
TEST(HttpClient, AThreadKeepsItsOwnConnection) {
  TestServer server;
  server.on("GET", "/p", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Port", std::to_string(req.remote_port));
    res.set_content("p", "text/plain");
  });
  auto http = client();
  auto port_of = [](Result<OpenReply>& reply) { return reply.ok() ? reply->header("x-port").value_or("") : ""; };
  // Held in optionals so that each reply can be destroyed at a chosen moment and on a chosen
  // thread.
  std::optional<Result<OpenReply>> mine, theirs;
  mine.emplace(http->send(get(server.base_url() + "/p")));
  const std::string my_port = port_of(*mine);
  std::string their_port;
  std::thread([&] {
    theirs.emplace(http->send(get(server.base_url() + "/p")));
    their_port = port_of(*theirs);
  }).join();
  // Without two distinct, known ports the last comparison would prove nothing, so the test stops
  // here if they are missing or equal.
  ASSERT_FALSE(my_port.empty());
  ASSERT_NE(their_port, my_port) << "two requests at once, two connections";
  // Mine goes back first, theirs last.
  EXPECT_EQ(*(*mine)->read_all(), "p");
  mine.reset();
  EXPECT_EQ(*(*theirs)->read_all(), "p");
  // Theirs is now the connection returned most recently. A pool that simply handed out the latest
  // one would give it to the next request, and the port check would fail.
  std::thread([&] { theirs.reset(); }).join();

  auto again = http->send(get(server.base_url() + "/p"));
  EXPECT_EQ(port_of(again), my_port);
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  TestServer server;
  server.on("GET", R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("reply " + req.matches[1].str(), "text/plain");
  });
  auto http = client();
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The numbers never collide: thread 0 asks for 0 to 24, thread 1 for 100 to 124, thread 7
        // for 700 to 724. A reply delivered to the wrong request therefore has the wrong text and
        // isn't counted.
        std::string n = std::to_string(t * 100 + i);
        auto reply = http->send(get(server.base_url() + "/n/" + n));
        if (reply && reply->read_all().value_or("") == "reply " + n) ++right;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 25 requests.
  EXPECT_EQ(right.load(), 200);
}

TEST(HttpClient, ParallelLargeBodiesReadInPiecesStayApart) {
  // Bodies big enough to pause their transfers while the readers lag, on
  // connections that go back to the pool and are taken up again.
  TestServer server;
  auto body_for = [](int n) {
    std::string b(3 * 1024 * 1024 + n, '\0');
    // Both the length and the bytes depend on n: body 0 starts with 0, body 1 with 7, body 52 with
    // 364 % 251 = 113. The pattern repeats every 251 bytes, which doesn't divide the 7000-byte
    // read buffer, so a lost or doubled buffer shifts everything after it.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 31 + n * 7) % 251);
    return b;
  };
  server.on("GET", R"(/big/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(body_for(std::stoi(req.matches[1].str())), "application/octet-stream");
  });
  auto http = client();
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        int n = t * 10 + round;
        auto reply = http->send(get(server.base_url() + "/big/" + std::to_string(n)));
        if (!reply) continue;
        std::string got;
        char buf[7000];
        for (;;) {
          auto r = reply->read(buf, sizeof buf);
          // A failed read and the end of the body leave the loop alike; the comparison below tells
          // them apart, because a body cut short doesn't match.
          if (!r || *r == 0) break;
          got.append(buf, *r);
        }
        if (got == body_for(n)) ++right;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 6 threads times 3 rounds.
  EXPECT_EQ(right.load(), 18);
}

TEST(HttpClient, ReadsALargeBodyInPiecesExactly) {
  TestServer server;
  // The odd 17 bytes make the size 3145745, no multiple of the 1000-byte buffer, so the body can't
  // end in a full read.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  server.on("GET", "/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  auto reply = client()->send(get(server.base_url() + "/big"));
  ASSERT_TRUE(reply.ok());
  // Reading slowly in small pieces lets the transfer pause and resume.
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = reply->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().to_string();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two 3 MiB strings; the size check
  // above gives the useful number.
  EXPECT_TRUE(got == big);
}

// A body handed on in pieces as it arrives: whole and in order, from where
// read() stopped, no piece larger than the receive buffer (256 KiB: what a
// download holds unwritten is bounded by it); a reader that wants no more
// gets no more; a body cut short and a body over its limit fail.
TEST(HttpClient, ABodyReadInPiecesArrivesWholeOrFails) {
  // The body outlives the server: a handler may still be sending it when
  // the test ends (the last read stops at its limit).
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  TestServer server;
  server.on("GET", "/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  server.on("GET", "/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("only forty bytes of a hundred-byte body.", 40);
      return false;
    });
  });
  auto http = client();
  // With 0 the read loop is skipped and read_pieces() starts at the beginning of the body. With
  // 1000, reads of up to 100 bytes come first, so the pieces have to begin somewhere inside data
  // that may already be buffered.
  for (const std::size_t first : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE(first);
    auto reply = http->send(get(server.base_url() + "/big"));
    ASSERT_TRUE(reply.ok());
    std::string got;
    char buf[100];
    while (got.size() < first) {
      auto n = reply->read(buf, sizeof buf);
      ASSERT_TRUE(n.ok() && *n > 0);
      got.append(buf, *n);
    }
    std::size_t largest = 0;
    Status read = reply->read_pieces([&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      largest = std::max(largest, piece.size());
      got.append(piece);
      return true;
    });
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    EXPECT_LE(largest, std::size_t{256 * 1024});
  }

  auto reply = http->send(get(server.base_url() + "/big"));
  ASSERT_TRUE(reply.ok());
  int pieces = 0;
  // The first call raises `pieces` to 1, and 1 == 0 is false, so the reader stops after one piece.
  // Stopping early counts as success, not as a failure.
  EXPECT_TRUE(reply->read_pieces([&](std::string_view) { return ++pieces == 0; }).ok());
  EXPECT_EQ(pieces, 1);

  auto cut = http->send(get(server.base_url() + "/cut"));
  ASSERT_TRUE(cut.ok());
  EXPECT_FALSE(cut->read_pieces([](std::string_view) { return true; }).ok());

  HttpRequest limited = get(server.base_url() + "/big");
  // 1 MiB against a body of about 3 MiB whose length is announced. send() still succeeds; the
  // refusal comes from the read.
  limited.reply_limit = ReplyLimit::at_most(1 << 20);
  auto over = http->send(limited);
  ASSERT_TRUE(over.ok());
  Status read = over->read_pieces([](std::string_view) { return true; });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(), reply_too_large(1 << 20).to_string());

  // Announced within its limit, a body comes whole in pieces.
  limited.reply_limit = ReplyLimit::at_most(4 << 20);
  auto within = http->send(limited);
  ASSERT_TRUE(within.ok());
  std::string got;
  ASSERT_TRUE(within->read_pieces([&](std::string_view piece) {
    got.append(piece);
    return true;
  }).ok());
  EXPECT_TRUE(got == big);

  // Without an announced length, the limit holds as the body comes.
  server.on("GET", "/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      // The provider is called again with a growing offset. The 3145745 bytes go out as 48 chunks
      // of 64 KiB and a last one of 17 bytes; the next call finds the offset at the end and
      // finishes the body.
      if (offset >= big.size()) {
        sink.done();
        return true;
      }
      sink.write(big.data() + offset, std::min<std::size_t>(64 * 1024, big.size() - offset));
      return true;
    });
  });
  HttpRequest unannounced = get(server.base_url() + "/chunked");
  unannounced.reply_limit = ReplyLimit::at_most(1 << 20);
  auto chunked = http->send(unannounced);
  ASSERT_TRUE(chunked.ok());
  std::size_t taken = 0;
  read = chunked->read_pieces([&](std::string_view piece) {
    taken += piece.size();
    return true;
  });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(), reply_too_large(1 << 20).to_string());
  // Pieces may be handed out before the limit is hit, so the reader can hold part of a body when
  // the error comes, but never more than the limit.
  EXPECT_LE(taken, std::size_t{1 << 20});
}

TEST(HttpClient, SendsMethodBodyTokenAndHeaders) {
  TestServer server;
  server.on("PUT", "/p", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.on("POST", "/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  server.on("GET", "/after", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // One client for all three requests, so that a method, body, token or header left over from an
  // earlier one would show up in a later one.
  auto http = client();
  HttpRequest put = get(server.base_url() + "/p");
  put.method = "PUT";
  put.body = R"({"a":1})";
  put.headers = {"Content-Type: application/json"};
  put.bearer = "tok-1";
  ASSERT_TRUE(http->send(put).ok());
  HttpRequest post = get(server.base_url() + "/empty");
  post.method = "POST";
  ASSERT_TRUE(http->send(post).ok());
  // The requests before it leave nothing behind for a plain GET.
  EXPECT_EQ(body_of(http->send(get(server.base_url() + "/after"))), "ok");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[1].method, "POST");
  // A POST without a body still has to state a length of zero.
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_FALSE(seen[1].has("Authorization"));
  // libcurl adds a form content type to a POST by itself unless told otherwise.
  EXPECT_FALSE(seen[1].has("Content-Type")) << "no form content type of the HTTP library's own";
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_FALSE(seen[2].has("Content-Length"));
  EXPECT_FALSE(seen[2].has("Authorization"));
  EXPECT_FALSE(seen[2].has("Content-Type"));
}

TEST(HttpClient, ARequestWithoutReplyFails) {
  // A port that was just free: nobody listens there.
  int port;
  { TestServer gone; port = gone.port(); }
  auto reply = client()->send(get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(reply.ok());
  const std::string text = reply.error().to_string();
  // libcurl's name of the failure, then its detail, each said once.
  EXPECT_EQ(text.rfind("Couldn't connect to server: ", 0), 0u) << text;
  // The search starts at position 1, past the name found at 0, so a hit would mean the name is
  // repeated.
  EXPECT_EQ(text.find("Couldn't connect to server", 1), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
}

TEST(HttpClient, ATruncatedBodyFailsTheRead) {
  TestServer server;
  server.on("GET", "/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("only forty bytes of a hundred-byte body.", 40);
      return false;  // closes the connection early
    });
  });
  auto reply = client()->send(get(server.base_url() + "/cut"));
  ASSERT_TRUE(reply.ok());
  auto body = reply->read_all();
  // The 40 bytes that did arrive must not be returned as if they were the whole body.
  EXPECT_FALSE(body.ok());
}

TEST(HttpClient, TheTimeOutCoversReadingTheBody) {
  TestServer server;
  stalled_body(server, 1000, 10);
  HttpRequest r = get(server.base_url() + "/stall");
  // The clock starts with the send and isn't restarted by the headers. They and 10 of the 1000
  // bytes come at once, so the time runs out inside read_all().
  r.timeout = 300ms;
  auto reply = client()->send(r);
  ASSERT_TRUE(reply.ok()) << "the headers arrived before the stall";
  auto body = reply->read_all();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().to_string(), "operation timed out");
}

TEST(HttpClient, AQuietTransferFailsAfterItsStallLimit) {
  TestServer server;
  stalled_body(server, 1000, 0);
  HttpRequest r = get(server.base_url() + "/stall");
  // No overall time-out is set, so only the stall limit can end this read. Both report the same
  // text.
  r.stall_limit = 1s;
  auto reply = client()->send(r);
  ASSERT_TRUE(reply.ok());
  auto body = reply->read_all();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().to_string(), "operation timed out");
}

TEST(HttpClient, AStopCheckEndsAStalledReadAndTheReplyCanBeDropped) {
  TestServer server;
  stalled_body(server, 1000, 10);
  auto reply = client()->send(get(server.base_url() + "/stall"));
  ASSERT_TRUE(reply.ok());
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  char buf[4096];
  std::size_t total = 0;
  // The loop below ends only on a failure, and `n` then still holds that error for the checks. The
  // first bytes are counted before the stop, so the total must be exactly 10.
  Result<std::size_t> n = std::size_t{0};
  while ((n = reply->read(buf, sizeof buf, [&] { return stop.load(); })).ok()) total += *n;
  stopper.join();
  EXPECT_EQ(total, 10u);
  EXPECT_TRUE(n.error().is(Marker::cancelled));
  // Dropping the reply while the server still holds the body ends the
  // transfer without waiting for it.
  reply = Error("dropped");
}

TEST(HttpClient, AStopCheckEndsTheWaitForAReply) {
  TestServer server;
  server.on("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Held before the handler returns, so not even the status line is sent and the wait being
    // stopped is the one inside send().
    server.hold();
    res.set_content("late", "text/plain");
  });
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  auto reply = client()->send(get(server.base_url() + "/slow"), [&] { return stop.load(); });
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable would terminate the process.
  stopper.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().is(Marker::cancelled));
}

TEST(HttpClient, TheTokenFollowsRedirectsOnlyWithinTheSameOrigin) {
  // Declared before `server`, whose /away handler refers to it, so it is destroyed after it.
  TestServer other;
  other.on("GET", "/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("elsewhere", "text/plain");
  });
  TestServer server;
  // A relative target stays on this server; /away below names the other server's full address and
  // so leaves the origin.
  server.on("GET", "/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/there"); });
  server.on("GET", "/there", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("same origin", "text/plain");
  });
  server.on("GET", "/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.base_url() + "/landing");
  });
  auto http = client();
  HttpRequest here = get(server.base_url() + "/here");
  here.bearer = "secret";
  EXPECT_EQ(body_of(http->send(here)), "same origin");
  HttpRequest away = get(server.base_url() + "/away");
  away.bearer = "secret";
  EXPECT_EQ(body_of(http->send(away)), "elsewhere");

  auto seen = server.seen();
  // /here, the /there it led to, and /away. The landing request is recorded by the other server.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].path, "/there");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer secret");
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_FALSE(other.seen()[0].has("Authorization")) << "the token must not reach another host";
}

}  // namespace
}  // namespace tavro::service
