#pragma once
// A service signal signed with `key`: fresh at `now`, expiring on `expiry`,
// with `overrides` set before the signature.
#include <string>

#include "common/json.h"
#include "common/time_util.h"
#include "signals/signal_validator.h"

namespace morvane::test {

inline Json signed_signal(const std::string& id, double now, const std::string& expiry, const std::string& key,
                          const Json& overrides = Json::object()) {
  Json s = {{"signal_id", id},
            {"strategy_id", "alpha"},
            {"symbol", "SPXW"},
            {"instrument_type", "OPT"},
            {"strike", 5850.0},
            {"right", "C"},
            {"expiry", expiry},
            {"entry_price", 2.0},
            {"sequence_no", 42},
            {"max_age_sec", 120},
            {"created_at_utc", timeutil::iso_utc(now - 1)},
            {"valid_until_utc", timeutil::iso_utc(now + 300)}};
  for (const auto& [k, v] : overrides.items()) s[k] = v;
  s["signature"] = compute_hmac(s, key);
  return s;
}

}  // namespace morvane::test
