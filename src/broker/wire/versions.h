#pragma once
// Server versions of the broker protocol this codec speaks, and the gates
// between them that change the messages it carries. A gate is the first
// version that has the change.
namespace morvane::broker::wire {

inline constexpr int MIN_SERVER_VERSION = 176;
inline constexpr int TARGET_SERVER_VERSION = 193;

namespace gate {
// Symbol search answers carry a description and issuer id; contract
// detail requests an issuer id.
inline constexpr int BOND_ISSUERID = 176;
// Orders no longer carry the advisor profile field.
inline constexpr int FA_PROFILE_DESUPPORT = 177;
// Executions end with a pending price revision flag.
inline constexpr int PENDING_PRICE_REVISION = 178;
// Contract details of funds carry the fund fields.
inline constexpr int FUND_DATA_FIELDS = 179;
// Contract details carry the last trade date beside the expiry.
inline constexpr int LAST_TRADE_DATE = 182;
// Orders carry the customer account.
inline constexpr int CUSTOMER_ACCOUNT = 183;
// Orders carry the professional customer flag.
inline constexpr int PROFESSIONAL_CUSTOMER = 184;
// Open orders carry the bond accrued interest.
inline constexpr int BOND_ACCRUED_INTEREST = 185;
// Contract details end with the ineligibility reasons.
inline constexpr int INELIGIBILITY_REASONS = 186;
// Orders and cancels carry quote-request fields, from this version until
// UNDO_RFQ_FIELDS.
inline constexpr int RFQ_FIELDS = 187;
// Orders carry the include-overnight flag.
inline constexpr int INCLUDE_OVERNIGHT = 189;
// The quote-request fields are gone again.
inline constexpr int UNDO_RFQ_FIELDS = 190;
// Permanent ids may exceed 32 bits.
inline constexpr int PERM_ID_AS_LONG = 191;
// Cancels lose their version field and, like orders, carry the CME tagging
// fields (external operator, manual order indicator).
inline constexpr int CME_TAGGING_FIELDS = 192;
// Open orders carry the CME tagging fields.
inline constexpr int CME_TAGGING_FIELDS_IN_OPEN_ORDER = 193;
}  // namespace gate

inline bool has_rfq_fields(int version) { return version >= gate::RFQ_FIELDS && version < gate::UNDO_RFQ_FIELDS; }

}  // namespace morvane::broker::wire
