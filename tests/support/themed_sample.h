#pragma once
// A disabled input and a hovered button, shown with whatever theme the
// application carries, and the colours they came out in.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "support/pixels.h"
#include "support/qt_wait.h"

namespace morvane::test {

struct ThemedSample {
  bool shown = false;
  QColor disabled_background;
  int disabled_text_pixels = 0;  // pixels of `text_color`
  QColor hovered_background;
  QColor hovered_border;  // the left border of the button
};

inline ThemedSample sample_themed_widgets(const QColor& text_color) {
  ThemedSample out;
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  // Full blocks paint whole pixels of the text colour.
  auto* input = new QLineEdit(QString(6, QChar(0x2588)), &window);
  input->setEnabled(false);
  auto* button = new QPushButton(&window);
  button->setMinimumSize(120, 40);
  button->setFocusPolicy(Qt::NoFocus);  // the focus border would cover the hover border
  layout->addWidget(input);
  layout->addWidget(button);
  window.resize(300, 160);
  if (!(out.shown = qt_show_and_wait(window))) return out;

  QImage field = input->grab().toImage();
  out.disabled_background = dominant_color(field, field.rect().adjusted(3, 3, -3, -3));
  out.disabled_text_pixels = count_color(field, text_color);

  // From outside the button onto it, so it sees the mouse arrive.
  QTest::mouseMove(&window, QPoint(2, 2));
  QTest::mouseMove(button, button->rect().center());
  qt_wait_until([&] { return button->underMouse(); });
  qt_drain();
  QImage hovered = button->grab().toImage();
  out.hovered_background = dominant_color(hovered, hovered.rect().adjusted(4, 4, -4, -4));
  out.hovered_border = dominant_color(hovered, QRect(0, 8, 1, hovered.height() - 16));
  return out;
}

}  // namespace morvane::test
