// The lost-deployment watch of a real client pool, against a loopback port
// that takes connections and closes them at once: no server, so every
// selection fails, and each connection the driver's monitor opens is one
// check of the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "connection/client.h"

namespace {

// Counts the connections made to it; each is closed at once.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 16);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    std::thread([this] {
      while (true) {
        int connection = accept(fd_, nullptr, nullptr);
        if (connection < 0) return;
        accepted_++;
        close(connection);
      }
    }).detach();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
};

// One operation that finds no server, as the program's own operations do.
void MissOnce(Client* client) {
  (void)client->CheckReachable(Access::kWrite);
  bson_error_t error;
  mongoc_server_description_t* server =
      mongoc_client_select_server(client->raw(), true, nullptr, &error);
  ASSERT_EQ(server, nullptr);
  client->FailureText(error);
}

// Runs in a child process that ends with _exit: the driver's threads are
// still running, and must not meet the library's teardown at exit.
void WatchKeepsTheMonitorChecking(const char* options) {
  // _exit skips the driver's cleanup, which would drop the name of its
  // counters' segment: a later process of the same number would meet it.
  ReleaseDriverCounterName();
  mongoc_init();
  ClosingListener listener;
  const std::string uri =
      "mongodb://127.0.0.1:" + std::to_string(listener.port()) +
      "/?directConnection=true&serverSelectionTimeoutMS="
      "100&connectTimeoutMS=1000&heartbeatFrequencyMS="
      "60000" +
      options;
  Status status = Status::Ok();
  Client* client = Client::Connect(uri, &status);
  if (client == nullptr) _exit(2);
  MissOnce(client);
  MissOnce(client);
  if (!client->DeploymentLost(Access::kWrite)) _exit(3);
  // Counted lost: only the watch selects from now on, and its waiting
  // selections make the monitor check every half second instead of once a
  // minute. A watch stuck waiting for a pooled client makes none.
  const int before = listener.accepted();
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (listener.accepted() < before + 3 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  _exit(listener.accepted() >= before + 3 ? 0 : 4);
}

TEST(LostDeploymentWatch, NeverWaitsForThePoolsLastClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* options : {"", "&maxPoolSize=1"}) {
    EXPECT_EXIT(WatchKeepsTheMonitorChecking(options),
                ::testing::ExitedWithCode(0), "")
        << "options: " << options;
  }
}

}  // namespace
