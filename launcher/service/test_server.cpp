/*
 * Runs the HTTP server on its own thread and wraps each handler given to on() so that its request
 * is recorded first. One mutex guards both the record and the release flag.
 */
#include "launcher/service/test_server.h"

namespace tavro::service::test {

TestServer::TestServer() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

TestServer::~TestServer() {
  // Frees handlers waiting in hold() first; a blocked one would keep the server thread from
  // finishing and join() from returning.
  release();
  server_.stop();
  thread_.join();
}

void TestServer::on(const std::string& method, const std::string& pattern, httplib::Server::Handler handler) {
  auto recorded = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    {
      // The lock ends before the handler runs, because the handler may call hold(), which takes
      // the same mutex.
      std::lock_guard g(lock_);
      seen_.push_back({req.method, req.target, req.path, req.body, req.headers});
    }
    handler(req, res);
  };
  if (method == "GET") server_.Get(pattern, recorded);
  else if (method == "POST") server_.Post(pattern, recorded);
  else if (method == "PUT") server_.Put(pattern, recorded);
  else server_.Delete(pattern, recorded);
}

std::vector<SeenRequest> TestServer::seen() const {
  std::lock_guard g(lock_);
  return seen_;
}

void TestServer::hold() {
  std::unique_lock g(lock_);
  // The flag is never reset, so after the first release() every hold() returns at once.
  released_cv_.wait(g, [this] { return released_; });
}

void TestServer::release() {
  {
    std::lock_guard g(lock_);
    released_ = true;
  }
  released_cv_.notify_all();
}

}  // namespace tavro::service::test
