// The one loopback port probe: a listening port answers, the same port
// after its listener has gone does not.
#include "shell/loopback_port.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace novra {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackPort, AnswersWhileSomethingListensAndNotAfter) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);

  // A generous wait: the answer must not depend on a busy machine.
  EXPECT_TRUE(loopback_port_answers(port, 5s));
  ::close(fd);
  EXPECT_FALSE(loopback_port_answers(port, 5s));
}

}  // namespace
}  // namespace novra
