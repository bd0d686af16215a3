#pragma once
// Colour checks on grabbed widgets and screenshots.
#include <QColor>
#include <QImage>
#include <QRect>
#include <algorithm>
#include <map>

namespace morvane::test {

// The most frequent opaque colour within `r` of the image.
inline QColor dominant_color(const QImage& img, QRect r) {
  r = r.intersected(img.rect());
  std::map<QRgb, int> counts;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) ++counts[img.pixel(x, y) | 0xff000000];
  if (counts.empty()) return {};
  return QColor(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                  return a.second < b.second;
                })->first);
}

// Pixels of exactly this colour (alpha ignored).
inline int count_color(const QImage& img, const QColor& c) {
  const QRgb want = c.rgb() & 0xffffff;
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if ((img.pixel(x, y) & 0xffffff) == want) ++n;
  return n;
}

inline bool has_color(const QImage& img, const QColor& c) { return count_color(img, c) > 0; }

}  // namespace morvane::test
