#pragma once
// The service's Modbus TCP face: other programs read the line's modules
// through the service instead of fighting over the serial port. Reads and
// the allowed writes queue on the line poller with the service's own polls;
// status registers of a module polled recently come from the last poll.
// Non-blocking sockets served from the daemon's poll loop; no Qt.
#include <poll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "poller/line_poller.h"
#include "service/config.h"

namespace vx340::service {

// MBAP header (transaction, protocol 0, length, unit) and the longest PDU.
inline constexpr size_t kMbapHeaderBytes = 7;
inline constexpr size_t kMaxPduBytes = 253;
inline constexpr size_t kMaxAduBytes = kMbapHeaderBytes - 1 + 1 + kMaxPduBytes;  // 260

// Exception codes the face answers with.
inline constexpr uint8_t kIllegalFunction = 0x01;
inline constexpr uint8_t kIllegalDataAddress = 0x02;
inline constexpr uint8_t kIllegalDataValue = 0x03;
inline constexpr uint8_t kGatewayPathUnavailable = 0x0A;
inline constexpr uint8_t kGatewayTargetFailed = 0x0B;

struct FaceRequest {
  uint16_t transaction = 0;
  uint8_t unit = 0;
  uint8_t function = 0;
  std::vector<uint8_t> data;  // the PDU after the function byte
};

struct ParsedAdu {
  enum class Status : uint8_t { NeedMore, Request, Garbage };
  Status status = Status::NeedMore;
  size_t used = 0;  // bytes of one whole ADU, with Request
  FaceRequest request;
};

// One ADU from the front of `data`. Garbage: a protocol id other than 0 or
// a length outside 2 to 254 (unit and function at least, the longest PDU).
ParsedAdu ParseAdu(const uint8_t* data, size_t size);

// The answer ADU with `pdu` (function byte first), and an exception answer.
std::vector<uint8_t> AnswerAdu(uint16_t transaction, uint8_t unit, const std::vector<uint8_t>& pdu);
std::vector<uint8_t> ExceptionAdu(uint16_t transaction, uint8_t unit, uint8_t function, uint8_t code);

// What the face knows of a module without asking the line.
struct ModuleView {
  bool offline = false;
  bool haveStatus = false;
  uint64_t ageMs = 0;  // of the status registers
  std::array<uint16_t, 18> status{};
};

struct FacePolicy {
  bool cache = true;
  uint64_t cacheAgeMs = 1200;
  std::vector<unsigned> writes{29, 30};
};

// What to do with one request: answer at once, read through the line, or
// write through it.
struct FaceDecision {
  enum class Kind : uint8_t { Answer, Read, Write };
  Kind kind = Kind::Answer;
  std::vector<uint8_t> answer;  // with Answer: the whole ADU
  bool fromCache = false;
  unsigned start = 0;
  unsigned count = 0;
  uint16_t value = 0;
};

using ModuleLookup = std::function<std::optional<ModuleView>(unsigned unit)>;  // nullopt: not on the line
FaceDecision Decide(const FaceRequest& request, const FacePolicy& policy, const ModuleLookup& lookup);

struct FaceCounts {
  uint64_t connections = 0;
  uint64_t refusedConnections = 0;  // beyond max_clients
  uint64_t dropped = 0;             // garbage, a full buffer, too many waiting, a request left unfinished
  uint64_t requests = 0;
  uint64_t cacheAnswers = 0;
  uint64_t lineReads = 0;
  uint64_t lineWrites = 0;
  uint64_t exceptions = 0;
};

class Face {
 public:
  using Log = std::function<void(const std::string&)>;
  using Clock = std::function<uint64_t()>;

  Face(FaceConfig config, uint64_t cacheAgeMs, poller::LinePoller& poller, Clock clock, Log log);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // Binds and listens; false with `error`.
  bool Listen(std::string* error);
  uint16_t port() const { return boundPort_; }

  // The loop's part: the fds to wait on, then what they say.
  void AddFds(std::vector<pollfd>& fds) const;
  void Pump();

  size_t clients() const { return clients_.size(); }
  const FaceCounts& counts() const { return counts_; }

  // Bounds: requests of one client waiting on the line, and its buffers.
  static constexpr size_t kMaxWaitingPerClient = 16;
  static constexpr size_t kMaxOutBytes = 64 * 1024;
  // A request begun and not finished within this is dropped with its
  // client (a trickle of a byte a second would hold a place for minutes).
  static constexpr uint64_t kUnfinishedRequestMs = 5000;
  // With every place taken, a new connection takes the place of the client
  // that has sent nothing for longest, once that is this long.
  static constexpr uint64_t kIdleGivesWayMs = 10000;

 private:
  struct Client {
    int fd = -1;
    uint64_t id = 0;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    size_t waiting = 0;
    bool drop = false;
    uint64_t heardMs = 0;          // accepted, or bytes last received
    uint64_t unfinishedSince = 0;  // when the unfinished request in `in` began
  };
  void Accept();
  void ReadFrom(Client& c);
  void WriteTo(Client& c);
  void Handle(Client& c, const FaceRequest& r);
  void Send(uint64_t clientId, std::vector<uint8_t> adu, bool settlesWait);
  Client* FindClient(uint64_t id);

  FaceConfig config_;
  FacePolicy policy_;
  poller::LinePoller& poller_;
  Clock clock_;
  Log log_;
  int listenFd_ = -1;
  uint16_t boundPort_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  uint64_t nextClient_ = 1;
  FaceCounts counts_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// A listening TCP socket, non-blocking, SO_REUSEADDR; -1 with `error`.
int ListenTcp(const std::string& host, uint16_t port, std::string* error, uint16_t* bound);

}  // namespace vx340::service
