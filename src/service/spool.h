#pragma once
// The line service's spool: every sample is appended here before it is
// published, and stays until the broker has acknowledged it, so a broker
// that is away, or a restart of the service, loses nothing and replays in
// order. Files of records in one folder; each record carries its id and a
// CRC, so a record torn by a crash or a power cut is found and cut off at
// the next start. At the size bound the oldest file goes, delivered or not
// (counted as dropped), so a broker away for ever cannot fill the disk.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx340::service {

struct SpoolRecord {
  uint64_t id = 0;  // rising, never reused: the samples' seq
  std::string topic;
  std::string payload;
};

class Spool {
 public:
  // Opens (makes) the folder and finds what an earlier run left: the ids,
  // the acknowledged mark, a torn last record (cut off). Null with `error`.
  static std::unique_ptr<Spool> Open(const std::string& dir, uint64_t maxBytes, std::string* error,
                                     uint64_t segmentBytes = 0);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // The id the next Append gets.
  uint64_t nextId() const { return nextId_; }
  // Writes a record (not yet synced to the disk); false when the disk
  // refuses it (`lastError`), and then the record is not kept.
  bool Append(const std::string& topic, const std::string& payload);
  // Makes what was appended survive a power cut.
  void Sync();

  // Records from the oldest not acknowledged on, in order, from a read
  // cursor: Next gives the record after the last one given.
  std::optional<SpoolRecord> Next();
  // Back to the oldest not acknowledged (after the broker went away).
  void Rewind();
  // Everything up to `id` is delivered. Files wholly delivered are
  // removed; the mark is saved (by Flush, or at once with `save`).
  void Ack(uint64_t id, bool save = false);
  // Saves the acknowledged mark.
  void Flush();

  // The last id delivered (or dropped at the bound); 0: none.
  uint64_t acked() const { return acked_; }
  // Records kept and not yet delivered.
  uint64_t pending() const { return nextId_ - 1 - acked_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t dropped() const { return dropped_; }        // records removed at the bound, undelivered
  uint64_t cutOff() const { return cutOff_; }          // torn or damaged records found at the start
  const std::string& lastError() const { return lastError_; }

 private:
  struct Segment {
    uint64_t firstId = 0;
    uint64_t lastId = 0;  // firstId - 1 while empty
    uint64_t bytes = 0;
    std::string path;
  };
  Spool(std::string dir, uint64_t maxBytes, uint64_t segmentBytes);
  bool Load(std::string* error);
  bool Scan(Segment& segment);
  bool StartSegment();
  void EnforceBound();
  void RemoveDelivered();
  bool OpenReader();

  std::string dir_;
  uint64_t maxBytes_;
  uint64_t segmentBytes_;
  std::vector<Segment> segments_;
  int writeFd_ = -1;
  uint64_t nextId_ = 1;
  uint64_t acked_ = 0;
  uint64_t savedAck_ = 0;
  uint64_t bytes_ = 0;
  uint64_t dropped_ = 0;
  uint64_t cutOff_ = 0;
  bool dirty_ = false;
  std::string lastError_;
  // The read cursor: the file and offset of the next record to give.
  int readFd_ = -1;
  size_t readSegment_ = 0;
  uint64_t readOffset_ = 0;
  uint64_t readNextId_ = 0;
};

}  // namespace vx340::service
