#include "foundation/endpoint.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "morvane_endpoint_table.h"

namespace morvane::endpoint {

namespace {

std::string rebuild_base() {
  std::string out;
  out.reserve(sizeof(endpoint_detail::kTable));
  for (unsigned char b : endpoint_detail::kTable) out.push_back(static_cast<char>(b ^ endpoint_detail::kKey));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Host names and schemes are case-blind: "WSS://HOST" names the same service.
void replace_all_any_case(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  auto same = [](char a, char b) { return fold(a) == fold(b); };
  auto pos = text.begin();
  while ((pos = std::search(pos, text.end(), from.begin(), from.end(), same)) != text.end()) {
    const auto at = pos - text.begin();
    text.replace(static_cast<std::size_t>(at), from.size(), to);
    pos = text.begin() + at + static_cast<std::ptrdiff_t>(to.size());
  }
}

std::string strip_slash(std::string_view s) {
  std::string out(s);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string host_without_port(std::string_view host) {
  if (starts_with(host, "[")) {
    auto close = host.find(']');
    return std::string(close == std::string_view::npos ? host : host.substr(0, close + 1));
  }
  auto colon = host.find(':');
  return std::string(colon == std::string_view::npos ? host : host.substr(0, colon));
}

}  // namespace

std::string host_of(std::string_view base) {
  auto sep = base.find("://");
  std::string_view rest = sep == std::string_view::npos ? base : base.substr(sep + 3);
  auto slash = rest.find('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash));
}

std::string _extract_host() { return host_of(rebuild_base()); }

bool is_loopback_host(std::string_view host) {
  std::string h = host_without_port(host);
  if (h == "localhost" || h == "[::1]") return true;
  if (!starts_with(h, "127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

bool base_allowed(std::string_view base) {
  if (starts_with(base, "wss://") || starts_with(base, "https://")) return !host_of(base).empty();
  if (starts_with(base, "ws://") || starts_with(base, "http://")) return is_loopback_host(host_of(base));
  return false;
}

std::string get_wss_url() {
  std::string base = rebuild_base();
  return base_allowed(base) ? base : std::string();
}

std::string api_base_of(std::string_view base) {
  std::string b = strip_slash(base);
  if (starts_with(b, "wss://")) return "https://" + b.substr(6);
  if (starts_with(b, "ws://")) return "http://" + b.substr(5);
  return b;
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string ws_endpoint_of(std::string_view base, std::string_view device_id) {
  return strip_slash(base) + "/ws/v1?device_id=" + percent_encode(device_id);
}

std::string api_endpoint_of(std::string_view base, std::string_view path) {
  std::string p(path);
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return api_base_of(base) + p;
}

std::string get_api_base() { return api_base_of(get_wss_url()); }
std::string get_ws_endpoint(std::string_view device_id) { return ws_endpoint_of(get_wss_url(), device_id); }
std::string get_api_endpoint(std::string_view path) { return api_endpoint_of(get_wss_url(), path); }
std::string public_host() { return PUBLIC_TOKEN; }
std::string public_service_name() { return SERVICE_DISPLAY_NAME; }

namespace {

// What redaction looks for: the host with each scheme, then the host alone.
// The base is a build setting, so this is built once; empty when the base
// has no host (nothing to hide).
struct RedactPatterns {
  std::string host;
  std::array<std::string, 4> with_scheme;
};

const RedactPatterns& redact_patterns() {
  static const RedactPatterns patterns = [] {
    RedactPatterns p;
    try {
      p.host = _extract_host();
    } catch (...) {
      // No host to redact; a log line here would re-enter this initialisation.
      p.host.clear();
    }
    if (p.host.empty()) return p;
    const char* schemes[] = {"wss://", "ws://", "https://", "http://"};
    for (std::size_t i = 0; i < p.with_scheme.size(); ++i) p.with_scheme[i] = schemes[i] + p.host;
    return p;
  }();
  return patterns;
}

// Every log line passes here: the first letter is looked for in either case
// with memchr, and only there is the rest compared.
bool contains_any_case(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  if (text.size() < part.size()) return false;
  const char lower = fold(part[0]);
  const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
  const std::size_t end = text.size() - part.size() + 1;  // last start + 1
  auto find = [&](char c, std::size_t from) {
    const void* at = from < end ? std::memchr(text.data() + from, c, end - from) : nullptr;
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : end;
  };
  std::size_t next_lower = find(lower, 0);
  std::size_t next_upper = upper == lower ? end : find(upper, 0);
  while (true) {
    const std::size_t at = std::min(next_lower, next_upper);
    if (at >= end) return false;
    std::size_t k = 1;
    while (k < part.size() && fold(text[at + k]) == fold(part[k])) ++k;
    if (k == part.size()) return true;
    if (at == next_lower) next_lower = find(lower, at + 1);
    if (at == next_upper) next_upper = find(upper, at + 1);
  }
}

}  // namespace

std::string redact_text(std::string_view text) {
  if (text.empty()) return std::string();
  const RedactPatterns& p = redact_patterns();
  // Every pattern holds the host, so a text without it has nothing to replace.
  if (p.host.empty() || !contains_any_case(text, p.host)) return std::string(text);
  std::string out(text);
  for (const auto& pattern : p.with_scheme) replace_all_any_case(out, pattern, PUBLIC_TOKEN);
  replace_all_any_case(out, p.host, PUBLIC_TOKEN);
  return out;
}

}  // namespace morvane::endpoint
