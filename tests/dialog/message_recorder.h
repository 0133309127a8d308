/*
 * Installs a message box handler for as long as one object lives: boxes are kept in the order
 * shown and answered with IDOK, and the destructor puts the previous handler back.
 */
#pragma once
// Answers message boxes for one test and remembers what they said.
#include <string>
#include <vector>

#include "dialog/dialog.h"

namespace vx340::testing {

struct ShownBox {
  std::string text;
  std::string caption;
  dlg::MessageKind kind;
};

class MessageRecorder {
 public:
  MessageRecorder() {
    previous_ = dlg::SetMessageBoxHandler([this](const std::string& text, const std::string& caption, dlg::MessageKind kind) {
      boxes.push_back(ShownBox{text, caption, kind});
      return dlg::IDOK;
    });
  }
  ~MessageRecorder() { dlg::SetMessageBoxHandler(std::move(previous_)); }
  // The installed handler holds this object's address, which a copy would not share.
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  std::vector<ShownBox> boxes;

 private:
  dlg::MessageBoxHandler previous_;
};

}  // namespace vx340::testing
