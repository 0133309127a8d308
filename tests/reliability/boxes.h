#pragma once
// Records the message boxes shown while it lives, answering each with OK.
#include <string>
#include <vector>

#include "dialog/dialog.h"

namespace vx340::testing {

class Boxes {
 public:
  Boxes() {
    previous_ = dlg::SetMessageBoxHandler([this](const std::string& text, const std::string&, dlg::MessageKind) {
      texts.push_back(text);
      details.push_back(dlg::MessageDetail());
      return dlg::IDOK;
    });
  }
  ~Boxes() { dlg::SetMessageBoxHandler(std::move(previous_)); }
  Boxes(const Boxes&) = delete;
  Boxes& operator=(const Boxes&) = delete;

  std::vector<std::string> texts;
  std::vector<std::string> details;  // the detail line under each text

 private:
  dlg::MessageBoxHandler previous_;
};

}  // namespace vx340::testing
