/*
 * Rebuilds the service's base address from a byte table, derives the WebSocket and HTTP addresses
 * from it, and hides its host in log text. The address getters start from get_wss_url, which gives
 * an empty string for a base that base_allowed refuses, and hand the result to the functions that
 * take an explicit base and make no such check themselves. Redaction reads the host from the
 * rebuilt base without that check, so the host of a refused base is hidden too. Its patterns are
 * built once on first use and then only read.
 */
#include "foundation/endpoint.h"

#include <algorithm>
#include <array>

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

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Host names and schemes are case-blind: "WSS://HOST" names the same service.
void replace_all_any_case(std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern would match at every position, and the loop below would insert the
  // replacement without end.
  if (from.empty()) return;
  auto same = [](char a, char b) { return fold(a) == fold(b); };
  auto pos = text.begin();
  while ((pos = std::search(pos, text.end(), from.begin(), from.end(), same)) != text.end()) {
    // The match is kept as an offset because replace can reallocate the string and invalidate its
    // iterators. The search resumes behind the inserted text, so a replacement that held the
    // pattern would not be matched again.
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

// An IPv6 address has colons of its own, so a bracketed host is cut after the bracket:
// "[::1]:8080" gives "[::1]", while "localhost:8080" is cut at its first colon and gives
// "localhost".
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

// Works on the text alone and looks up no name. The comparison is exact, so "LOCALHOST" does not
// count. Past the "127." prefix a character other than a digit or dot refuses the host, which
// keeps out names such as "127.example.com".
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

// Scheme prefixes are matched in lower case only; another scheme, or none, is refused. An
// encrypted scheme still needs a non-empty host.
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
  // The unsigned type keeps bytes from 0x80 up positive, so c >> 4 stays a valid index from 0 to
  // 15. UTF-8 text is encoded byte by byte; a space, 0x20, becomes "%20".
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
  // Every log line passes the host search, so it skips: the letter under the
  // host's last place says how far the host can move on (either case).
  std::string folded_host;
  // Indexed by the raw byte of the text, so both cases of a letter need an entry.
  std::array<std::size_t, 256> skip{};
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
    const std::size_t m = p.host.size();
    p.folded_host.resize(m);
    std::transform(p.host.begin(), p.host.end(), p.folded_host.begin(), fold);
    // A byte that does not occur in the host lets the search move on by the host's whole length.
    p.skip.fill(m);
    // The last place is left out, so the smallest shift is 1 and the search keeps advancing. A
    // repeated letter is overwritten by its later, smaller shift, so no match is jumped over. For
    // a host "ab.c" the shifts are a 3, b 2, dot 1 and c 4.
    for (std::size_t i = 0; i + 1 < m; ++i) {
      const auto c = static_cast<unsigned char>(p.folded_host[i]);
      p.skip[c] = m - 1 - i;
      if (c >= 'a' && c <= 'z') p.skip[c - 'a' + 'A'] = m - 1 - i;
    }
    return p;
  }();
  return patterns;
}

// Compares from the host's last letter backwards, then shifts by the table. The host must not be
// empty: with length 0 the first round would report a match, which is why mentions_service_host
// tests for it first.
bool contains_host(std::string_view text, const RedactPatterns& p) {
  const std::string& host = p.folded_host;
  const std::size_t m = host.size();
  if (text.size() < m) return false;
  for (std::size_t at = 0; at + m <= text.size(); at += p.skip[static_cast<unsigned char>(text[at + m - 1])]) {
    std::size_t k = m;
    while (k > 0 && fold(text[at + k - 1]) == host[k - 1]) --k;
    if (k == 0) return true;
  }
  return false;
}

}  // namespace

bool mentions_service_host(std::string_view text) {
  const RedactPatterns& p = redact_patterns();
  return !p.host.empty() && contains_host(text, p);
}

std::size_t service_host_length() { return redact_patterns().host.size(); }

std::string redact_text(std::string_view text) {
  if (text.empty()) return std::string();
  const RedactPatterns& p = redact_patterns();
  // Every pattern holds the host, so a text without it has nothing to replace.
  if (!mentions_service_host(text)) return std::string(text);
  std::string out(text);
  // Addresses with a scheme go first. Replacing the bare host before them would leave the scheme
  // standing in front of the placeholder.
  for (const auto& pattern : p.with_scheme) replace_all_any_case(out, pattern, PUBLIC_TOKEN);
  replace_all_any_case(out, p.host, PUBLIC_TOKEN);
  return out;
}

}  // namespace morvane::endpoint
