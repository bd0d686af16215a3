// The pairing page and the phone page over real HTTP: hostile tokens cannot
// leave the script, are stored unchanged and land on their encoded address;
// the page is found in its places in order.
#include <gtest/gtest.h>

#include <QByteArray>
#include <filesystem>
#include <fstream>
#include <regex>

#include "mobile/controllers.h"
#include "mobile/phone_server_fixture.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

// Letters, digits and "-._~" pass through and each other UTF-8 byte becomes %XX, so "a&b" gives
// "a%26b". The tests use it both to send a token and to state the expected address.
std::string encoded_query_value(const std::string& v) {
  return QByteArray::fromStdString(v).toPercentEncoding().toStdString();
}

// What the page's script stores and where it goes, read back from the page.
struct PairScript {
  // Decoded value, not the script's source text; it stays empty when the pattern finds nothing.
  std::string stored_token;
  std::string target;
};

PairScript read_script(const std::string& page) {
  std::smatch m;
  PairScript out;
  // An escaped pair is consumed as one unit, so a \" inside the literal does not end the match.
  // The capture keeps the outer quotes because Json::parse needs them to undo the escapes.
  static const std::regex literal(R"(var t=("(?:[^"\\]|\\.)*");)");
  if (std::regex_search(page, m, literal)) out.stored_token = Json::parse(m[1].str()).get<std::string>();
  // The "re" delimiter is needed because the pattern itself contains )" and would end a plain raw
  // string early.
  static const std::regex replace(R"re(location\.replace\("([^"]*)"\))re");
  if (std::regex_search(page, m, replace)) out.target = m[1].str();
  return out;
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(PhonePages, PairingStoresHostileTokensUnchangedAndLandsOnTheEncodedAddress) {
  PhoneServerFixture f;
  // Between them these try to end the string literal, the script element, the query parameter and
  // the source line; U+2028 counts as a line end in older JavaScript strings.
  const std::vector<std::string> tokens{
      "",
      "plain-Token_1.2~",
      "a\"b'c\\d",
      "</script><script>alert(1)</script>",
      "<!--",
      "a&b=c&token=other",
      "t\xc3\xb6k\xc3\xa9n \xe2\x9c\x93 \xf0\x9f\x93\xb1",
      "line\nbreak\u2028sep",
  };
  for (const auto& token : tokens) {
    // The explicit empty header list sends no Authorization; the one-argument get would add the
    // bearer.
    const auto r = f.get("/pair?token=" + encoded_query_value(token), {});
    ASSERT_EQ(r.status, 200) << token;
    EXPECT_EQ(r.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.headers.at("referrer-policy"), "no-referrer");
    EXPECT_NE(r.body.find("width=device-width,initial-scale=1"), std::string::npos);
    EXPECT_NE(r.body.find("Connecting…"), std::string::npos);
    EXPECT_NE(r.body.find("\"mv_conn\""), std::string::npos);
    // The script ends where the page ends it, whatever the token holds.
    EXPECT_EQ(count(r.body, "</script"), 1u) << token;
    EXPECT_EQ(count(r.body, "<script"), 1u) << token;
    // Inside a script, "<!--" followed by "<script" makes an HTML parser read past the next
    // "</script>", so the opener must not appear raw either.
    EXPECT_EQ(count(r.body, "<!--"), 0u) << token;
    const PairScript s = read_script(r.body);
    EXPECT_EQ(s.stored_token, token);
    // Encoding keeps the token a single parameter: "a&b=c&token=other" must arrive as
    // "a%26b%3Dc%26token%3Dother".
    EXPECT_EQ(s.target, "/?token=" + encoded_query_value(token));
  }
  // No token at all: stored empty, sent to "/?token=".
  const PairScript none = read_script(f.get("/pair", {}).body);
  EXPECT_EQ(none.stored_token, "");
  EXPECT_EQ(none.target, "/?token=");
}

TEST(PhonePages, PairingAnswersRightAndWrongTokensAlike) {
  PhoneServerFixture f;
  std::string wrong = f.token;
  // Changing one character guarantees a different token of the same length, which the
  // content-length comparison below depends on.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  const auto right_page = f.get("/pair?token=" + f.token, {});
  const auto wrong_page = f.get("/pair?token=" + wrong, {});
  EXPECT_EQ(right_page.status, wrong_page.status);
  auto without = [](std::string body, const std::string& t) {
    // The search restarts from the front after each replacement, so it ends only because "TOKEN"
    // never contains the non-empty token being masked.
    for (auto p = body.find(t); p != std::string::npos; p = body.find(t)) body.replace(p, t.size(), "TOKEN");
    return body;
  };
  // Each page echoes its own token, so both are masked first; whatever difference remains would
  // tell a caller which token is right.
  EXPECT_EQ(without(right_page.body, f.token), without(wrong_page.body, wrong));
  for (const char* h : {"content-type", "content-length", "referrer-policy", "access-control-allow-origin"})
    EXPECT_EQ(right_page.headers.at(h), wrong_page.headers.at(h)) << h;
  // A page that is not a route under /api/ never counts as a failed token.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(f.get("/pair?token=x" + std::to_string(i), {}).status, 200);
  EXPECT_EQ(f.get("/api/status").status, 200);
}

TEST(PhonePages, ThePhonePageComesFromTheFirstReadablePlace) {
  const std::string root = make_temp_dir("phone-page");
  const std::string exe = root + "/bin", src = root + "/src", cwd = root + "/cwd";
  // Only paths are computed here; none of these folders has been created yet, so the first lookup
  // below finds nothing.
  const auto candidates = mobile::phone_page_candidates(exe, src, cwd);
  std::vector<std::string> paths;
  for (const auto& c : candidates) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{exe + "/ui/mobile_app.html", exe + "/_internal/ui/mobile_app.html",
                                             exe + "/mobile_app.html", src + "/mobile_app.html",
                                             cwd + "/ui/mobile_app.html"}));
  auto put = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next lookup.
    std::ofstream(path) << text;
  };
  std::string from;
  EXPECT_FALSE(mobile::first_readable_page(candidates, &from));
  // Files are added from the lowest priority up, so each lookup has a later candidate present that
  // it must pass over.
  put(cwd + "/ui/mobile_app.html", "cwd");
  put(src + "/mobile_app.html", "source");
  EXPECT_EQ(mobile::first_readable_page(candidates, &from), "source");
  EXPECT_EQ(from, src + "/mobile_app.html");
  put(exe + "/mobile_app.html", "beside");
  put(exe + "/ui/mobile_app.html", "ui");
  EXPECT_EQ(mobile::first_readable_page(candidates, &from), "ui");
  // A place that is a folder cannot be read: the next one serves.
  fs::remove(exe + "/ui/mobile_app.html");
  // The path exists again but as a folder, so existence alone must not select it; "_internal" is
  // still absent, which leaves the copy beside the executable.
  fs::create_directories(exe + "/ui/mobile_app.html");
  EXPECT_EQ(mobile::first_readable_page(candidates, &from), "beside");
}

TEST(PhonePages, ThePhonePageIsServedFromTheSourceTreeWithoutCaching) {
  // Declared before the fixture so that it is already capturing while the server starts, and
  // outlives it.
  LogCapture logs;
  PhoneServerFixture f;
  const auto r = f.get("/", {});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at("cache-control"), "no-cache, must-revalidate");
  EXPECT_EQ(r.headers.at("referrer-policy"), "no-referrer");
  EXPECT_EQ(r.headers.at("content-type"), "text/html; charset=utf-8");
  // Binary mode keeps the bytes as stored, since the body must equal the file exactly.
  std::ifstream in(std::string(MORVANE_SOURCE_DIR) + "/src/mobile/mobile_app.html", std::ios::binary);
  // The extra parentheses around the first iterator stop this from being parsed as a function
  // declaration.
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(r.body, file);
  EXPECT_TRUE(logs.contains("Serving mobile UI from: "));
}

}  // namespace
}  // namespace morvane::test
