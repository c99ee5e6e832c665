// A small HTTP server on 127.0.0.1 for the service client's tests: handlers
// are registered on the cpp-httplib server, every request is recorded, and a
// handler can hold its connection until the test releases it.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::service::test {

struct SeenRequest {
  std::string method;
  std::string target;  // as sent, percent escapes kept
  std::string path;
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

class TestServer {
 public:
  TestServer();
  ~TestServer();

  // Registers a handler (method "GET", "POST", "PUT" or "DELETE"; pattern a
  // regular expression of the path) whose requests are recorded.
  void on(const std::string& method, const std::string& pattern, httplib::Server::Handler handler);
  httplib::Server& http() { return server_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<SeenRequest> seen() const;

  // Blocks the calling handler until release() or the server stops.
  void hold();
  void release();

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<SeenRequest> seen_;
};

}  // namespace tavro::service::test
