#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace voltkeeper::http {
namespace {

TEST(Server, RefusesAddressesItCannotListenOn) {
  const Routes routes;
  struct Case {
    const char* addr;
    const char* want;
  };
  const Case cases[] = {
      {":-1", "listen tcp :-1: invalid port"},
      {":70000", "listen tcp :70000: invalid port"},
      {":65536", "listen tcp :65536: invalid port"},
      {":", "listen tcp :: invalid port"},
      {":81O0", "listen tcp :81O0: invalid port"},
      {"8100", "listen tcp 8100: missing port in address"},
      {"nohost:80", "listen tcp nohost:80: host is not an IP address"},
  };
  for (const Case& c : cases) EXPECT_EQ(serveRoutes(c.addr, routes).text, c.want);
}

TEST(Server, NamesTheBindStepWhenThePortIsTaken) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string port = std::to_string(ntohs(address.sin_port));
  EXPECT_EQ(serveRoutes(":" + port, Routes()).text,
            "listen tcp :" + port + ": bind: address already in use");
  ::close(holder);
}

}  // namespace
}  // namespace voltkeeper::http
