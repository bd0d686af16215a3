/*
 * Builds the refusal texts that carry an order id, a state or amounts; fixed texts are constants
 * in the header.
 */
#include "broker/errors.h"

#include "common/text_format.h"

namespace morvane::broker::err {

std::string cancel_refused_text(int order_id, const std::string& state) {
  return "OrderId " + std::to_string(order_id) + " that needs to be cancelled cannot be cancelled, state: " + state +
         ".";
}

std::string cancel_not_found_text(int order_id) {
  return "OrderId " + std::to_string(order_id) + " that needs to be cancelled is not found.";
}

// Amounts print with two decimals: 2500.5 becomes [2500.50 USD]. The currency is part of the text,
// not an argument.
std::string insufficient_funds_text(double equity_with_loan, double initial_margin) {
  return "Order rejected - reason:YOUR ORDER IS NOT ACCEPTED. IN ORDER TO OBTAIN THE DESIRED POSITION YOUR EQUITY "
         "WITH LOAN VALUE [" +
         text::fixed(equity_with_loan, 2) + " USD] MUST EXCEED THE INITIAL MARGIN [" + text::fixed(initial_margin, 2) +
         " USD]";
}

}  // namespace morvane::broker::err
