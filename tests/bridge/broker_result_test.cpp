// What a failed client call turns into at the bridge, and how a result reads.
#include "bridge/broker_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/errors.h"

namespace morvane {
namespace {

using bridge::BrokerError;
using bridge::BrokerErrorKind;
using bridge::BrokerResult;

// Translates each client error and compares kind, code and text. A nonzero code is put before the
// text, as in "Error 504: Not connected"; code 0 leaves the text bare. The time-out row opens with
// "Request timed out after", while the row carrying those words behind "late: " comes out as
// refused.
TEST(BrokerResultTest, ClientFailuresKeepTheirKindCodeAndLogText) {
  struct Case {
    broker::BrokerError in;
    BrokerErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {{-1, broker::err::NOT_CONNECTED, broker::err::NOT_CONNECTED_TEXT, std::nullopt}, BrokerErrorKind::not_connected,
       "Error 504: Not connected"},
      {{7, 0, "Request timed out after 10.0s: positions", std::nullopt}, BrokerErrorKind::timeout,
       "Request timed out after 10.0s: positions"},
      {{7, broker::err::REJECTED, broker::err::UNCOVERED_TEXT, std::nullopt}, BrokerErrorKind::refused,
       std::string("Error 201: ") + broker::err::UNCOVERED_TEXT},
      // The client's own failure without a code is still the call's refusal, never a time-out.
      {{-1, 0, "Position read failed", std::nullopt}, BrokerErrorKind::refused, "Position read failed"},
      {{-1, 0, "late: Request timed out after 1.0s", std::nullopt}, BrokerErrorKind::refused,
       "late: Request timed out after 1.0s"},
  };
  for (const auto& c : cases) {
    BrokerError e = BrokerError::from(c.in);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    // The code passes through unchanged, 0 included, so callers can still tell broker codes apart
    // within one kind.
    EXPECT_EQ(e.code, c.in.code) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
}

// A result holds either a value or an error, and both convert to it implicitly. Comparing a failed
// one with a value gives false, and reading its value throws, so callers must check ok() or supply
// a fallback.
TEST(BrokerResultTest, AFailedCallIsNeverReadAsAValue) {
  BrokerResult<double> none = BrokerError::not_connected();
  BrokerResult<double> zero = 0.0;
  EXPECT_FALSE(none.ok());
  EXPECT_FALSE(none == 0.0);  // a failed read is not "0"
  EXPECT_TRUE(zero == 0.0);
  EXPECT_EQ(none.value_or(-1.0), -1.0);
  EXPECT_EQ(none.error().message(), "IB not connected");
  EXPECT_THROW((void)none.value(), std::logic_error);

  // Here false is a successful answer: ok() speaks of the call, not of what it returned. Only a
  // call that went through equals false, so a refusal cannot pass for "nothing to cancel".
  BrokerResult<bool> nothing_to_cancel = false;
  EXPECT_TRUE(nothing_to_cancel.ok());
  EXPECT_TRUE(nothing_to_cancel == false);
  EXPECT_FALSE(BrokerResult<bool>(BrokerError::refused("no")) == false);
}

}  // namespace
}  // namespace morvane
