#include "module/link_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/port_binding.h"

namespace vx340 {

namespace {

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

std::string EnglishOutcome(LinkOutcome outcome) {
  switch (outcome) {
    case LinkOutcome::Answered: return "answered";
    case LinkOutcome::Timeout: return "timeout";
    case LinkOutcome::BadCrc: return "CRC error";
    case LinkOutcome::Exception: return "exception";
    case LinkOutcome::OtherAddress: return "wrong address";
    case LinkOutcome::Rejected: return "invalid answer";
    case LinkOutcome::PortLost: return "port lost";
    case LinkOutcome::Cancelled: return "cancelled";
  }
  return "?";
}

}  // namespace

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
  std::snprintf(text, sizeof text, language == Language::English ? "exception %02u" : "异常%02u",
                static_cast<unsigned>(code));
  const std::string meaning = ExceptionMeaning(code, language);
  return meaning.empty() ? std::string(text) : std::string(text) + " " + meaning;
}

std::string OutcomeWord(LinkOutcome outcome, Language language) {
  if (language == Language::English) return EnglishOutcome(outcome);
  switch (outcome) {
    case LinkOutcome::Answered: return "应答";
    case LinkOutcome::Timeout: return "超时";
    case LinkOutcome::BadCrc: return "CRC错误";
    case LinkOutcome::Exception: return "异常";
    case LinkOutcome::OtherAddress: return "地址不符";
    case LinkOutcome::Rejected: return "应答无效";
    case LinkOutcome::PortLost: return "串口断开";
    case LinkOutcome::Cancelled: return "已取消";
  }
  return "?";
}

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
    case ETIMEDOUT: return en ? "connection timed out" : "连接超时";
    case EHOSTUNREACH:
    case ENETUNREACH: return en ? "network unreachable" : "网络不可达";
    case EINTR: return en ? "interrupted" : "已中断";
    // The system's own words are English; Chinese gets the number.
    default: return en ? std::string(std::strerror(error)) : "系统错误 " + std::to_string(error);
  }
}

std::string OpenFailureText(const OpenResult& result, Language language) {
  if (result.ok) return "";
  const bool en = language == Language::English;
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
      return text;
    }
    case OpenFailure::NotSerial: return where + SystemErrorText(ENOTTY, language);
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
