/*
 * Builds requests as text, sends them over a blocking socket and parses the answers by hand.
 * http_request runs the whole path on one RawHttp, whose destructor closes the connection.
 * read_answer and wait_closed both append what they receive to _pending, so bytes that arrive
 * early stay available for the next read_answer.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>

namespace morvane::test {

namespace {
std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

sockaddr_in loopback(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}
}  // namespace

Json HttpResult::json() const {
  try {
    return Json::parse(body);
  } catch (...) {
    return Json();
  }
}

// The match is exact, so pass the name in lower case. The pointer refers into this result and must
// not outlive it.
const std::string* HttpResult::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

RawHttp::RawHttp(int port, std::string source) {
  _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_fd < 0) return;
  // Port 0 lets the kernel choose the source port; only the source address is fixed.
  sockaddr_in src = loopback(source, 0);
  sockaddr_in dst = loopback("127.0.0.1", port);
  if (::bind(_fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(_fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
    close();
}

RawHttp::~RawHttp() { close(); }

void RawHttp::close() {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
}

bool RawHttp::send(std::string_view bytes) {
  while (_fd >= 0 && !bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return; without it SIGPIPE could end the test process.
    const auto n = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return _fd >= 0;
}

std::optional<HttpResult> RawHttp::read_answer(double timeout_sec) {
  // One deadline covers the whole answer, so a server that trickles bytes cannot extend the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  // Receives one chunk into _pending; false means timeout, end of stream or error alike.
  auto more = [&]() -> bool {
    if (_fd < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    const auto n = ::recv(_fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    _pending.append(buf, static_cast<size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = _pending.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return std::nullopt;
  HttpResult r;
  const std::string head = _pending.substr(0, head_end);
  std::size_t pos = head.find("\r\n");
  const std::string status_line = head.substr(0, pos);
  const auto sp = status_line.find(' ');
  // In "HTTP/1.1 404 Not Found" the first space is at index 8, so atoi starts at "404" and stops
  // at the next space.
  if (sp != std::string::npos) r.status = std::atoi(status_line.c_str() + sp + 1);
  while (pos != std::string::npos) {
    const auto next = head.find("\r\n", pos + 2);
    // pos sits on the line break before this header. With "HTTP/1.1 200 OK" as status line it is
    // 15, so the header starts at 17. The last header has no break after it, so it runs to the end
    // of head.
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // A repeated header keeps its last value.
    r.headers[lower(line.substr(0, colon))] = value;
  }
  // Without a Content-Length the body is taken as empty, and bytes after the head stay in
  // _pending.
  std::size_t length = 0;
  if (auto* cl = r.header("content-length")) length = static_cast<std::size_t>(std::stoull(*cl));
  // The 4 is the blank-line marker: a head of 40 bytes and a body of 2 need 46 bytes in _pending.
  while (_pending.size() < head_end + 4 + length)
    if (!more()) return std::nullopt;
  r.body = _pending.substr(head_end + 4, length);
  // Removes just this answer, so a second one already received is kept for the next call.
  _pending.erase(0, head_end + 4 + length);
  return r;
}

bool RawHttp::wait_closed(double timeout_sec) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  while (_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const auto n = ::recv(_fd, buf, sizeof buf, 0);
    // End of stream and a receive error, such as a reset, both count as closed.
    if (n <= 0) return true;
    _pending.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string request_bytes(const std::string& method, const std::string& target, const HeaderList& headers,
                          const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // A POST states its length even when the body is empty; other methods do so only with a body.
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

HttpResult http_request(int port, const std::string& method, const std::string& target, const HeaderList& headers,
                        const std::string& body, const std::string& source) {
  RawHttp c(port, source);
  if (!c.ok() || !c.send(request_bytes(method, target, headers, body))) return {};
  auto r = c.read_answer();
  return r ? *r : HttpResult{};
}

// Below the kernel's range for outgoing connections (32768 and up here), so a
// client elsewhere in the suite cannot take the port before the server binds
// it; a random start keeps parallel test programs apart.
int free_port() {
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> in_range(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int candidate = in_range(pick);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback("127.0.0.1", candidate);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return candidate;
  }
  // Reached only after 200 candidates failed to bind; callers must treat 0 as no port.
  return 0;
}

}  // namespace morvane::test
