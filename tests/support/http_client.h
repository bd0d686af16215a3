#pragma once
// A plain blocking HTTP/1.1 client over POSIX sockets, for tests that drive a
// server over loopback with well-formed or hostile bytes, from any loopback
// source address (127.0.0.2 counts as another client).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace morvane::test {

struct HttpResult {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  Json json() const;
  const std::string* header(const std::string& lower_name) const;
};

class RawHttp {
 public:
  RawHttp(int port, std::string source = "127.0.0.1");
  ~RawHttp();
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  bool ok() const { return _fd >= 0; }
  bool send(std::string_view bytes);
  // One answer (head and Content-Length body), or nothing on EOF or timeout.
  std::optional<HttpResult> read_answer(double timeout_sec = 30.0);
  // True once the peer has closed the connection (within the limit).
  bool wait_closed(double timeout_sec = 30.0);
  void close();

 private:
  int _fd = -1;
  std::string _pending;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection.
HttpResult http_request(int port, const std::string& method, const std::string& target, const HeaderList& headers = {},
                        const std::string& body = "", const std::string& source = "127.0.0.1");
// The bytes of a request (Host and Content-Length added).
std::string request_bytes(const std::string& method, const std::string& target, const HeaderList& headers,
                          const std::string& body);

// A TCP port that was free a moment ago.
int free_port();

}  // namespace morvane::test
