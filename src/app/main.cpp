// vx340: the monitor window on the serial port bound to COM1..COM16.
#include <QApplication>
#include <memory>

#include "app/rovan_app.h"
#include "link/posix_serial.h"

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  vx340::CRovanApp app(std::make_unique<vx340::PosixSerialLine>());
  app.InitInstance();
  return 0;
}
