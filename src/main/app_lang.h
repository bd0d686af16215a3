#pragma once
// The interface language chosen when the program is built.
#include <string_view>

namespace morvane {

#ifdef MORVANE_APP_LANG
inline constexpr const char* APP_LANG = MORVANE_APP_LANG;
#else
inline constexpr const char* APP_LANG = "ar";  // no build setting: the Arabic interface
#endif

// "en" after trimming and lower-casing.
bool is_english_ui(std::string_view lang);

}  // namespace morvane
