# Turns MORVANE_SERVICE_URL into an XOR byte table in a generated header.
# A plain ws:// base is accepted only for a loopback host: the device token
# must never travel in clear.
string(REGEX REPLACE "/+$" "" _morvane_url "${MORVANE_SERVICE_URL}")
if(_morvane_url MATCHES "^ws://([^/:]+|\\[[^]]+\\])")
  set(_host "${CMAKE_MATCH_1}")
  if(NOT (_host STREQUAL "localhost" OR _host MATCHES "^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$" OR _host STREQUAL "[::1]"))
    message(FATAL_ERROR "MORVANE_SERVICE_URL: plain ws:// is allowed only for a loopback host")
  endif()
elseif(NOT _morvane_url MATCHES "^wss://[^/]+")
  message(FATAL_ERROR "MORVANE_SERVICE_URL must start with wss:// (or ws:// for loopback)")
endif()

math(EXPR _key "${MORVANE_SERVICE_KEY}" OUTPUT_FORMAT DECIMAL)
if(_key LESS 1 OR _key GREATER 255)
  message(FATAL_ERROR "MORVANE_SERVICE_KEY must be one byte, not zero")
endif()
string(HEX "${_morvane_url}" _hex)
string(LENGTH "${_hex}" _hexlen)
set(_bytes "")
set(_i 0)
while(_i LESS _hexlen)
  string(SUBSTRING "${_hex}" ${_i} 2 _pair)
  math(EXPR _b "0x${_pair} ^ ${_key}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND _bytes "${_b}, ")
  math(EXPR _i "${_i} + 2")
endwhile()
math(EXPR _keyhex "${_key}" OUTPUT_FORMAT HEXADECIMAL)
set(MORVANE_ENDPOINT_HEADER_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${MORVANE_ENDPOINT_HEADER_DIR}/morvane_endpoint_table.h" CONTENT
"// Generated at configure time. Do not edit.
#pragma once
namespace morvane::endpoint_detail {
inline constexpr unsigned char kTable[] = { ${_bytes}};
inline constexpr unsigned char kKey = ${_keyhex};
}
")
