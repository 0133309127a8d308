// vx340: the monitor window on the serial port bound to COM1..COM16.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/rovan_app.h"
#include "link/posix_serial.h"

int main(int argc, char** argv) {
  // Answered before Qt starts, so it works without a display.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vx340 %s\n", VX340_VERSION);
    return 0;
  }
  QApplication qt(argc, argv);
  // Lets the desktop match the window to its menu entry and icon.
  QGuiApplication::setDesktopFileName("vx340");
  vx340::CRovanApp app(std::make_unique<vx340::PosixSerialLine>());
  app.InitInstance();
  return 0;
}
