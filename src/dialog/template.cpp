// Dialog templates: JSON files under resources/dialogs, compiled into the
// library as Qt resources so programs find them wherever they are started.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "dialog/dialog.h"
#include "dialog/dialog_qt.h"

// Stays outside the namespace because Q_INIT_RESOURCE declares an external function that has to
// resolve at global scope. The explicit call registers the embedded files even when the library is
// linked statically.
static void InitTemplateResources() { Q_INIT_RESOURCE(vx340_resources); }

namespace vx340::dlg {
namespace {

// The match is exact and case-sensitive. A control with no "kind" arrives here with an empty name,
// matches nothing and throws too.
ControlKind KindFromName(const QString& name, int templateId) {
  static const std::map<QString, ControlKind> kinds = {
      {"group", ControlKind::GroupBox}, {"label", ControlKind::Label},   {"combo", ControlKind::ComboList},
      {"check", ControlKind::CheckBox}, {"edit", ControlKind::Edit},     {"button", ControlKind::Button},
      {"listview", ControlKind::ListView}, {"icon", ControlKind::Icon},
  };
  auto it = kinds.find(name);
  if (it == kinds.end()) {
    throw std::runtime_error("dialog template " + std::to_string(templateId) + ": unknown control kind \"" +
                             name.toStdString() + "\"");
  }
  return it->second;
}

// Gives one bit per name; the parser ORs them together, so "hidden" with "notab" becomes 1 | 128 =
// 129.
uint32_t StyleFromName(const QString& name, int templateId) {
  static const std::map<QString, uint32_t> styles = {
      {"hidden", kHidden},       {"disabled", kDisabled},      {"readonly", kReadOnly}, {"multiline", kMultiLine},
      {"lefttext", kLeftText},   {"default", kDefaultButton},  {"right", kRightAlign},  {"notab", kNoTabStop},
  };
  auto it = styles.find(name);
  if (it == styles.end()) {
    throw std::runtime_error("dialog template " + std::to_string(templateId) + ": unknown style \"" +
                             name.toStdString() + "\"");
  }
  return it->second;
}

}  // namespace

// Structural errors throw: text that is no JSON object, a size without two entries, a rect without
// four, an unknown kind or style. Other absent fields quietly take their defaults.
DialogTemplate ParseDialogTemplate(const std::string& json, int expectedId) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
  if (doc.isNull() || !doc.isObject()) {
    throw std::runtime_error("dialog template " + std::to_string(expectedId) +
                             ": not a JSON object: " + error.errorString().toStdString());
  }
  const QJsonObject root = doc.object();
  DialogTemplate t;
  // An id in the JSON wins; expectedId is used when the field is absent or not a whole number.
  t.id = root.value("id").toInt(expectedId);
  const QJsonArray size = root.value("size").toArray();
  if (size.size() != 2) throw std::runtime_error("dialog template " + std::to_string(t.id) + ": size needs [cx, cy]");
  t.cx = size[0].toInt();
  t.cy = size[1].toInt();
  t.caption = root.value("caption").toString().toStdString();
  const QJsonArray font = root.value("font").toArray();
  // Face and size fall back separately, so a font array holding just a face still gets 9 points.
  t.fontFace = font.isEmpty() ? std::string("MS Shell Dlg") : font[0].toString().toStdString();
  t.fontPoints = font.size() > 1 ? font[1].toInt(9) : 9;
  t.resizable = root.value("resizable").toBool(false);
  for (const QJsonValue& v : root.value("controls").toArray()) {
    const QJsonObject c = v.toObject();
    ControlTemplate ct;
    ct.id = c.value("id").toInt(-1);
    ct.kind = KindFromName(c.value("kind").toString(), t.id);
    ct.text = c.value("text").toString().toStdString();
    const QJsonArray rect = c.value("rect").toArray();
    if (rect.size() != 4) {
      throw std::runtime_error("dialog template " + std::to_string(t.id) + ": control " + std::to_string(ct.id) +
                               " needs rect [x, y, cx, cy]");
    }
    ct.x = rect[0].toInt();
    ct.y = rect[1].toInt();
    ct.cx = rect[2].toInt();
    ct.cy = rect[3].toInt();
    for (const QJsonValue& s : c.value("style").toArray()) ct.style |= StyleFromName(s.toString(), t.id);
    for (const QJsonValue& item : c.value("items").toArray()) ct.items.push_back(item.toString().toStdString());
    t.controls.push_back(std::move(ct));
  }
  for (const QJsonValue& id : root.value("tabOrder").toArray()) t.tabOrder.push_back(id.toInt());
  return t;
}

std::string ReadResourceFile(const std::string& path) {
  // The static's initialiser registers the resources once, before the first file is opened. A
  // missing file and an empty one look the same to callers.
  static const bool initialised = (InitTemplateResources(), true);
  (void)initialised;
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

namespace {
// Templates are loaded once and live as long as the program: dialogs keep
// pointers into them. A registered template replaces the entry but the old
// one is kept alive for the dialogs built from it.
std::map<int, std::unique_ptr<DialogTemplate>>& Cache() {
  // Built on first use, so a template can be registered even from another file's static
  // initialiser.
  static std::map<int, std::unique_ptr<DialogTemplate>> cache;
  return cache;
}
std::vector<std::unique_ptr<DialogTemplate>>& Retired() {
  static std::vector<std::unique_ptr<DialogTemplate>> retired;
  return retired;
}
}  // namespace

// Moving the unique_ptr into Retired() changes the owner but not the address, so references handed
// out earlier stay valid. The slot is left null and takes the new template.
void RegisterDialogTemplate(DialogTemplate t) {
  auto& slot = Cache()[t.id];
  if (slot) Retired().push_back(std::move(slot));
  slot = std::make_unique<DialogTemplate>(std::move(t));
}

std::string LoadString(int id) {
  // Parsed once, at the first call. If the file is missing or malformed the object is empty, and
  // every lookup then gives an empty string. Keys are decimal text, so id 128 is looked up as
  // "128".
  static const QJsonObject strings = [] {
    return QJsonDocument::fromJson(QByteArray::fromStdString(ReadResourceFile(":/strings.json"))).object();
  }();
  return strings.value(QString::number(id)).toString().toStdString();
}

const DialogTemplate& LoadDialogTemplate(int id) {
  auto& cache = Cache();
  auto it = cache.find(id);
  // The cache is asked before the resources, which is how a registered template takes precedence
  // over a shipped one.
  if (it != cache.end()) return *it->second;
  const std::string path = ":/dialogs/" + std::to_string(id) + ".json";
  const std::string json = ReadResourceFile(path);
  if (json.empty()) throw std::runtime_error("dialog template " + std::to_string(id) + " not found (" + path + ")");
  // Parsing finishes before anything is cached, so a template that throws leaves no entry and the
  // next call tries again.
  auto t = std::make_unique<DialogTemplate>(ParseDialogTemplate(json, id));
  return *cache.emplace(id, std::move(t)).first->second;
}

}  // namespace vx340::dlg
