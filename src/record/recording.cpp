/*
 * Turns status samples into the recording's CSV rows and reads such rows back. On the way in, a
 * RecordingParser gets the text in pieces, drops a leading byte-order mark, joins the pieces into
 * lines, checks the first line against the header and hands later lines to ParseRow. It writes
 * straight into the caller's RecordingRead, so both reading functions reset that object when the
 * text is refused. Finish must follow the last Feed, since only then is it known whether the text
 * stopped inside a row. The header, the row writer and ParseRow share one column order and have to
 * change together.
 */
#include "record/recording.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <algorithm>

#include "module/file_input.h"
#include "module/language.h"
#include "module/registers.h"

namespace vx340 {
namespace {

// ParseRecordingOutcome tries just these. An outcome left out here could still be written by
// RecordingCsvRow, but its rows would be skipped when read back.
constexpr LinkOutcome kOutcomes[] = {LinkOutcome::Answered,  LinkOutcome::Timeout,      LinkOutcome::BadCrc,
                                     LinkOutcome::Exception, LinkOutcome::OtherAddress, LinkOutcome::Rejected,
                                     LinkOutcome::PortLost,  LinkOutcome::Cancelled};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end and the month formula below
  // needs no leap case; January and February belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted by 399 first to get the floor;
  // the year within the era then stays in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 =
  // 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, 719468 those from 0000-03-01 to 1970-01-01. For 1970-01-01
  // itself: era 4, year 369 of it, day 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Exactly n ASCII digits at `at`, with no sign or space accepted. The length is checked here, so a
// caller may ask past the end; after a false, value may hold a part of the number.
bool Digits(std::string_view s, size_t at, size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS.mmm" followed by "+HH:MM", "-HH:MM" or "Z".
bool ParseIsoTime(std::string_view s, int64_t& wallMs) {
  int y, mo, d, h, mi, sec, ms;
  // The size test has to come first: it makes the fixed positions up to 22 readable and leaves at
  // least one character for the zone.
  if (s.size() < 24 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, sec) || s[19] != '.' || !Digits(s, 20, 3, ms)) {
    return false;
  }
  // Second 60 is let through for a leap second; the sum below simply carries it into the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  int offsetMin = 0;
  const std::string_view zone = s.substr(23);
  if (zone == "Z") {
    offsetMin = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !Digits(zone, 4, 2, om)) {
      return false;
    }
    offsetMin = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int64_t localSeconds = days * 86400 + h * 3600 + mi * 60 + sec;
  // Local time is ahead of UTC by the offset, so the offset is taken away: 09:30:00.250+08:00 has
  // offsetMin 480, loses 28800 seconds and becomes 01:30:00.250 UTC.
  wallMs = (localSeconds - int64_t{offsetMin} * 60) * 1000 + ms;
  return true;
}

// "12.345" (seconds, up to three decimals) to milliseconds.
bool ParseElapsed(std::string_view s, uint64_t& ms) {
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  // from_chars stops at the first character it can't use, so the end is compared too; otherwise
  // "12x" would pass as 12.
  if (whole.empty() || ec != std::errc() || end != whole.data() + whole.size()) return false;
  uint64_t fraction = 0;
  if (dot != std::string_view::npos) {
    const std::string_view frac = s.substr(dot + 1);
    if (frac.empty() || frac.size() > 3) return false;
    for (char c : frac) {
      if (c < '0' || c > '9') return false;
      fraction = fraction * 10 + static_cast<uint64_t>(c - '0');
    }
    // Missing decimals are zeros on the right: "12.5" gives fraction 5, then 50, then 500, so
    // 12500 ms in all.
    for (size_t i = frac.size(); i < 3; ++i) fraction *= 10;
  }
  ms = seconds * 1000 + fraction;
  return true;
}

// The whole field must be a number from min to max, both included. A blank, a leading plus or
// trailing text makes it false, and value is compared only after the conversion has succeeded.
bool ParseInt(std::string_view s, int min, int max, int& value) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && value >= min && value <= max;
}

// One row; the reason it is not a recording row otherwise.
bool ParseRow(std::string_view line, bool withAddress, StatusSample& sample, std::string& why) {
  // Room for the longer layout with the address; `columns` says how many fields this file's rows
  // must have.
  std::string_view fields[kRecordingColumns + 1];
  const size_t columns = kRecordingColumns + (withAddress ? 1 : 0);
  size_t n = 0;
  size_t from = 0;
  while (true) {
    const size_t comma = line.find(',', from);
    // Tested before the field is stored, so a row with too many commas ends here and does not
    // write past the array.
    if (n == columns) {
      why = withAddress ? InTextLanguage("列数多于 18", "more than 18 columns")
                        : InTextLanguage("列数多于 17", "more than 17 columns");
      return false;
    }
    // A comma at the very end still yields a last, empty field, because the loop goes round once
    // more after each comma.
    fields[n++] = line.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (n != columns) {
    why = withAddress ? InTextLanguage("列数少于 18", "fewer than 18 columns")
                      : InTextLanguage("列数少于 17", "fewer than 17 columns");
    return false;
  }
  if (withAddress) {
    int address;
    if (!ParseInt(fields[kRecordingColumns], 1, 247, address)) {
      why = InTextLanguage("地址应为 1 到 247", "the address must be 1 to 247");
      return false;
    }
    sample.address = static_cast<unsigned>(address);
  }

  if (!ParseIsoTime(fields[0], sample.wallMs)) {
    why = InTextLanguage("时间不是 ISO 8601 格式", "the time is not ISO 8601");
    return false;
  }
  if (!ParseElapsed(fields[1], sample.monoMs)) {
    why = InTextLanguage("秒数无法读取", "the seconds cannot be read");
    return false;
  }
  // The outcome is read ahead of the values, because it decides whether the value columns must be
  // filled or empty.
  if (!ParseRecordingOutcome(fields[16], sample.outcome)) {
    why = InTextLanguage("结果一栏无法识别", "the outcome is not known");
    return false;
  }
  // Fields 2 to 15 are the nine channels, the counter and the relays. They must be all filled on
  // an answered row and all empty on others, so a half-filled row is not mistaken for a gap.
  bool anyValue = false, allValues = true;
  for (size_t i = 2; i < 16; ++i) {
    anyValue = anyValue || !fields[i].empty();
    allValues = allValues && !fields[i].empty();
  }
  sample.status.reset();
  if (!anyValue) {
    if (sample.outcome == LinkOutcome::Answered) {
      why = InTextLanguage("应答行缺少数值", "an answered row without values");
      return false;
    }
    return true;
  }
  if (!allValues || sample.outcome != LinkOutcome::Answered) {
    why = InTextLanguage("数值不完整或与结果不符", "values incomplete or not matching the outcome");
    return false;
  }
  // Filled on the side and given to the sample only when the last field has been read, so a bad
  // field leaves no partial status behind.
  StatusBlock status;
  for (size_t k = 0; k < 9; ++k) {
    int v;
    if (!ParseInt(fields[2 + k], -32768, 32767, v)) {
      why = InTextLanguage("通道数值无法读取", "a channel value cannot be read");
      return false;
    }
    status.channels[k] = static_cast<int16_t>(v);
  }
  int counter;
  if (!ParseInt(fields[11], -32768, 32767, counter)) {
    why = InTextLanguage("计数值无法读取", "the counter cannot be read");
    return false;
  }
  status.counter = static_cast<int16_t>(counter);
  for (int k = 0; k < kSwitchableRelayCount; ++k) {
    int bit;
    if (!ParseInt(fields[12 + static_cast<size_t>(k)], 0, 1, bit)) {
      why = InTextLanguage("继电器一栏应为 0 或 1", "a relay column must be 0 or 1");
      return false;
    }
    // The column at 12 + k goes to bit k: relay columns 1,0,1,0 set bits 0 and 2, which is 5.
    status.relayBits = static_cast<uint16_t>(status.relayBits | (bit << k));
  }
  sample.status = status;
  return true;
}

}  // namespace

// The parser compares a file's first line with this text byte for byte, so changing a column name
// here makes existing recordings unreadable.
std::string RecordingCsvHeader(bool withAddress) {
  std::string h = "time,elapsed_s";
  for (unsigned k = 1; k <= reg::kChannelCount; ++k) h += ",ch" + std::to_string(k) + "_uA";
  h += ",counter";
  for (int k = 1; k <= kSwitchableRelayCount; ++k) h += ",relay" + std::to_string(k);
  h += ",outcome";
  if (withAddress) h += ",address";
  return h;
}

std::string IsoLocalTime(int64_t wallMs) {
  // Floor division, so times before 1970 keep a positive millisecond part.
  int64_t seconds = wallMs / 1000;
  int64_t ms = wallMs % 1000;
  // For -250 the division gives second 0 and remainder -250; this turns them into second -1 and
  // 750 ms, the same instant.
  if (ms < 0) {
    ms += 1000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  // tm_gmtoff is in seconds east of UTC. The sign is printed apart from the digits, so hours and
  // minutes come from the absolute value: -12600 gives -210 minutes and "-03:30".
  const int offset = static_cast<int>(local.tm_gmtoff / 60);
  const int offsetAbs = (offset < 0 ? -offset : offset) % (24 * 60);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms),
                offset < 0 ? '-' : '+', offsetAbs / 60, offsetAbs % 60);
  return text;
}

// The words in the file are OutcomeName's own, for writing and for reading, so renaming an outcome
// there changes the file format too.
const char* RecordingOutcomeWord(LinkOutcome outcome) { return OutcomeName(outcome); }

// An exact match is needed, case included; on false, outcome keeps what it held.
bool ParseRecordingOutcome(std::string_view word, LinkOutcome& outcome) {
  for (LinkOutcome o : kOutcomes) {
    if (word == OutcomeName(o)) {
      outcome = o;
      return true;
    }
  }
  return false;
}

std::string RecordingCsvRow(const StatusSample& sample, uint64_t startMonoMs, bool withAddress) {
  // A sample older than the start counts as 0, since the unsigned subtraction would otherwise wrap
  // to a huge time.
  const uint64_t elapsed = sample.monoMs >= startMonoMs ? sample.monoMs - startMonoMs : 0;
  std::string row = IsoLocalTime(sample.wallMs);
  char text[160];
  int n = std::snprintf(text, sizeof text, ",%llu.%03llu", static_cast<unsigned long long>(elapsed / 1000),
                        static_cast<unsigned long long>(elapsed % 1000));
  row.append(text, static_cast<size_t>(n));
  if (sample.status) {
    const StatusBlock& s = *sample.status;
    const auto& c = s.channels;
    n = std::snprintf(text, sizeof text, ",%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,", c[0], c[1], c[2], c[3], c[4],
                      c[5], c[6], c[7], c[8], s.counter, s.relay(1) ? 1 : 0, s.relay(2) ? 1 : 0, s.relay(3) ? 1 : 0,
                      s.relay(4) ? 1 : 0);
    row.append(text, static_cast<size_t>(n));
  } else {
    // 15 commas: they enclose the 14 empty value columns, and the last one stands before the
    // outcome, as the trailing comma of the other branch does.
    row.append(kRecordingColumns - 2, ',');
  }
  // A sample with values is written as answered whatever its outcome says, because ParseRow
  // refuses values beside another outcome.
  row += RecordingOutcomeWord(sample.status ? LinkOutcome::Answered : sample.outcome);
  if (withAddress) {
    row += ',';
    row += std::to_string(sample.address);
  }
  return row;
}

namespace {

// Takes a recording's text in pieces of any size: complete lines are parsed
// as they come, so only the line under way is kept.
class RecordingParser {
 public:
  // Keeps a reference, so out must outlive the parser; whatever it held before is cleared here.
  explicit RecordingParser(RecordingRead& out) : out_(out) { out_ = RecordingRead{}; }

  // False once the text is refused (error()).
  bool Feed(std::string_view piece) {
    while (!piece.empty()) {
      if (!bomChecked_) {
        // A byte-order mark from an editor or a spreadsheet is not part of the header.
        const size_t take = std::min(piece.size(), size_t{3} - bomBytes_.size());
        bomBytes_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        // Goes on gathering while the bytes so far could still begin a mark, even over several
        // pieces. Text such as "ti" fails the comparison at once and is passed on to Take.
        if (bomBytes_.size() < 3 && bomBytes_ == std::string_view("\xEF\xBB\xBF").substr(0, bomBytes_.size())) continue;
        bomChecked_ = true;
        std::string head;
        head.swap(bomBytes_);
        if (head != "\xEF\xBB\xBF" && !Take(head)) return false;
        continue;
      }
      if (!Take(piece)) return false;
      break;
    }
    return true;
  }

  bool Finish() {
    // Reached when the text ended before the mark was decided, which means under three bytes; they
    // are treated as ordinary text. An empty text passes with no rows.
    if (!bomChecked_) {
      bomChecked_ = true;
      std::string head;
      head.swap(bomBytes_);
      if (head != "\xEF\xBB\xBF" && !Take(head)) return false;
    }
    if (line_.empty() && !overlong_) return true;
    // The unfinished last row: what a crash leaves. Only a start of the
    // header counts as a recording when nothing else is there.
    if (lineNumber_ == 0 && (overlong_ || (header_.compare(0, line_.size(), line_) != 0 &&
                                           addressHeader_.compare(0, line_.size(), line_) != 0))) {
      return NotARecording();
    }
    // Whatever follows the last newline is left out, even if its columns happen to be complete:
    // without the line end there is no telling whether the last field was cut.
    out_.cutRow = true;
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool Take(std::string_view piece) {
    while (!piece.empty()) {
      const size_t end = piece.find('\n');
      const std::string_view part = piece.substr(0, end);
      if (!overlong_) {
        // Past the limit the line's storage is given back and the rest of it is ignored up to its
        // newline, so a file without line ends can't fill the memory.
        if (line_.size() + part.size() > kRecordingMaxLineBytes) {
          overlong_ = true;
          line_.clear();
          line_.shrink_to_fit();
        } else {
          line_.append(part);
        }
      }
      if (end == std::string_view::npos) return true;
      piece.remove_prefix(end + 1);
      if (!Line()) return false;
    }
    return true;
  }

  bool Line() {
    ++lineNumber_;
    std::string_view line = line_;
    // Files saved with CRLF line ends read the same as those with LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool ok = true;
    if (lineNumber_ == 1) {
      if (!overlong_ && line == addressHeader_) {
        // Settles the column count for the rows that follow; it is not looked at again per row.
        out_.hasAddress = true;
      } else if (overlong_ || line != header_) {
        ok = NotARecording();
      }
    } else if (overlong_) {
      Skip(InTextLanguage("行过长", "line too long"));
    } else if (!line.empty()) {
      StatusSample sample;
      std::string why;
      if (ParseRow(line, out_.hasAddress, sample, why)) out_.samples.push_back(sample);
      else Skip(why);
    }
    line_.clear();
    overlong_ = false;
    return ok;
  }

  void Skip(const std::string& why) {
    ++out_.skippedRows;
    if (out_.skipped.size() < kRecordingMaxNotes) out_.skipped.push_back(SkippedRow{lineNumber_, why});
  }

  bool NotARecording() {
    error_ = InTextLanguage("不是记录文件：第一行应为 \"", "not a recording: the first line must be \"") + header_ + "\"";
    return false;
  }

  RecordingRead& out_;
  const std::string header_ = RecordingCsvHeader();
  const std::string addressHeader_ = RecordingCsvHeader(true);
  std::string line_;
  bool overlong_ = false;
  // Complete lines so far; 0 in Finish means that not even the header line was ended.
  uint64_t lineNumber_ = 0;
  bool bomChecked_ = false;
  std::string bomBytes_;
  std::string error_;
};

}  // namespace

bool ParseRecording(std::string_view text, RecordingRead& out, std::string* error) {
  RecordingParser parser(out);
  if (parser.Feed(text) && parser.Finish()) return true;
  if (error != nullptr) *error = parser.error();
  // Rows read before the refusal are dropped, so a false never comes with half a result.
  out = RecordingRead{};
  return false;
}

bool ReadRecordingFile(const std::string& path, RecordingRead& out, std::string* error) {
  RecordingParser parser(out);
  FileInputError problem;
  // The rows are counted first, so the samples are held once, not in a
  // vector grown by doublings (up to three times their size while it moves).
  uint64_t lines = 0;
  bool read = ReadFilePieces(
      path, kRecordingMaxBytes,
      [&lines](std::string_view piece) {
        lines += static_cast<uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
        return true;
      },
      problem, TextLanguage(), 1 << 20);
  // One line is the header. This must come after the parser's constructor, which resets out, and
  // it is just a size hint: if the file grows between the two reads, push_back still makes room.
  if (read && lines > 1) out.samples.reserve(static_cast<size_t>(lines - 1));
  bool refused = false;
  if (read) read = ReadFilePieces(
      path, kRecordingMaxBytes,
      [&](std::string_view piece) {
        // Kept apart from the read's own result, so a text the parser refuses can be told from a
        // read that went well.
        refused = !parser.Feed(piece);
        return !refused;
      },
      problem, TextLanguage());
  if (!read) {
    out = RecordingRead{};
    if (error != nullptr) {
      *error = (problem.problem == FileInputProblem::Unreadable ? InTextLanguage("无法打开 ", "cannot open ")
                                                               : InTextLanguage("无法读取 ", "cannot read ")) +
               path + InTextLanguage("：", ": ") + problem.reason;
    }
    return false;
  }
  // Finish is not called after a refusal; the parser's first reason stands.
  if (refused || !parser.Finish()) {
    out = RecordingRead{};
    if (error != nullptr) *error = parser.error();
    return false;
  }
  return true;
}

std::vector<unsigned> RecordingRead::addresses() const {
  std::vector<unsigned> list;
  if (!hasAddress) return list;
  // Indexed by address, so the walk below gives them ascending and without repeats: rows of 3, 1,
  // 3 yield 1, 3.
  bool seen[248] = {};
  for (const StatusSample& s : samples) {
    if (s.address <= 247) seen[s.address] = true;
  }
  for (unsigned a = 1; a <= 247; ++a) {
    if (seen[a]) list.push_back(a);
  }
  return list;
}

RecordingRead RecordingRead::OnlyModule(unsigned address) const {
  RecordingRead one;
  one.cutRow = cutRow;
  one.hasAddress = hasAddress;
  // A skipped row is noted without an address, so the notes can't be divided by module and go
  // along whole.
  one.skipped = skipped;
  one.skippedRows = skippedRows;
  for (const StatusSample& s : samples) {
    if (s.address == address) one.samples.push_back(s);
  }
  return one;
}

std::string SkippedRowsText(const RecordingRead& read) {
  std::string text;
  for (const SkippedRow& row : read.skipped) {
    if (!text.empty()) text += InTextLanguage("；", "; ");
    text += InTextLanguage("第 ", "line ") + std::to_string(row.line) + InTextLanguage(" 行（", " (") + row.why +
            InTextLanguage("）", ")");
  }
  // With 25 rows skipped and 20 of them noted, this adds "; and 5 more".
  if (read.skippedRows > read.skipped.size()) {
    text += InTextLanguage("；另有 ", "; and ") + std::to_string(read.skippedRows - read.skipped.size()) +
            InTextLanguage(" 行", " more");
  }
  return text;
}

}  // namespace vx340
