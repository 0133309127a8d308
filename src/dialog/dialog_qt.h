#pragma once
// The Qt side of the dialog layer, for the application's start and for tests
// that look at real widgets. Window code does not include this header.
#include <string>

#include "dialog/dialog.h"

class QDialog;
class QFont;
class QIcon;
class QWidget;

namespace vx340::dlg {

// Font substitutions for the faces templates name ("宋体", "MS Shell Dlg");
// called by every dialog before it builds its window, harmless to repeat.
void InstallFontSubstitutions();

// The pixel font of a template face at a point size, as Windows sizes it at
// 96 dots per inch.
QFont DialogFont(const std::string& face, int points);

// Dialog base units of a font: width = (advance of "A".."Z""a".."z" / 26 + 1) / 2,
// height = the font's height.
struct BaseUnits {
  int x;
  int y;
};
BaseUnits DialogBaseUnits(const QFont& font);

// The window of a dialog (built by Create) and the widget of control `id`.
QDialog* Window(const Dialog& dialog);
QWidget* ControlWidget(const Dialog& dialog, int id);

// Whether `widget` is a check box drawn with its text on the left.
bool IsLeftTextCheckBox(const QWidget* widget);

// The application icon `resourceId` (128) from the embedded resources.
QIcon ResourceIcon(int resourceId);

// The contents of an embedded resource file, empty when it does not exist.
std::string ReadResourceFile(const std::string& path);

}  // namespace vx340::dlg
