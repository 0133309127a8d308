/*
 * Keeps messages on disk in numbered append-only files until they are acknowledged. Append gives a
 * record the next id and writes it to the last file; Next reads through a cursor of its own; Ack
 * moves a single mark, and ids above it are still to be delivered. Files leave from the front:
 * RemoveDelivered takes those below the saved mark, EnforceBound the oldest once the size bound is
 * passed. Load rebuilds this state from file names, records and the `acked` file, so ids must run
 * without a gap inside a file. There is no locking: calls must not overlap.
 */
#include "service/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vx340::service {
namespace {

constexpr uint32_t kMagic = 0x31535856;  // "VXS1"
constexpr size_t kHeader = 20;           // magic, body length, CRC, id
// Append and ParseRecord must share this limit, or a record could be written that the next start
// cuts off. It also caps the buffer Next allocates from a length read off the disk.
constexpr uint32_t kMaxBody = 1u << 20;

// The common reflected CRC-32, its table built on the first call. Passing an earlier result as
// `crc` continues over further data; 0 starts afresh.
uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Low byte first by shifting, whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
// Get32 must mirror it.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) { return static_cast<uint64_t>(Get32(p)) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

// Twenty digits hold the largest 64-bit id, so sorting the names sorts the ids; with ".seg" that
// makes the 24 characters Load looks for.
std::string SegmentName(uint64_t firstId) {
  char name[40];
  std::snprintf(name, sizeof name, "%020llu.seg", static_cast<unsigned long long>(firstId));
  return name;
}

// One record at `p` (n bytes available): its length, 0 when it is not whole
// and sound.
size_t ParseRecord(const uint8_t* p, size_t n, SpoolRecord* out) {
  if (n < kHeader || Get32(p) != kMagic) return 0;
  const uint32_t body = Get32(p + 4);
  // Checked before the CRC reads that far. The minimum of 2 is the topic length that starts every
  // body.
  if (body < 2 || body > kMaxBody || n < kHeader + body) return 0;
  if (Crc32(p + 12, 8 + body) != Get32(p + 8)) return 0;
  const uint8_t* b = p + kHeader;
  const size_t topicBytes = static_cast<size_t>(b[0]) | static_cast<size_t>(b[1]) << 8;
  // Without this the payload size below would wrap around.
  if (topicBytes + 2 > body) return 0;
  if (out != nullptr) {
    out->id = Get64(p + 12);
    out->topic.assign(reinterpret_cast<const char*>(b + 2), topicBytes);
    out->payload.assign(reinterpret_cast<const char*>(b + 2 + topicBytes), body - 2 - topicBytes);
  }
  return kHeader + body;
}

// A short write goes on where it stopped, an interrupted one is repeated. On false, part of the
// data may already be in the file.
bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Spool::Spool(std::string dir, uint64_t maxBytes, uint64_t segmentBytes)
    : dir_(std::move(dir)), maxBytes_(maxBytes), segmentBytes_(segmentBytes) {}

Spool::~Spool() {
  // Saves a mark acknowledged without `save`; otherwise those records would be sent again after
  // the restart.
  Flush();
  if (writeFd_ >= 0) {
    ::fdatasync(writeFd_);
    ::close(writeFd_);
  }
  if (readFd_ >= 0) ::close(readFd_);
}

std::unique_ptr<Spool> Spool::Open(const std::string& dir, uint64_t maxBytes, std::string* error,
                                   uint64_t segmentBytes) {
  // Files are removed whole, so this size is also what goes at once at the bound. A bound of 16
  // MiB gives files of 2 MiB.
  if (segmentBytes == 0) segmentBytes = std::clamp<uint64_t>(maxBytes / 8, 4096, 4u << 20);
  std::unique_ptr<Spool> spool(new Spool(dir, maxBytes, segmentBytes));
  if (!spool->Load(error)) return nullptr;
  return spool;
}

bool Spool::Load(std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec || !fs::is_directory(dir_, ec)) {
    if (error != nullptr) *error = "the spool folder " + dir_ + " cannot be made: " + ec.message();
    return false;
  }
  if (::access(dir_.c_str(), W_OK) != 0) {
    if (error != nullptr) *error = "the spool folder " + dir_ + " is not writable: " + std::strerror(errno);
    return false;
  }
  {
    std::ifstream in(dir_ + "/acked");
    unsigned long long mark = 0;
    // With no readable mark both stay 0, and the records found count as undelivered.
    if (in >> mark) acked_ = savedAck_ = mark;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 24 && name.ends_with(".seg")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Segment s;
    s.path = dir_ + "/" + name;
    s.firstId = std::strtoull(name.c_str(), nullptr, 10);
    // One below the first id, so that Scan expects the first record to carry the id in the file's
    // name.
    s.lastId = s.firstId - 1;
    if (!segments_.empty() && s.firstId <= segments_.back().lastId) {
      // Overlaps the one before: not ours to trust.
      ++cutOff_;
      fs::remove(s.path, ec);
      continue;
    }
    if (!Scan(s)) continue;
    segments_.push_back(s);
    bytes_ += s.bytes;
  }
  // The mark counts too: the files may be gone while it remains, and ids restarting below it would
  // be skipped by Next as delivered.
  uint64_t last = acked_;
  for (const Segment& s : segments_) last = std::max(last, s.lastId);
  nextId_ = last + 1;
  RemoveDelivered();
  // The last file is continued only if the next id follows its last record. With the mark at 50
  // and the last record 40, the next id is 51, and a later Scan would cut it off as out of
  // sequence.
  if (!segments_.empty() && segments_.back().bytes < segmentBytes_ && segments_.back().lastId + 1 == nextId_) {
    writeFd_ = ::open(segments_.back().path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (writeFd_ < 0 && !StartSegment()) {
    if (error != nullptr) *error = "the spool folder " + dir_ + " refuses a new file: " + lastError_;
    return false;
  }
  Rewind();
  return true;
}

// Reads a file's records; a torn or damaged tail is cut off.
bool Spool::Scan(Segment& s) {
  std::ifstream in(s.path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  SpoolRecord r;
  while (at < data.size()) {
    const size_t n = ParseRecord(data.data() + at, data.size() - at, &r);
    // Everything from the first bad record on is given up: without a sound length, the start of
    // the next one is unknown.
    if (n == 0 || r.id != s.lastId + 1) break;
    s.lastId = r.id;
    at += n;
  }
  if (at < data.size()) {
    ++cutOff_;
    if (::truncate(s.path.c_str(), static_cast<off_t>(at)) != 0) return false;
  }
  s.bytes = at;
  if (at == 0) {
    std::error_code ec;
    std::filesystem::remove(s.path, ec);
    return false;
  }
  return true;
}

// Syncs the old file before closing it, because Sync only reaches the file now open for writing.
bool Spool::StartSegment() {
  if (writeFd_ >= 0) {
    ::fdatasync(writeFd_);
    ::close(writeFd_);
    writeFd_ = -1;
  }
  Segment s;
  s.firstId = nextId_;
  s.lastId = nextId_ - 1;
  s.path = dir_ + "/" + SegmentName(nextId_);
  writeFd_ = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (writeFd_ < 0) {
    lastError_ = std::strerror(errno);
    return false;
  }
  // The new name must survive a power cut too.
  if (const int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  segments_.push_back(s);
  return true;
}

bool Spool::Append(const std::string& topic, const std::string& payload) {
  if (topic.size() > 0xFFFF || topic.size() + payload.size() + 2 > kMaxBody) {
    lastError_ = "the message is too long for the spool";
    return false;
  }
  Segment* current = segments_.empty() ? nullptr : &segments_.back();
  // An empty file takes a record of any size, so one larger than segmentBytes_ still finds a
  // place.
  if (writeFd_ < 0 || current == nullptr ||
      (current->bytes > 0 && current->bytes + kHeader + topic.size() + payload.size() > segmentBytes_)) {
    if (!StartSegment()) return false;
    current = &segments_.back();
  }
  std::vector<uint8_t> record;
  record.reserve(kHeader + 2 + topic.size() + payload.size());
  const uint32_t body = static_cast<uint32_t>(2 + topic.size() + payload.size());
  Put32(record, kMagic);
  Put32(record, body);
  Put32(record, 0);  // the CRC, below
  Put64(record, nextId_);
  record.push_back(static_cast<uint8_t>(topic.size()));
  record.push_back(static_cast<uint8_t>(topic.size() >> 8));
  record.insert(record.end(), topic.begin(), topic.end());
  record.insert(record.end(), payload.begin(), payload.end());
  const uint32_t crc = Crc32(record.data() + 12, 8 + body);
  for (int i = 0; i < 4; ++i) record[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
  // The id and the counts move only after the whole record is written, so after a failure the next
  // record gets the same id.
  if (!WriteAll(writeFd_, record.data(), record.size())) {
    lastError_ = std::strerror(errno != 0 ? errno : EIO);
    // No half record stays behind to be cut off later.
    if (::ftruncate(writeFd_, static_cast<off_t>(current->bytes)) != 0) {
      ::close(writeFd_);
      writeFd_ = -1;
    }
    return false;
  }
  current->bytes += record.size();
  current->lastId = nextId_;
  bytes_ += record.size();
  ++nextId_;
  EnforceBound();
  return true;
}

void Spool::Sync() {
  if (writeFd_ >= 0) ::fdatasync(writeFd_);
}

void Spool::EnforceBound() {
  while (bytes_ > maxBytes_ && segments_.size() > 1) {
    // A copy, since Flush may erase the front element through RemoveDelivered.
    const Segment oldest = segments_.front();
    if (oldest.lastId > acked_) {
      // Only undelivered records count. For a file with ids 1 to 100 and the mark at 30, that is
      // 100 - max(30, 0) = 70.
      dropped_ += oldest.lastId - std::max(acked_, oldest.firstId - 1);
      acked_ = oldest.lastId;
      dirty_ = true;
    }
    Flush();
    if (!segments_.empty() && segments_.front().firstId == oldest.firstId) {
      std::error_code ec;
      std::filesystem::remove(oldest.path, ec);
      bytes_ -= oldest.bytes;
      segments_.erase(segments_.begin());
    }
    if (readNextId_ <= acked_) Rewind();
  }
}

// Cumulative: one call covers all lower ids, and the mark never moves back. The clamp keeps an id
// not yet given out from making pending() wrap.
void Spool::Ack(uint64_t id, bool save) {
  id = std::min(id, nextId_ - 1);
  if (id <= acked_) return;
  acked_ = id;
  dirty_ = true;
  if (save) Flush();
}

// Written to a side file, synced, then renamed over the old one, so a crash leaves either the old
// number or the new one, not half of it. On failure dirty_ stays set and the next call tries
// again. Files are removed last, once the mark covering them is saved.
void Spool::Flush() {
  if (!dirty_) return;
  const std::string tmp = dir_ + "/acked.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string text = std::to_string(acked_) + "\n";
  const bool ok = WriteAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), (dir_ + "/acked").c_str()) != 0) return;
  if (const int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  savedAck_ = acked_;
  dirty_ = false;
  RemoveDelivered();
}

// Files wholly delivered, once the mark that says so is on the disk; the
// one being written stays.
void Spool::RemoveDelivered() {
  while (segments_.size() > 1 && segments_.front().lastId <= savedAck_) {
    const Segment& s = segments_.front();
    std::error_code ec;
    std::filesystem::remove(s.path, ec);
    bytes_ -= s.bytes;
    // A reader inside the removed file goes on at the start of the next, which becomes index 0; a
    // reader further on keeps its file, whose index drops by one.
    if (readSegment_ == 0) {
      if (readFd_ >= 0) ::close(readFd_);
      readFd_ = -1;
      readOffset_ = 0;
    } else {
      --readSegment_;
    }
    segments_.erase(segments_.begin());
  }
}

void Spool::Rewind() {
  if (readFd_ >= 0) ::close(readFd_);
  readFd_ = -1;
  readSegment_ = 0;
  readOffset_ = 0;
  // Picks the file by its last id; Next then reads past the delivered records in it. With files 1
  // to 100 and 101 to 150 and the mark at 120, it starts in the second file and gives 121 first.
  readNextId_ = acked_ + 1;
  while (readSegment_ + 1 < segments_.size() && segments_[readSegment_].lastId < readNextId_) ++readSegment_;
}

bool Spool::OpenReader() {
  if (readFd_ >= 0) return true;
  if (readSegment_ >= segments_.size()) return false;
  readFd_ = ::open(segments_[readSegment_].path.c_str(), O_RDONLY | O_CLOEXEC);
  return readFd_ >= 0;
}

std::optional<SpoolRecord> Spool::Next() {
  for (;;) {
    if (readSegment_ >= segments_.size() || !OpenReader()) return std::nullopt;
    const Segment& s = segments_[readSegment_];
    // `bytes` counts whole records only, so a half-written one is never read. At the end of the
    // last file the cursor stays, and a later call finds what was appended since.
    if (readOffset_ >= s.bytes) {
      if (readSegment_ + 1 >= segments_.size()) return std::nullopt;
      ::close(readFd_);
      readFd_ = -1;
      ++readSegment_;
      readOffset_ = 0;
      continue;
    }
    uint8_t head[kHeader];
    if (::pread(readFd_, head, kHeader, static_cast<off_t>(readOffset_)) != static_cast<ssize_t>(kHeader)) {
      return std::nullopt;
    }
    const uint32_t body = Get32(head + 4);
    std::vector<uint8_t> data(kHeader + std::min(body, kMaxBody));
    if (::pread(readFd_, data.data(), data.size(), static_cast<off_t>(readOffset_)) !=
        static_cast<ssize_t>(data.size())) {
      return std::nullopt;
    }
    SpoolRecord r;
    const size_t n = ParseRecord(data.data(), data.size(), &r);
    if (n == 0) return std::nullopt;
    readOffset_ += n;
    if (r.id < readNextId_ || r.id <= acked_) continue;
    readNextId_ = r.id + 1;
    return r;
  }
}

}  // namespace vx340::service
