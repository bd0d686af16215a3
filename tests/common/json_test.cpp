#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

using namespace morvane;

namespace {

std::string nested(int levels, char open, char close, const std::string& inside = "") {
  return std::string(static_cast<std::size_t>(levels), open) + inside + std::string(static_cast<std::size_t>(levels), close);
}

// {"k": {"k": ... 1 ...}} with `levels` objects.
std::string nested_objects(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += "{\"k\": ";
  out += "1";
  out += std::string(static_cast<std::size_t>(levels), '}');
  return out;
}

// [[],[],...] with `count` empty lists.
std::string wide(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += i ? ",[]" : "[]";
  return out;
}

}  // namespace

TEST(OutsideJson, RefusesNestingPastTheLimitAtAnyDepthMix) {
  struct Case {
    std::string text;
    bool deep;
  };
  const Case cases[] = {
      {nested(MAX_JSON_DEPTH, '[', ']'), false},
      {nested(MAX_JSON_DEPTH + 1, '[', ']'), true},
      {nested_objects(MAX_JSON_DEPTH), false},
      {nested_objects(MAX_JSON_DEPTH + 1), true},
      // Objects around lists: the depth counts both.
      {"{\"a\": " + nested(MAX_JSON_DEPTH - 1, '[', ']', "\"x\"") + "}", false},
      {"{\"a\": " + nested(MAX_JSON_DEPTH, '[', ']', "\"x\"") + "}", true},
      // Deep enough to overflow a stack if any walk got it (well under a frame's 64 KiB).
      {nested(24000, '[', ']'), true},
      // Many containers side by side are not deep.
      {"[" + wide(2000) + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    if (c.deep) {
      EXPECT_THROW(parse_outside_json(c.text), JsonTooDeep);
    } else {
      EXPECT_NO_THROW(parse_outside_json(c.text));
    }
  }
  EXPECT_EQ(parse_outside_json(R"({"b": [1, 2.0, {"c": null}], "a": "x"})").dump(), R"({"b":[1,2.0,{"c":null}],"a":"x"})");
  EXPECT_STREQ(JsonTooDeep().what(), "JSON nested deeper than 64 levels");
  EXPECT_THROW(parse_outside_json("[1,"), Json::parse_error);
  EXPECT_THROW(parse_outside_json(""), Json::parse_error);
}
