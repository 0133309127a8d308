// GoogleTest main for the reliability suites: one QApplication on the
// offscreen platform, and message boxes that never block (a test that does
// not expect a box fails).
#include <gtest/gtest.h>

#include <QApplication>

#include "dialog/dialog.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  vx340::dlg::SetMessageBoxHandler([](const std::string& text, const std::string&, vx340::dlg::MessageKind) {
    ADD_FAILURE() << "unexpected message box: " << text;
    return vx340::dlg::IDOK;
  });
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
