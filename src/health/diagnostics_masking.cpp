// Masking of the secrets, account numbers and service host in the text the
// diagnostics report copies.
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/text_format.h"
#include "foundation/endpoint.h"
#include "health/diagnostics.h"

namespace morvane {

namespace {

// Masking of a copied log line. Hand-written scanners rather than std::regex,
// whose backtracking recurses per character and overflows the stack on a long
// line (a logged payload), which no catch can turn into an error line.
constexpr std::string_view MASK_TEXT = "***REDACTED***";

// ASCII classes, whatever the process locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_blank(char c) { return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal_at(std::string_view s, size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (ascii_lower(s[i + k]) != ascii_lower(word[k])) return false;
  return true;
}

// The first of `words` found (letter case aside) at s[i]; empty when none.
std::string_view word_at(std::string_view s, size_t i, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (iequal_at(s, i, w)) return w;
  return {};
}

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// End of the run of characters from i that `keep` accepts.
template <class Pred>
size_t run_end(std::string_view s, size_t i, Pred keep) {
  while (i < s.size() && keep(s[i])) ++i;
  return i;
}

// Copies `s`, replacing each leftmost match: `rule(s, i, out)` appends the
// replacement and returns the end of a match at i, or npos for none.
template <class Rule>
std::string scan(std::string_view s, Rule rule) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t end = rule(s, i, out);
    if (end == std::string::npos) {
      out.push_back(s[i++]);
    } else {
      i = end;
    }
  }
  return out;
}

const size_t NO_MATCH = std::string::npos;

// "key": "text" for a secret key.
size_t json_secret_pair(std::string_view s, size_t i, std::string& out) {
  if (s[i] != '"') return NO_MATCH;
  const auto key = word_at(s, i + 1, {"device_token", "hmac_key", "token", "api_key", "secret"});
  if (key.empty() || i + 1 + key.size() >= s.size() || s[i + 1 + key.size()] != '"') return NO_MATCH;
  size_t j = skip_blanks(s, i + key.size() + 2);
  if (j >= s.size() || s[j] != ':') return NO_MATCH;
  j = skip_blanks(s, j + 1);
  if (j >= s.size() || s[j] != '"') return NO_MATCH;
  const size_t close = s.find('"', j + 1);
  if (close == std::string_view::npos) return NO_MATCH;
  out += '"';
  out.append(s.substr(i + 1, key.size()));
  out += "\": \"";
  out += MASK_TEXT;
  out += '"';
  return close + 1;
}

// word = value / word: value, the word at a word start.
size_t keyword_value(std::string_view s, size_t i, std::string& out, std::initializer_list<std::string_view> words) {
  if (i > 0 && is_word(s[i - 1])) return NO_MATCH;
  const auto key = word_at(s, i, words);
  if (key.empty()) return NO_MATCH;
  size_t j = skip_blanks(s, i + key.size());
  if (j >= s.size() || (s[j] != '=' && s[j] != ':')) return NO_MATCH;
  j = skip_blanks(s, j + 1);
  const size_t end = run_end(s, j, [](char c) { return !is_blank(c); });
  if (end == j) return NO_MATCH;
  out.append(s.substr(i, key.size()));
  out += '=';
  out += MASK_TEXT;
  return end;
}

// "Bearer", blanks and a value of `value_char`s; `prefix` (when given) first.
template <class Pred>
size_t bearer_value(std::string_view s, size_t i, std::string& out, std::string_view prefix, Pred value_char) {
  size_t j = i;
  if (!prefix.empty()) {
    if (!iequal_at(s, j, prefix)) return NO_MATCH;
    const size_t after = skip_blanks(s, j + prefix.size());
    if (after == j + prefix.size()) return NO_MATCH;
    j = after;
  }
  if (!iequal_at(s, j, "bearer")) return NO_MATCH;
  const size_t start = skip_blanks(s, j + 6);
  if (start == j + 6) return NO_MATCH;
  const size_t end = run_end(s, start, value_char);
  if (end == start) return NO_MATCH;
  out += prefix.empty() ? "Bearer " : "Authorization: Bearer ";
  out += MASK_TEXT;
  return end;
}

// ?key=value / &key=value in a URL query.
size_t url_query_secret(std::string_view s, size_t i, std::string& out) {
  if (s[i] != '?' && s[i] != '&') return NO_MATCH;
  const auto key = word_at(s, i + 1, {"token", "device_token", "hmac_key", "key", "secret", "api_key"});
  const size_t eq = i + 1 + key.size();
  if (key.empty() || eq >= s.size() || s[eq] != '=') return NO_MATCH;
  const size_t end = run_end(s, eq + 1, [](char c) { return c != '&' && !is_blank(c); });
  if (end == eq + 1) return NO_MATCH;
  out.append(s.substr(i, eq + 1 - i));
  out += MASK_TEXT;
  return end;
}

// A whole word "DU" or "U" followed by at least 4 digits.
size_t account_number(std::string_view s, size_t i, std::string& out) {
  if (i > 0 && is_word(s[i - 1])) return NO_MATCH;
  size_t j = i;
  if (s.compare(i, 2, "DU") == 0) j += 2;
  else if (s[i] == 'U') j += 1;
  else return NO_MATCH;
  const size_t end = run_end(s, j, is_digit);
  if (end - j < 4 || (end < s.size() && is_word(s[end]))) return NO_MATCH;
  out += Diagnostics::redact_account(s.substr(i, end - i));
  return end;
}

}  // namespace

std::string Diagnostics::redact_url(std::string_view url) { return scan(url, url_query_secret); }

std::string Diagnostics::redact_line(std::string_view line) {
  std::string out = endpoint::redact_text(line);
  out = scan(out, json_secret_pair);
  out = scan(out, [](std::string_view s, size_t i, std::string& o) {
    return keyword_value(s, i, o, {"device_token", "token", "api_key", "secret", "password"});
  });
  out = scan(out, [](std::string_view s, size_t i, std::string& o) { return keyword_value(s, i, o, {"hmac_key"}); });
  out = scan(out, [](std::string_view s, size_t i, std::string& o) {
    return bearer_value(s, i, o, "authorization:", [](char c) { return !is_blank(c); });
  });
  out = scan(out, [](std::string_view s, size_t i, std::string& o) {
    return bearer_value(s, i, o, "", [](char c) { return is_word(c) || c == '.' || c == '-'; });
  });
  out = redact_url(out);
  return scan(out, account_number);
}

std::string Diagnostics::redact_account(std::string_view account) {
  const std::string id = text::trim(account);
  if (id.size() <= 4) return "***";
  return id.substr(0, 2) + std::string(id.size() - 4, '*') + id.substr(id.size() - 2);
}

}  // namespace morvane
