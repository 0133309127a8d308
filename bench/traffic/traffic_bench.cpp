// The traffic window's CPU, shown offscreen with a few thousand rows in it:
// while nothing arrives (it must cost nothing: no timer runs, nothing is
// redrawn), and while a request and its answer arrive every 600 ms, as the
// monitor polls. Events go into the window's engine observer from a timer.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/figures.h"
#include "link/crc.h"
#include "link/engine.h"
#include "link/frame.h"
#include "traffic/traffic_window.h"

namespace {

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One status poll: the request and its 18-register answer.
void Poll(vx340::TrafficLog& log, uint64_t nowMs) {
  vx340::RequestFrame request;
  vx340::BuildReadRequest(request, 1, 31, 18);
  vx340::LinkEvent sent;
  sent.kind = vx340::LinkEvent::Kind::Request;
  sent.timeMs = nowMs;
  sent.bytes = {request.bytes.begin(), request.bytes.end()};
  log.OnLinkEvent(sent);
  std::vector<uint8_t> answer{1, 3, 36};
  answer.resize(3 + 36, 0);
  const uint16_t crc = vx340::Crc16Modbus(answer.data(), static_cast<uint16_t>(answer.size()));
  answer.push_back(static_cast<uint8_t>(crc));
  answer.push_back(static_cast<uint8_t>(crc >> 8));
  vx340::LinkEvent ended;
  ended.kind = vx340::LinkEvent::Kind::Answer;
  ended.timeMs = nowMs + 12;
  ended.request = sent.bytes;
  ended.bytes = answer;
  ended.latencyMs = 12;
  log.OnLinkEvent(ended);
}

// The process's CPU over `seconds` of the event loop, in % of a core.
double CpuShare(int seconds) {
  const double cpu = CpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  return 100.0 * (CpuSeconds() - cpu) / (static_cast<double>(wall.elapsed()) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  constexpr int kSeconds = 10;
  vx340::PortState port;
  vx340::LinkEngine engine(port);
  vx340::TrafficWindow window(engine);
  uint64_t now = 0;
  for (int i = 0; i < 2000; ++i, now += 600) Poll(window.log(), now);
  window.Show();
  QApplication::processEvents();
  CpuShare(1);  // the first layout and paint

  const double idle = CpuShare(kSeconds);
  vx340::bench::Figure("traffic window open, nothing arriving: CPU (" + std::to_string(kSeconds) + " s)", idle,
                       "% of a core", "~0");

  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    Poll(window.log(), now);
    now += 600;
  });
  poll.start(600);
  const double busy = CpuShare(kSeconds);
  poll.stop();
  vx340::bench::Figure("traffic window open, a poll every 600 ms: CPU (" + std::to_string(kSeconds) + " s)", busy,
                       "% of a core", "-");
  std::fprintf(stderr, "rows shown: %d\n", window.RowCount());
  return 0;
}
