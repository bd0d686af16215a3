#pragma once
// The filled dashboard, dark, for a scene that runs with the Arabic layer
// installed (see zzz_dashboard_arabic_scene.cpp).
#include "screenshots/scene.h"

namespace morvane::shots {

void shoot_dashboard_in_arabic(SceneContext& ctx);

}  // namespace morvane::shots
