// What the operator needs of a dialog's layout, checked the same way on the
// template (dialog units) and on the live dialog (pixels): every control
// inside the dialog and clear of the others, the tab stops in the order
// the operator works through them, and every control that the plug-in
// addresses there once; and on the live dialog, every label whole in its
// control in the dialog's font. The .rc file is the one source of the
// layout.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog_driver.h"
#include "resource_reader.h"

namespace dialog_test {

inline std::string ControlName(const DialogControl& control) {
  return std::to_string(control.id) + " " + control.className + " \"" + control.text + "\"";
}

inline bool IsGroupBox(const DialogControl& control) {
  return control.className == "Button" && (control.style & BS_TYPEMASK) == BS_GROUPBOX;
}

inline bool Contains(const RECT& outer, const RECT& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

// Every control inside width x height, none overlapping another; a group
// box may hold controls that lie wholly inside it.
inline void ExpectControlsClear(const std::vector<DialogControl>& controls, int width, int height) {
  const RECT dialog{0, 0, width, height};
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const DialogControl& a = controls[i];
    EXPECT_TRUE(Contains(dialog, a.rect) && a.rect.right > a.rect.left &&
                a.rect.bottom > a.rect.top)
        << ControlName(a) << " is not inside the " << width << " x " << height << " dialog";
    for (std::size_t j = i + 1; j < controls.size(); ++j) {
      const DialogControl& b = controls[j];
      RECT overlap{};
      if (!IntersectRect(&overlap, &a.rect, &b.rect)) continue;
      const bool held = (IsGroupBox(a) && Contains(a.rect, b.rect)) ||
                        (IsGroupBox(b) && Contains(b.rect, a.rect));
      EXPECT_TRUE(held) << ControlName(a) << " overlaps " << ControlName(b);
    }
  }
}

// The ids of the visible tab stops, in tab order.
inline std::vector<int> TabOrder(const std::vector<DialogControl>& controls) {
  std::vector<int> order;
  for (const DialogControl& control : controls) {
    if ((control.style & (WS_TABSTOP | WS_VISIBLE)) == (WS_TABSTOP | WS_VISIBLE)) {
      order.push_back(control.id);
    }
  }
  return order;
}

// Each id once among the controls.
inline void ExpectEachOnce(const std::vector<DialogControl>& controls,
                           const std::vector<int>& ids) {
  for (int id : ids) {
    int found = 0;
    for (const DialogControl& control : controls) found += control.id == id;
    EXPECT_EQ(found, 1) << "control " << id;
  }
}

// Every label of the live dialog (MeasureLabels) has the room it needs: a
// label cut at the control's edge, or broken onto a line the control does
// not show, is not read.
inline void ExpectLabelsFit(const std::vector<LabelRoom>& labels) {
  EXPECT_FALSE(labels.empty()) << "no label measured";
  for (const LabelRoom& label : labels) {
    EXPECT_TRUE(label.needed.cx <= label.room.cx && label.needed.cy <= label.room.cy)
        << "control " << label.id << " \"" << label.text << "\" needs " << label.needed.cx << " x "
        << label.needed.cy << " pixels and has " << label.room.cx << " x " << label.room.cy;
  }
}

}  // namespace dialog_test
