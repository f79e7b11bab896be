/*
 * Builds mDNS packets for one HTTP service as byte strings, leaving sending and receiving to the
 * caller. A query is read through a bounds-checked cursor, its questions are matched against the
 * service type, instance and host names, and the matches select which records are written. Replies
 * and unsolicited announcements share the same record builder, which also counts the records
 * because the header placed in front needs that number. No state is kept between calls.
 */
#include "platform/mdns_responder.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tintora {
namespace {

constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t TYPE_PTR = 12;
constexpr std::uint16_t TYPE_TXT = 16;
constexpr std::uint16_t TYPE_SRV = 33;
constexpr std::uint16_t TYPE_ANY = 255;
constexpr std::uint16_t CLASS_IN = 1;
constexpr std::uint16_t CACHE_FLUSH = 0x8000;       // on unique records: replaces what caches hold
constexpr std::uint16_t UNICAST_RESPONSE = 0x8000;  // in a question's class: "QU"
constexpr std::uint32_t HOST_TTL = 120;
constexpr std::uint32_t OTHER_TTL = 4500;
constexpr int MAX_POINTERS = 16;

using Labels = std::vector<std::string>;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

Labels split(const std::string& dotted) {
  Labels out;
  size_t start = 0;
  for (size_t dot; (dot = dotted.find('.', start)) != std::string::npos; start = dot + 1)
    out.push_back(dotted.substr(start, dot - start));
  out.push_back(dotted.substr(start));
  return out;
}

Labels service_type() {
  return {"_http", "_tcp", "local"};
}

Labels instance_name(const MdnsService& s) {
  Labels l = service_type();
  l.insert(l.begin(), s.instance);
  return l;
}

// Compares label by label, so a dot inside an instance label is not mistaken for a separator. Only
// ASCII case is ignored, as DNS names require.
bool same(const Labels& a, const Labels& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// Writes each label after its length byte and ends with a zero byte: "local" becomes 5 and its
// five letters. Labels are cut at 63 bytes because a length byte with both top bits set would read
// as a compression pointer.
std::string encode(const Labels& name) {
  std::string out;
  for (const std::string& label : name) {
    out += static_cast<char>(std::min<size_t>(label.size(), 63));
    out += label.substr(0, 63);
  }
  out += '\0';
  return out;
}

void record(std::string& out, const Labels& name, std::uint16_t type, std::uint16_t cls, std::uint32_t ttl,
            const std::string& data) {
  out += encode(name);
  put16(out, type);
  put16(out, cls);
  put32(out, ttl);
  put16(out, static_cast<std::uint16_t>(data.size()));
  out += data;
}

// Cursor over an untouched packet. A failed read returns nullopt, after which the position is no
// longer meaningful and parsing must stop.
struct Reader {
  std::string_view bytes;
  size_t at = 0;

  std::optional<std::uint16_t> u16() {
    if (at + 2 > bytes.size()) return std::nullopt;
    const auto v = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                              static_cast<unsigned char>(bytes[at + 1]));
    at += 2;
    return v;
  }

  // A name, following compression pointers (a bounded number of them, so a loop ends).
  std::optional<Labels> name() {
    Labels out;
    size_t pos = at;
    bool jumped = false;
    for (int pointers = 0;;) {
      if (pos >= bytes.size()) return std::nullopt;
      const auto len = static_cast<unsigned char>(bytes[pos]);
      if (len == 0) {
        // After a jump the cursor already stands behind the pointer, where the question's type
        // follows; the name's end lies elsewhere in the packet.
        if (!jumped) at = pos + 1;
        return out;
      }
      if ((len & 0xc0) == 0xc0) {
        if (pos + 1 >= bytes.size() || ++pointers > MAX_POINTERS) return std::nullopt;
        if (!jumped) at = pos + 2;
        jumped = true;
        // The low 14 bits are an offset from the packet's start: bytes C0 0C give 12, the first
        // byte after the header.
        pos = static_cast<size_t>(((len & 0x3f) << 8) | static_cast<unsigned char>(bytes[pos + 1]));
        continue;
      }
      if (len > 63 || pos + 1 + len > bytes.size()) return std::nullopt;
      out.emplace_back(bytes.substr(pos + 1, len));
      pos += 1 + len;
    }
  }
};

struct Wanted {
  bool ptr = false;
  bool srv_txt = false;
  bool a = false;
};

// Appends the chosen records and adds their number to count, which the caller starts at zero. A
// PTR match also brings SRV, TXT and A, so a browsing client can connect without asking again:
// four records in all.
std::string answers(const MdnsService& s, const Wanted& w, int& count) {
  std::string out;
  const Labels instance = instance_name(s);
  const Labels host = split(s.host);
  if (w.ptr) {
    // No cache-flush bit here: other machines answer for the same service type, and their PTR
    // records must stay in caches.
    record(out, service_type(), TYPE_PTR, CLASS_IN, OTHER_TTL, encode(instance));
    ++count;
  }
  if (w.ptr || w.srv_txt) {
    std::string srv;
    put16(srv, 0);  // priority
    put16(srv, 0);  // weight
    put16(srv, s.port);
    srv += encode(host);
    record(out, instance, TYPE_SRV, CLASS_IN | CACHE_FLUSH, HOST_TTL, srv);
    // A TXT record may not be empty, so no properties are written as one zero-length string.
    record(out, instance, TYPE_TXT, CLASS_IN | CACHE_FLUSH, OTHER_TTL, std::string(1, '\0'));
    count += 2;
  }
  // Added whatever was asked, since the SRV record is of no use without the host's address.
  record(out, host, TYPE_A, CLASS_IN | CACHE_FLUSH, HOST_TTL,
         std::string(reinterpret_cast<const char*>(s.ipv4.data()), 4));
  ++count;
  return out;
}

std::string header(std::uint16_t id, int questions, int count) {
  std::string out;
  put16(out, id);
  put16(out, 0x8400);  // a response, authoritative
  put16(out, static_cast<std::uint16_t>(questions));
  put16(out, static_cast<std::uint16_t>(count));
  put16(out, 0);
  put16(out, 0);
  return out;
}

}  // namespace

MdnsReply mdns_reply(std::string_view query, const MdnsService& service, std::uint16_t source_port) {
  Reader r{query};
  const auto id = r.u16();
  const auto flags = r.u16();
  const auto qdcount = r.u16();
  // The last three reads skip the other record counts and leave the cursor at offset 12, on the
  // first question. Packets with the response bit set are ignored, so responders do not answer
  // each other.
  if (!id || !flags || !qdcount || (*flags & 0x8000) || !r.u16() || !r.u16() || !r.u16()) return {};
  const Labels type = service_type();
  const Labels instance = instance_name(service);
  const Labels host = split(service.host);
  Wanted wanted;
  bool unicast = source_port != MDNS_PORT;
  const size_t questions_start = r.at;
  for (int i = 0; i < *qdcount; ++i) {
    const auto name = r.name();
    const auto qtype = r.u16();
    const auto qclass = r.u16();
    // One unreadable question discards the whole query, including matches found before it.
    if (!name || !qtype || !qclass) return {};
    const bool any = *qtype == TYPE_ANY;
    if (same(*name, type) && (any || *qtype == TYPE_PTR)) wanted.ptr = true;
    if (same(*name, instance) && (any || *qtype == TYPE_SRV || *qtype == TYPE_TXT)) wanted.srv_txt = true;
    if (same(*name, host) && (any || *qtype == TYPE_A)) wanted.a = true;
    // A single question asking for unicast makes the whole reply unicast.
    if (*qclass & UNICAST_RESPONSE) unicast = true;
  }
  if (!wanted.ptr && !wanted.srv_txt && !wanted.a) return {};
  int count = 0;
  const std::string records = answers(service, wanted, count);
  MdnsReply reply;
  reply.unicast = unicast;
  // The questions are copied byte for byte and start at offset 12 again, so compression pointers
  // among them still point to the right place.
  if (source_port != MDNS_PORT) {
    // A legacy resolver matches the answer by its id and questions.
    reply.packet = header(*id, *qdcount, count) +
                   std::string(query.substr(questions_start, r.at - questions_start)) + records;
  } else {
    // Multicast DNS replies carry id 0 and repeat no questions.
    reply.packet = header(0, 0, count) + records;
  }
  return reply;
}

// Same four records as the answer to a PTR question, but sent unasked, hence with no id or
// questions.
std::string mdns_announcement(const MdnsService& service) {
  int count = 0;
  const std::string records = answers(service, Wanted{true, true, true}, count);
  return header(0, 0, count) + records;
}

}  // namespace tintora
