#include "main/app_lang.h"

#include "common/text_format.h"

namespace morvane {

#ifdef MORVANE_APP_LANG
const char* const APP_LANG = MORVANE_APP_LANG;
#else
const char* const APP_LANG = "ar";  // no build setting: the Arabic interface
#endif

bool is_english_ui(std::string_view lang) { return text::to_lower(text::trim(lang)) == "en"; }

}  // namespace morvane
