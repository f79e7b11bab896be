/*
 * Checks the platform functions against the real operating system, with no fakes: real sockets,
 * the resolver and the machine's interfaces. The port tests take a port through BoundSocket, probe
 * it with can_bind_port, then release it and probe again. The address tests use resolve_ipv4 both
 * as the subject and as a check on the text that local_ipv4_addresses returns.
 */
#include "platform/system.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace tintora {
namespace {

// A socket bound to address:0 (the OS picks the port), listening when asked; closed with the fixture.
class BoundSocket {
 public:
  BoundSocket(const char* address, bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    // The port in addr is still zero here, which asks the system for a free one and keeps parallel
    // runs from colliding.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    if (listening && ::listen(fd_, 1) != 0) throw std::runtime_error("listen");
    // Only after bind does the socket have a real port, so it is read back here.
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~BoundSocket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so the destructor's call after an explicit close does nothing.
    // port_ keeps its value, which lets a test probe the port after closing.
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(PlatformSystem, CanBindPortFailsWhereSomeoneListens) {
  struct Case {
    const char* address;
    bool want_free;
  };
  const Case cases[] = {
      {"0.0.0.0", false}, {"127.0.0.1", false},  // a loopback listener holds the port for 0.0.0.0 too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    BoundSocket listener(c.address, /*listening=*/true);
    EXPECT_EQ(c.want_free, can_bind_port(listener.port()));
    listener.close();
    EXPECT_TRUE(can_bind_port(listener.port())) << "a closed listener leaves the port free";
  }
}

TEST(PlatformSystem, CanBindPortRejectsPortsOutOfRange) {
  // Cast to 16 bits unchecked, -1 would become 65535 and 65536 would become 0, both of which bind
  // could accept.
  EXPECT_FALSE(can_bind_port(-1));
  EXPECT_FALSE(can_bind_port(65536));
}

TEST(PlatformSystem, ExecutablePathNamesThisTestProgram) {
  const auto path = executable_path();
  EXPECT_TRUE(path.is_absolute()) << path;
  // Ties the test to the name of the built binary: renaming that target means changing this
  // string.
  EXPECT_EQ("tintora_tests", path.filename().string());
}

TEST(PlatformSystem, ResolveIpv4) {
  EXPECT_FALSE(host_name().empty());
  EXPECT_EQ("127.0.0.1", resolve_ipv4("localhost"));
  EXPECT_EQ("10.1.2.3", resolve_ipv4("10.1.2.3"));
}

TEST(PlatformSystem, LocalIpv4AddressesIncludeTheLoopbackInterfaces) {
  const auto addresses = local_ipv4_addresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end())
      << ::testing::PrintToString(addresses);
  // A numeric address resolves to itself, so equality shows that each entry is well-formed dotted
  // text.
  for (const auto& a : addresses) EXPECT_EQ(a, resolve_ipv4(a)) << "dotted IPv4 text";
}

TEST(PlatformSystem, ResolveIpv4ThrowsWithTheNameWhenThereIsNoIpv4Address) {
  try {
    resolve_ipv4("::1");  // an IPv6 literal: refused without asking any name server
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'::1'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tintora
