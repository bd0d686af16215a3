// The two pages: /pair, which the phone opens from the QR code and which
// leaves the server's address and the token in the browser's storage, and
// /, the phone web app. Both carry the token in their address, so neither
// sends it on as a referrer.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/logging.h"
#include "mobile/controllers.h"

namespace morvane::mobile {

namespace {
log::Logger& logger() {
  static log::Logger lg = log::get("mobile.pages");
  return lg;
}

// The referrer header is set here so that each page built through it, the error page included,
// carries it.
HttpAnswer html(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.content_type = "text/html; charset=utf-8";
  a.body = std::move(body);
  a.headers.emplace_back("Referrer-Policy", "no-referrer");
  return a;
}

std::optional<std::string> read_file(const std::string& path) {
  std::error_code ec;
  // With the error code a failed check gives false instead of throwing, so a bad path counts as a
  // missing file.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // An empty file yields an empty string, not nullopt, and so counts as found.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}
}  // namespace

std::string token_script_literal(const std::string& token) {
  // Bytes that are not valid UTF-8 are replaced here; the default handler would throw.
  const std::string json = Json(token).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string percent_encode_all(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 127 gives table indexes from 0 to 15 and not negative ones. A
  // space (0x20) becomes %20, and the two bytes C3 A9 become %C3%A9.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '-' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The token goes in twice, in two encodings: as a script literal for storage and percent-encoded
// for the address.
std::string pairing_page(const std::string& token) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>Morvane</title>\n<script>\n(function(){var t=";
  page += token_script_literal(token);
  // The redirect stands outside the try, so a browser that refuses storage still reaches the app
  // with its token. location.replace also keeps the pairing page out of the back history.
  page +=
      ";try{localStorage.setItem(\"mv_conn\",JSON.stringify({url:location.origin,token:t}));}catch(e){}"
      "location.replace(\"/?token=";
  // The encoded form has no quote or backslash, so it cannot end the string literal around it.
  page += percent_encode_all(token);
  page +=
      "\");})();\n</script></head>\n"
      "<body style=\"margin:0;background:#0a0e17;color:#fff;"
      "font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;"
      "display:flex;align-items:center;justify-content:center;min-height:100vh\">"
      "<div>Connecting…</div></body></html>\n";
  return page;
}

// The order of the candidates is their priority. from may be null, and it is written only when a
// page is found.
std::optional<std::string> first_readable_page(const std::vector<PageCandidate>& candidates, std::string* from) {
  for (const auto& c : candidates) {
    auto text = read_file(c.path);
    if (!text) continue;  // missing or unreadable: the next place
    if (from) *from = c.path;
    return text;
  }
  return std::nullopt;
}

void add_page_routes(Dispatcher& d, const ServerServices&) {
  d.add(Route{"GET", "/pair", false, Touches::nothing, [](const HttpRequest& r) {
                try {
                  auto t = r.query.find("token");
                  return html(200, pairing_page(t == r.query.end() ? std::string() : t->second));
                } catch (...) {
                  // The details go to the log; the browser gets a fixed page with status 500.
                  auto [type, text] = log::describe_exception(std::current_exception());
                  MLOG_ERROR(logger(), "/pair error: {} ({})", text, type);
                  return html(500, "<!DOCTYPE html><html><body><h1>Error</h1></body></html>\n");
                }
              }});

  d.add(Route{"GET", "/", false, Touches::nothing, [](const HttpRequest&) {
                // Looked up and read again on every request, so a replaced page file is served
                // without a restart.
                const auto candidates = phone_page_candidates();
                std::string from;
                if (auto page = first_readable_page(candidates, &from)) {
                  MLOG_INFO(logger(), "Serving mobile UI from: {}", from);
                  HttpAnswer a = html(200, std::move(*page));
                  // The browser may store the page but must check with the server before using it
                  // again.
                  a.headers.emplace_back("Cache-Control", "no-cache, must-revalidate");
                  return a;
                }
                std::string tried = "mobile_app.html not found. Tried:";
                for (const auto& c : candidates) {
                  std::error_code ec;
                  // exists=true in this list points to a path that is there but could not be read
                  // as a regular file, as with a directory.
                  tried += "\n  " + c.path + " (exists=" + (std::filesystem::exists(c.path, ec) ? "true" : "false") +
                           ")";
                }
                MLOG_ERROR(logger(), "{}", tried);
                return html(200,
                            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Morvane Mobile</title></head>"
                            "<body><h1>Morvane Mobile</h1><p>UI file not found.</p></body></html>\n");
              }});
}

}  // namespace morvane::mobile
