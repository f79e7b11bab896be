/*
 * Prepares the text and address values for an announcement from plain inputs, without network
 * calls or shared state. One path sorts IPv4 addresses into loopback and other lists, the other
 * turns instance and machine names into one host label.
 */
#include "platform/mdns.h"

#include <algorithm>

namespace tintora {

namespace {

constexpr size_t MAX_LABEL = 63;  // a DNS label's limit

// Since a run of replaced characters gives one hyphen and none may lead or trail, "Front Desk!"
// becomes "front-desk".
std::string dns_label(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const char mapped = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : keep ? c : '-';
    if (mapped == '-' && (out.empty() || out.back() == '-')) continue;
    out += mapped;
  }
  // Cut before trimming, because the cut itself can leave a hyphen at the end.
  if (out.size() > MAX_LABEL) out.resize(MAX_LABEL);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

bool is_loopback(const std::string& ipv4) {
  return ipv4.rfind("127.", 0) == 0;
}

}  // namespace

std::vector<std::string> customer_addresses(const std::vector<std::string>& ipv4) {
  std::vector<std::string> others, loopback;
  for (const std::string& address : ipv4) {
    auto& into = is_loopback(address) ? loopback : others;
    if (std::find(into.begin(), into.end(), address) == into.end()) into.push_back(address);
  }
  return others.empty() ? loopback : others;
}

std::string mdns_host_name(const std::string& instance, const std::string& machine_host) {
  const std::string host = machine_host.substr(0, machine_host.find('.'));
  std::string label = dns_label(instance + "-" + host);
  // Reached when neither name holds an ASCII letter or digit.
  if (label.empty()) label = "tintora";
  return label + ".local";
}

}  // namespace tintora
