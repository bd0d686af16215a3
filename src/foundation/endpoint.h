#pragma once
// The signal service's addresses. The base address is a build setting held
// only as an XOR table and rebuilt on use; nothing else holds or builds it.
#include <optional>
#include <string>
#include <string_view>

namespace morvane::endpoint {

inline constexpr const char* PUBLIC_TOKEN = "<signal_server>";
inline constexpr const char* SERVICE_DISPLAY_NAME = "Tavrin SPX Private Signal Service";

// The base address without a trailing "/"; empty when the built-in base is a
// plain-text address of a host that is not loopback (refused).
std::string get_wss_url();
// "wss://" -> "https://", "ws://" -> "http://".
std::string get_api_base();
// get_wss_url() + "/ws/v1?device_id=" + percent-encoded id.
std::string get_ws_endpoint(std::string_view device_id);
// get_api_base() + path, with a leading "/" added when missing.
std::string get_api_endpoint(std::string_view path);
std::string public_host();
std::string public_service_name();

// The same rules on an explicit base, for services given their base by
// constructor (tests and the demo point them at loopback).
std::string api_base_of(std::string_view base);
std::string ws_endpoint_of(std::string_view base, std::string_view device_id);
std::string api_endpoint_of(std::string_view base, std::string_view path);

// True for wss:// and https:// bases, and for ws:// or http:// on loopback only.
bool base_allowed(std::string_view base);
bool is_loopback_host(std::string_view host);

// Host part of a base address: after the first "://", up to the first "/".
std::string host_of(std::string_view base);
std::string _extract_host();

// Every character but RFC 3986's unreserved ones percent-encoded.
std::string percent_encode(std::string_view text);

// Whether the text holds the service host in any letter case: what redaction would change.
bool mentions_service_host(std::string_view text);
// The length of the host that search looks for; 0 when there is none.
std::size_t service_host_length();
// Replaces the service host (with its schemes), in any letter case, by the placeholder.
std::string redact_text(std::string_view text);
inline std::string redact_text(const char* text) { return text ? redact_text(std::string_view(text)) : std::string(); }

}  // namespace morvane::endpoint
