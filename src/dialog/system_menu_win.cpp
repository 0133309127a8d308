// The window's system menu on Windows: where a program may add items.
#ifdef _WIN32
#define NOMINMAX
#include <windows.h>

#include <string>

namespace vx340::dlg::win {

bool AppendSystemMenuItem(void* hwnd, int commandId, const std::wstring& text) {
  HMENU menu = GetSystemMenu(static_cast<HWND>(hwnd), FALSE);
  if (menu == nullptr) return false;
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(commandId), text.c_str());
  return true;
}

int SystemMenuCommand(const void* message) {
  const MSG* msg = static_cast<const MSG*>(message);
  if (msg->message != WM_SYSCOMMAND) return -1;
  // The low four bits of a system command are the system's own.
  return static_cast<int>(msg->wParam & 0xFFF0);
}

}  // namespace vx340::dlg::win
#endif
