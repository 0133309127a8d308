#pragma once
// A libmodbus RTU slave on the master side of a pseudo-terminal, serving in
// its own thread: the independent implementation our link layer and the
// simulator are checked (and measured) against.
#include <fcntl.h>
#include <modbus.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <thread>

namespace vx340::sim::test {

class ModbusSlave {
 public:
  ModbusSlave(int address = 1, int registers = 128) {
    termios raw{};
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    char name[PATH_MAX] = {};
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) return;
    path_ = name;
    ctx_ = modbus_new_rtu(name, 9600, 'N', 8, 1);
    map_ = modbus_mapping_new(0, 0, registers, 0);
    if (!ctx_ || !map_) return;
    modbus_set_slave(ctx_, address);
    // Serve on the master descriptor we already hold; the pty path is for the other side.
    modbus_set_socket(ctx_, master_);
    modbus_set_indication_timeout(ctx_, 0, 100000);
    ok_ = true;
  }
  ~ModbusSlave() {
    Stop();
    if (map_) modbus_mapping_free(map_);
    if (ctx_) modbus_free(ctx_);  // not modbus_close: it would restore settings it never saved
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  ModbusSlave(const ModbusSlave&) = delete;
  ModbusSlave& operator=(const ModbusSlave&) = delete;

  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }
  // Serves in the calling thread until Stop() (from another thread).
  void Serve() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_.load()) {
      const int rc = modbus_receive(ctx_, query);
      if (rc > 0) {
        modbus_reply(ctx_, query, rc, map_);
        ++served_;
      } else if (rc < 0 && errno != ETIMEDOUT) {
        modbus_flush(ctx_);
      }
    }
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  uint16_t* registers() { return map_->tab_registers; }
  long served() const { return served_.load(); }

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so the master side reads no EIO before a user comes
  std::string path_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> served_{0};
  bool ok_ = false;
};

}  // namespace vx340::sim::test
