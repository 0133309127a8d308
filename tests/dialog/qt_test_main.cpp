// GoogleTest main for suites with real widgets: Qt on the offscreen platform,
// one QApplication for the whole run, and message boxes that never block.
#include <gtest/gtest.h>

#include <QApplication>

#include "dialog/dialog.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // A box a test did not expect fails that test instead of waiting for a click.
  vx340::dlg::SetMessageBoxHandler([](const std::string& text, const std::string&, vx340::dlg::MessageKind) {
    ADD_FAILURE() << "unexpected message box: " << text;
    return vx340::dlg::IDOK;
  });
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
