#pragma once
// The interface language chosen when the program is built.
#include <string_view>

namespace morvane {

// "en" in the English build; any other value gives the Arabic interface.
extern const char* const APP_LANG;

// "en" after trimming and lower-casing.
bool is_english_ui(std::string_view lang);

}  // namespace morvane
