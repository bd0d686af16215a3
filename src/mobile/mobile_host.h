#pragma once
// What the phone server asks of the window that hosts it. The composition
// root implements it over the services it owns; each connection may be absent.
namespace morvane {
class MarketDataConnection;
namespace equity {
class ManualTradeConnection;
}
}  // namespace morvane

namespace morvane::mobile {

class MobileHost {
 public:
  virtual ~MobileHost() = default;
  // The isolated market-data connection, or nullptr when it could not be built.
  virtual MarketDataConnection* market_data() = 0;
  // The manual trading connection, or nullptr when it could not be built.
  virtual equity::ManualTradeConnection* manual_trade() = 0;
};

}  // namespace morvane::mobile
