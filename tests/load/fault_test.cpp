// Clients that misbehave: vanish in the middle of a response, reset the connection, pipeline
// many requests, send garbage or an oversized header. The service must answer the well-behaved
// ones and, once they are gone, hold exactly the descriptors it held before.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <thread>

#include "harness.h"

namespace voltkeeper::load {
namespace {

using namespace std::chrono_literals;

// The lowest process_open_fds of a few scrapes: a poll in flight briefly adds its pipes.
int reportedOpenFds(int port) {
  int lowest = -1;
  for (int i = 0; i < 3; ++i) {
    auto families = scrape(port);
    if (!families) continue;
    auto value = sampleValue(*families, "process_open_fds");
    if (value && (lowest < 0 || *value < lowest)) lowest = static_cast<int>(*value);
  }
  return lowest;
}

struct Pipelined {
  std::string request;
  int status;
  bool head = false;
};

TEST(Faults, ServiceSurvivesBadClientsAndKeepsNoDescriptor) {
  TempDir state;
  auto service = Service::start(fakeUpsc("ups-ok"), state.path());
  ASSERT_TRUE(service) << service.error();
  int port = (*service)->port();
  // Wait for the first poll, so that its child's pipes are gone.
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    auto families = scrape(port);
    if (families && sampleValue(*families, "battery_charge") == 100.0) break;
    std::this_thread::sleep_for(50ms);
  }
  int baseline = reportedOpenFds(port);
  ASSERT_GT(baseline, 0);
  int faults = 0;

  // Vanishing mid-response: many responses pipelined, a few bytes read, then gone; the server
  // is still writing when the connection goes.
  for (int i = 0; i < 50; ++i, ++faults) {
    auto c = Connection::openSmallBuffer(port, 4096);
    ASSERT_TRUE(c) << c.error();
    std::string burst;
    for (int k = 0; k < 64; ++k) burst += request("/metrics");
    ASSERT_TRUE(c->send(burst));
    EXPECT_FALSE(c->readSome(1000).empty());
    if (i % 2 == 0) {
      c->close();
    } else {
      c->reset();
    }
  }
  // Resets at every stage of a request.
  for (int i = 0; i < 150; ++i, ++faults) {
    auto c = Connection::open(port);
    ASSERT_TRUE(c) << c.error();
    if (i % 3 == 1) {
      ASSERT_TRUE(c->send("GET /metrics HTTP/1.1\r\nHo"));
    } else if (i % 3 == 2) {
      ASSERT_TRUE(c->send(request("/metrics")));
    }
    c->reset();
  }
  // Connections that close without a byte, or half-close after a full request.
  for (int i = 0; i < 50; ++i, ++faults) {
    auto c = Connection::open(port);
    ASSERT_TRUE(c) << c.error();
    if (i % 2 == 1) {
      ASSERT_TRUE(c->send(request("/metrics")));
      ::shutdown(c->fd(), SHUT_WR);
      auto response = c->read();
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response->status, 200);
    }
    c->close();
  }
  // Malformed requests and an oversized header block: an answer, then the server closes.
  {
    auto c = Connection::open(port);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->send("GARBAGE\r\n\r\n"));
    auto response = c->read();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 400);
    EXPECT_TRUE(c->closedByPeer());
    ++faults;
  }
  {
    auto c = Connection::open(port);
    ASSERT_TRUE(c) << c.error();
    std::string huge = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ";
    huge.append(1100 * 1024, 'a');
    huge += "\r\n\r\n";
    c->send(huge);  // the server may close before it has taken everything
    auto response = c->read();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 431);
    EXPECT_TRUE(c->closedByPeer());
    ++faults;
  }

  // Pipelining: every request answered, in order, on one connection.
  const std::vector<Pipelined> script = {
      {request("/metrics"), 200},
      {request("/metrics", "", "HEAD"), 200, true},
      {request("/debug/vars"), 200},
      {request("/nope"), 404},
      {request("//metrics"), 301},
      {request("/metrics", "Content-Length: 5\r\n", "POST") + "hello", 200},
      {request("/metrics", "Accept-Encoding: gzip\r\n"), 200},
      {"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
  };
  int pipelined = 0;
  for (int i = 0; i < 20; ++i) {
    auto c = Connection::open(port);
    ASSERT_TRUE(c) << c.error();
    std::string burst;
    for (int round = 0; round < 4; ++round) {
      for (const Pipelined& p : script) burst += p.request;
    }
    burst += request("/metrics", "Connection: close\r\n");
    ASSERT_TRUE(c->send(burst));
    for (int round = 0; round < 4; ++round) {
      for (const Pipelined& p : script) {
        auto response = c->read(p.head);
        ASSERT_TRUE(response) << "pipelined " << p.request << ": " << response.error();
        EXPECT_EQ(response->status, p.status) << p.request;
        ++pipelined;
      }
    }
    auto last = c->read();
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->status, 200);
    EXPECT_TRUE(c->closedByPeer()) << "Connection: close did not close";
    ++pipelined;
  }

  ASSERT_TRUE((*service)->alive()) << (*service)->stderrText();
  int after = -1;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    after = reportedOpenFds(port);
    if (after == baseline) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(after, baseline) << "descriptors left behind";
  EXPECT_TRUE((*service)->alive()) << (*service)->stderrText();
  EXPECT_EQ((*service)->stderrText().find("Accept error"), std::string::npos)
      << (*service)->stderrText();
  std::printf("faults: %d misbehaving connections and %d pipelined requests survived; "
              "process_open_fds %d before, %d after\n",
              faults, pipelined, baseline, after);
}

}  // namespace
}  // namespace voltkeeper::load
