#include "platform/mdns_responder.h"

#include <gtest/gtest.h>

#include <string>

namespace tintora {
namespace {

const MdnsService SERVICE{"Tintora", "tintora-shop.local", 5000, {192, 168, 1, 20}};

std::string name(std::initializer_list<std::string> labels) {
  std::string out;
  for (const std::string& l : labels) out += static_cast<char>(l.size()) + l;
  return out + '\0';
}

std::string u16(int v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// A query with one question; flags 0 unless given.
std::string query(const std::string& qname, int type, int qclass = 1, int id = 0, int flags = 0) {
  return u16(id) + u16(flags) + u16(1) + u16(0) + u16(0) + u16(0) + qname + u16(type) + u16(qclass);
}

int answer_count(const std::string& packet) {
  return (static_cast<unsigned char>(packet[6]) << 8) | static_cast<unsigned char>(packet[7]);
}

TEST(MdnsResponder, AnswersQuestionsAboutTheServiceOnly) {
  const std::string port_and_target = u16(5000) + name({"tintora-shop", "local"});
  const std::string address("\xc0\xa8\x01\x14", 4);
  struct Case {
    const char* what;
    std::string packet;
    int answers;  // 0: no reply at all
    bool has_srv;
  };
  const Case cases[] = {
      {"browse", query(name({"_http", "_tcp", "local"}), 12), 4, true},
      {"browse, any type", query(name({"_HTTP", "_tcp", "LOCAL"}), 255), 4, true},
      {"resolve the instance", query(name({"tintora", "_http", "_tcp", "local"}), 33), 3, true},
      {"the host's address", query(name({"Tintora-Shop", "local"}), 1), 1, false},
      {"another service", query(name({"_ipp", "_tcp", "local"}), 12), 0, false},
      {"another host", query(name({"printer", "local"}), 1), 0, false},
      {"the host, another type", query(name({"tintora-shop", "local"}), 28), 0, false},
      {"a response, not a query", query(name({"_http", "_tcp", "local"}), 12, 1, 0, 0x8400), 0, false},
      {"truncated", query(name({"_http", "_tcp", "local"}), 12).substr(0, 20), 0, false},
      {"a pointer to itself", u16(0) + u16(0) + u16(1) + std::string(6, '\0') + "\xc0\x0c" + u16(12) + u16(1),
       0, false},
      {"empty", "", 0, false},
  };
  for (const Case& c : cases) {
    const MdnsReply reply = mdns_reply(c.packet, SERVICE, MDNS_PORT);
    if (c.answers == 0) {
      EXPECT_TRUE(reply.packet.empty()) << c.what;
      continue;
    }
    ASSERT_GE(reply.packet.size(), 12u) << c.what;
    EXPECT_EQ(c.answers, answer_count(reply.packet)) << c.what;
    EXPECT_FALSE(reply.unicast) << c.what;
    EXPECT_NE(std::string::npos, reply.packet.find(address)) << c.what;
    EXPECT_EQ(c.has_srv, reply.packet.find(port_and_target) != std::string::npos) << c.what;
  }
}

TEST(MdnsResponder, LegacyAndUnicastQuestionsAreAnsweredToTheAsker) {
  const std::string browse = query(name({"_http", "_tcp", "local"}), 12, 1, 0x1234);
  const MdnsReply legacy = mdns_reply(browse, SERVICE, 40000);
  EXPECT_TRUE(legacy.unicast);
  // Its id and its question come back, for a resolver that is no mDNS responder.
  EXPECT_EQ(u16(0x1234) + u16(0x8400) + u16(1), legacy.packet.substr(0, 6));
  EXPECT_EQ(browse.substr(12), legacy.packet.substr(12, browse.size() - 12));

  const MdnsReply qu = mdns_reply(query(name({"_http", "_tcp", "local"}), 12, 0x8001), SERVICE, MDNS_PORT);
  EXPECT_TRUE(qu.unicast);
  EXPECT_EQ(u16(0) + u16(0x8400) + u16(0), qu.packet.substr(0, 6));
}

TEST(MdnsResponder, TheAnnouncementHoldsAllFourRecords) {
  const std::string a = mdns_announcement(SERVICE);
  EXPECT_EQ(4, answer_count(a));
  EXPECT_NE(std::string::npos, a.find(name({"Tintora", "_http", "_tcp", "local"})));
  EXPECT_NE(std::string::npos, a.find(u16(5000) + name({"tintora-shop", "local"})));
}

}  // namespace
}  // namespace tintora
