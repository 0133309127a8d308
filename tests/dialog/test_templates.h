/*
 * Supplies the template that the exchange and window tests share. A dialog calls
 * RegisterExchangeTemplate first and then passes kExchangeTemplate to its base class, so the id is
 * known by the time the dialog is built.
 */
#pragma once
// A small template with one control of each kind the exchange handles,
// registered under an id no shipped template uses.
#include "dialog/dialog.h"

namespace vx340::testing {

// Must stay equal to the "id" in the JSON below.
inline constexpr int kExchangeTemplate = 9001;

inline void RegisterExchangeTemplate() {
  // A static local is initialised once, so only the first call parses and registers. As the
  // function is inline, all test files in one program share this flag.
  static const bool done = [] {
    dlg::RegisterDialogTemplate(dlg::ParseDialogTemplate(R"({
      "id": 9001, "size": [200, 120], "caption": "exchange", "font": ["宋体", 12],
      "controls": [
        {"id": 2001, "kind": "edit", "rect": [10, 10, 40, 14]},
        {"id": 2002, "kind": "edit", "rect": [10, 30, 40, 14]},
        {"id": 2003, "kind": "edit", "rect": [10, 50, 40, 14]},
        {"id": 2004, "kind": "edit", "rect": [60, 10, 60, 30], "style": ["multiline", "readonly"]},
        {"id": 2005, "kind": "check", "text": "box", "rect": [60, 50, 40, 10]},
        {"id": 2006, "kind": "combo", "rect": [60, 70, 40, 60], "items": ["x", "y", "z"]},
        {"id": 2008, "kind": "check", "text": "继电器1 ", "rect": [130, 10, 37, 10], "style": ["lefttext"]},
        {"id": 2007, "kind": "button", "text": "off", "rect": [130, 70, 40, 14], "style": ["disabled"]},
        {"id": 1, "kind": "button", "text": "OK", "rect": [130, 90, 40, 14], "style": ["default"]}
      ],
      "tabOrder": [2001, 2002, 2003, 2004, 2005, 2006, 2007, 1]
    })", kExchangeTemplate));
    return true;
  }();
  (void)done;
}

}  // namespace vx340::testing
