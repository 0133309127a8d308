#include "module/link_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "link/frame.h"
#include "link/line_options.h"
#include "link/port_binding.h"

namespace vx340 {

namespace {

// Must cover the same codes as the Chinese switch in ExceptionMeaning, or a meaning would vanish
// in one language only.
std::string EnglishMeaning(uint8_t code) {
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "slave device failure";
    case 5: return "acknowledge";
    case 6: return "slave device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target did not respond";
    default: return "";
  }
}

// The words of every outcome the windows show, one row per verdict in its
// order: the one table they all come from.
struct Words {
  const char* chinese;
  const char* english;
};
constexpr Words kVerdictWords[] = {
    {"应答", "answered"},         {"长度不符", "wrong size"},   {"回显不符", "echo differs"},
    {"不完整", "incomplete"},     {"功能码不符", "wrong function"}, {"应答无效", "invalid answer"},
    {"超时", "timeout"},          {"CRC错误", "CRC error"},     {"异常", "exception"},
    {"地址不符", "wrong address"}, {"串口断开", "port lost"},    {"已取消", "cancelled"},
};
static_assert(std::size(kVerdictWords) == kAnswerVerdicts);

}  // namespace

// Codes in the gaps, such as 7 and 9, give "", which callers take as "show the number alone".
std::string ExceptionMeaning(uint8_t code, Language language) {
  if (language == Language::English) return EnglishMeaning(code);
  switch (code) {
    case 1: return "非法功能";
    case 2: return "非法数据地址";
    case 3: return "非法数据值";
    case 4: return "从站设备故障";
    case 5: return "确认";
    case 6: return "从站设备忙";
    case 8: return "存储奇偶性差错";
    case 10: return "网关路径不可用";
    case 11: return "网关目标设备未响应";
    default: return "";
  }
}

std::string ExceptionText(uint8_t code, Language language) {
  char text[24];
  // Pads to two digits, so 3 becomes "03". The longest text, "exception 255", is 13 characters and
  // fits the buffer.
  std::snprintf(text, sizeof text, language == Language::English ? "exception %02u" : "异常%02u",
                static_cast<unsigned>(code));
  const std::string meaning = ExceptionMeaning(code, language);
  return meaning.empty() ? std::string(text) : std::string(text) + " " + meaning;
}

AnswerVerdict VerdictOf(LinkOutcome outcome) {
  switch (outcome) {
    case LinkOutcome::Answered: return AnswerVerdict::Answered;
    case LinkOutcome::Timeout: return AnswerVerdict::Timeout;
    case LinkOutcome::BadCrc: return AnswerVerdict::BadCrc;
    case LinkOutcome::Exception: return AnswerVerdict::Exception;
    case LinkOutcome::OtherAddress: return AnswerVerdict::OtherAddress;
    case LinkOutcome::Rejected: return AnswerVerdict::Invalid;
    case LinkOutcome::PortLost: return AnswerVerdict::PortLost;
    case LinkOutcome::Cancelled: return AnswerVerdict::Cancelled;
  }
  return AnswerVerdict::Invalid;
}

AnswerVerdict JudgeAnswer(const uint8_t* request, size_t requestLength, const uint8_t* answer, size_t n,
                          LinkOutcome outcome) {
  const AnswerVerdict plain = VerdictOf(outcome);
  // Only a frame the engine took or refused for its shape says more.
  if (outcome != LinkOutcome::Answered && outcome != LinkOutcome::Rejected) return plain;
  if (answer == nullptr || n < 2) return outcome == LinkOutcome::Rejected ? AnswerVerdict::Incomplete : plain;
  const size_t length = ExpectedAnswerLength(answer, n);
  if ((length != 0 && n < length) || (answer[1] == kFunctionReadHolding && n < 3)) return AnswerVerdict::Incomplete;
  const uint8_t function = answer[1];
  const bool haveRequest = request != nullptr && requestLength >= 6;
  if (haveRequest && function != request[1]) return AnswerVerdict::OtherFunction;
  if (function != kFunctionReadHolding && function != kFunctionWriteSingle) {
    return outcome == LinkOutcome::Rejected ? AnswerVerdict::OtherFunction : plain;
  }
  if (!haveRequest || length == 0 || !FrameCrcMatches(answer, length - 2)) return plain;
  if (function == kFunctionReadHolding) {
    const unsigned asked = (static_cast<unsigned>(request[4]) << 8) | request[5];
    if (answer[2] != 2 * asked) return AnswerVerdict::WrongSize;
  } else if (!std::equal(answer + 2, answer + 6, request + 2)) {
    return AnswerVerdict::EchoDiffers;
  }
  return plain;
}

std::string VerdictWord(AnswerVerdict verdict, Language language) {
  const size_t i = static_cast<size_t>(verdict);
  if (i >= std::size(kVerdictWords)) return "?";
  return language == Language::English ? kVerdictWords[i].english : kVerdictWords[i].chinese;
}

std::string OutcomeWord(LinkOutcome outcome, Language language) { return VerdictWord(VerdictOf(outcome), language); }


std::string SystemErrorText(int error, Language language) {
  const bool en = language == Language::English;
  switch (error) {
    case ENOENT: return en ? "no such file or device" : "没有该文件或设备";
    case ENODEV:
    case ENXIO: return en ? "no such device, or not connected" : "设备不存在或未连接";
    case EACCES:
    case EPERM: return en ? "permission denied" : "没有访问权限";
    case EBUSY: return en ? "the device is in use by another program" : "设备正被其他程序使用";
    case EIO: return en ? "input/output error" : "输入输出错误";
    case ENOTTY: return en ? "not a serial device" : "不是串口设备";
    case EISDIR: return en ? "is a folder" : "这是一个文件夹";
    case ENOSPC: return en ? "no space left on the disk" : "磁盘已满";
    case EROFS: return en ? "read-only file system" : "只读文件系统";
    case ENAMETOOLONG: return en ? "name too long" : "名称太长";
    case ECONNREFUSED: return en ? "connection refused" : "连接被拒绝";
    case kLinePeerClosed: return en ? "the server closed the connection" : "服务器关闭了连接";
    case ECONNRESET: return en ? "the connection was reset" : "连接被重置";
    case ETIMEDOUT: return en ? "connection timed out" : "连接超时";
    case EHOSTUNREACH:
    case ENETUNREACH: return en ? "network unreachable" : "网络不可达";
    case EINTR: return en ? "interrupted" : "已中断";
    // The system's own words are English; Chinese gets the number.
    default: return en ? std::string(std::strerror(error)) : "系统错误 " + std::to_string(error);
  }
}

namespace {

// The windows' own words: their RS-485 mode comes from VX340_RS485 or --rs485.
std::string Rs485RefusalText(const OpenResult& result, Language language) {
  const bool en = language == Language::English;
  std::string device = result.device;
  if (result.fromSetting && result.portNumber != 0) device = PortSettingName(result.portNumber) + "=" + device;
  const std::string code = ErrnoName(result.error);
  const std::string off = std::string(kRs485SettingName) + (en ? " and --rs485" : " 或 --rs485");
  if (en) {
    std::string text = "RS-485 mode refused by " + device + ": " + std::strerror(result.error) + " (" + code + ")";
    if (result.error == ENOTTY) return text + ": USB adapters switch direction themselves; leave " + off + " off";
    if (result.error == EINVAL) {
      return text + ": the driver has no RS-485 mode or not these settings; try other delays, or leave " + off +
             " off";
    }
    return text + "; leave " + off + " off";
  }
  std::string text = device + " 拒绝 RS-485 模式：";
  if (result.error == ENOTTY) {
    return text + "驱动不认识该请求（" + code + "）：USB 转换器自行切换收发方向，请不要设置 " + off;
  }
  if (result.error == EINVAL) {
    return text + "驱动没有 RS-485 模式或不接受这些设置（" + code + "）：请换用其他延时，或不要设置 " + off;
  }
  return text + SystemErrorText(result.error, language) + "（" + code + "）：请不要设置 " + off;
}

}  // namespace

std::string OpenFailureText(const OpenResult& result, Language language) {
  if (result.ok) return "";
  const bool en = language == Language::English;
  if (result.failure == OpenFailure::Rs485Refused) return Rs485RefusalText(result, language);
  if (en && !result.reason.empty()) return result.reason;
  const auto T = [en](const char* chinese, const char* english) { return std::string(en ? english : chinese); };
  std::string where;
  if (result.fromSetting && result.portNumber != 0) where = PortSettingName(result.portNumber) + "=";
  where += result.device;
  if (!where.empty()) where += T("：", ": ");
  switch (result.failure) {
    case OpenFailure::NoLine: return T("没有可用的串口", "no serial line");
    case OpenFailure::Unbound: {
      const int n = result.portNumber;
      if (n == 0) return T("该串口号没有对应的串口设备（请在环境变量中为它指定设备路径）",
                           "no serial device is bound to this port number (give it a device path in its environment setting)");
      return PortName(n) + (en ? ": no serial device is bound to this number (set " + PortSettingName(n) +
                                     " to a device path)"
                               : "：该串口号没有对应的串口设备（请把环境变量 " + PortSettingName(n) + " 设为设备路径）");
    }
    case OpenFailure::Busy: {
      std::string text = where + T("串口正被其他程序使用", "the port is in use by another program");
      for (size_t i = 0; i < result.holders.size(); ++i) {
        const PortHolder& h = result.holders[i];
        text += (i == 0 ? T("：", ": ") : T("、", ", ")) + h.name + T("（进程 ", " (pid ") + std::to_string(h.pid) +
                T("）", ")");
      }
      if (HeldByLineService(result.holders)) {
        text += T("；总线服务与其他程序共用这条线路：请把串口绑定为它的 Modbus TCP 接口（如 ",
                  "; the line service shares the line: bind the port to its Modbus TCP face (such as ") +
                kLineServiceWayIn + T("，即其 [face] listen 地址）", ", the address of its [face] listen)");
      }
      return text;
    }
    case OpenFailure::NotSerial: return where + SystemErrorText(ENOTTY, language);
    case OpenFailure::Rs485Refused:  // told above
    case OpenFailure::System:
    case OpenFailure::None: break;
  }
  if (result.busy) return where + T("串口正被其他程序使用", "the port is in use by another program");
  if (result.error == EACCES || result.error == EPERM) {
    return where + SystemErrorText(result.error, language) +
           T("（用户须属于 dialout 组：sudo usermod -aG dialout $USER，然后重新登录）",
             " (the user must be in the dialout group: sudo usermod -aG dialout $USER, then log in again)");
  }
  if (result.error != 0) return where + SystemErrorText(result.error, language);
  // Nothing but the reason to go by.
  return result.reason;
}

}  // namespace vx340
