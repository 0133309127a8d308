// The translation file itself: every message has an English text that keeps
// the source's placeholders, and every text of every dialog template has a
// translation (a template text without one would show in Chinese).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>
#include <string>
#include <vector>

#include "dialog/dialog.h"
#include "dialog/dialog_qt.h"

namespace vx340 {
namespace {

struct Message {
  QString context, source, translation;
  bool unfinished = false;
};

std::vector<Message> ReadTs(const QString& path) {
  std::vector<Message> out;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return out;
  QXmlStreamReader xml(&file);
  QString context;
  Message m;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == QLatin1String("name")) {
      context = xml.readElementText();
    } else if (xml.name() == QLatin1String("message")) {
      m = Message{context, {}, {}, false};
    } else if (xml.name() == QLatin1String("source")) {
      m.source = xml.readElementText();
    } else if (xml.name() == QLatin1String("translation")) {
      m.unfinished = xml.attributes().value("type") == QLatin1String("unfinished") ||
                     xml.attributes().value("type") == QLatin1String("obsolete");
      m.translation = xml.readElementText();
      out.push_back(m);
    }
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  return out;
}

// The printf conversions and %1..%9 of a text, in order.
std::vector<QString> Placeholders(const QString& text) {
  static const QRegularExpression re(QStringLiteral("%(?:[1-9]|[-+ #0]*[0-9]*(?:\\.[0-9]+)?(?:ll|l|h)?[diouxXsc]|%)"));
  std::vector<QString> out;
  for (auto it = re.globalMatch(text); it.hasNext();) out.push_back(it.next().captured());
  return out;
}

TEST(TranslationsTest, EveryMessageIsTranslatedAndKeepsItsPlaceholders) {
  const std::vector<Message> messages = ReadTs(QStringLiteral(VX340_TS_FILE));
  ASSERT_FALSE(messages.empty());
  for (const Message& m : messages) {
    const std::string where = m.context.toStdString() + ": \"" + m.source.toStdString() + "\"";
    EXPECT_FALSE(m.unfinished) << where;
    EXPECT_FALSE(m.translation.trimmed().isEmpty()) << where;
    // A format filled in after translation must take the same arguments.
    EXPECT_EQ(Placeholders(m.source), Placeholders(m.translation)) << where;
  }
}

TEST(TranslationsTest, PlaceholdersAreFound) {
  EXPECT_EQ(Placeholders("发送:%-6d \r\n%lld %1 100%%").size(), 4u);
}

// Every template text in English, through the same lookup the windows use.
TEST(TranslationsTest, EveryTemplateTextHasAnEnglishText) {
  ASSERT_TRUE(dlg::SetLanguage("en"));
  (void)dlg::ReadResourceFile(":/dialogs/100.json");
  int templates = 0;
  for (QDirIterator it(QStringLiteral(":/dialogs")); it.hasNext();) {
    const QString path = it.next();
    const int id = QFileInfo(path).baseName().toInt();
    const dlg::DialogTemplate& t = dlg::LoadDialogTemplate(id);
    ++templates;
    std::vector<std::string> texts{t.caption};
    for (const dlg::ControlTemplate& c : t.controls) {
      if (c.kind != dlg::ControlKind::Icon) texts.push_back(c.text);
      texts.insert(texts.end(), c.items.begin(), c.items.end());
    }
    const std::string context = "dialog" + std::to_string(id);
    for (const std::string& text : texts) {
      const bool chinese = QString::fromStdString(text).contains(QRegularExpression(QStringLiteral("[\\x{4e00}-\\x{9fff}]")));
      if (!chinese) continue;
      const QString inWindow = QCoreApplication::translate(context.c_str(), text.c_str());
      const QString shared = QCoreApplication::translate("vx340", text.c_str());
      EXPECT_TRUE(inWindow != QString::fromStdString(text) || shared != QString::fromStdString(text))
          << "template " << id << ": \"" << text << "\"";
    }
  }
  EXPECT_GE(templates, 3);
  dlg::SetLanguage("zh");
}

// Every Chinese string literal in the windows' code is a source text of the
// translations: a new text without an English one fails here, whether it is
// shown on a control, in a tip or in a message box.
TEST(TranslationsTest, EveryChineseLiteralOfTheWindowsIsTranslated) {
  QSet<QString> sources;
  for (const Message& m : ReadTs(QStringLiteral(VX340_TS_FILE))) sources.insert(m.source);
  // Not shown to a user: the fonts' Windows names, the settings' organisation.
  const QSet<QString> exempt = {QStringLiteral("宋体"), QStringLiteral("应用程序向导生成的本地应用程序")};
  static const QRegularExpression literal(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
  static const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
  int found = 0;
  for (const char* folder : {"app", "dialog", "monitor", "settings", "traffic", "trend", "finder", "linewin"}) {
    for (QDirIterator it(QStringLiteral(VX340_SOURCE_DIR "/") + folder, {"*.cpp", "*.h"}); it.hasNext();) {
      QFile file(it.next());
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      int lineNumber = 0;
      for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        ++lineNumber;
        QString code = line;
        const int comment = code.indexOf(QStringLiteral("//"));
        if (comment >= 0 && code.left(comment).count(QLatin1Char('"')) % 2 == 0) code.truncate(comment);
        for (auto m = literal.globalMatch(code); m.hasNext();) {
          QString text = m.next().captured(1);
          if (!text.contains(chinese)) continue;
          text.replace(QStringLiteral("\\n"), QStringLiteral("\n")).replace(QStringLiteral("\\\""), QStringLiteral("\""));
          ++found;
          if (exempt.contains(text)) continue;
          EXPECT_TRUE(sources.contains(text)) << file.fileName().toStdString() << ":" << lineNumber << ": \""
                                              << text.toStdString() << "\" has no English text";
        }
      }
    }
  }
  EXPECT_GT(found, 100);
}

// The boxes' own button: "确定" in Chinese, "OK" in English; a text with no
// translation is shown as written.
TEST(TranslationsTest, TrTranslatesOnlyInEnglish) {
  ASSERT_TRUE(dlg::SetLanguage("zh"));
  EXPECT_EQ(dlg::Tr("确定"), "确定");
  EXPECT_FALSE(dlg::English());
  ASSERT_TRUE(dlg::SetLanguage("en"));
  EXPECT_TRUE(dlg::English());
  EXPECT_EQ(dlg::Tr("确定"), "OK");
  EXPECT_EQ(dlg::Tr("9600"), "9600");
  EXPECT_EQ(dlg::Arg(dlg::Tr("%1 必须在 0 到 %2 之间。"), {"Delay", "999"}), "Delay must be between 0 and 999.");
  EXPECT_FALSE(dlg::SetLanguage("fr"));
  ASSERT_TRUE(dlg::SetLanguage("zh"));
  EXPECT_EQ(dlg::Arg(dlg::Tr("%1 必须在 0 到 %2 之间。"), {"延迟", "999"}), "延迟 必须在 0 到 999 之间。");
}

// The real boxes, answered as soon as they show: the text and the buttons in
// the window's language ("确定" in Chinese, not Qt's default "OK").
TEST(TranslationsTest, MessageBoxesSpeakTheLanguage) {
  struct Case {
    const char* code;
    const char* text;
    const char* ok;
    const char* yes;
  };
  const Case cases[] = {{"zh", "串口打开失败！", "确定", "是(&Y)"}, {"en", "Could not open the serial port!", "OK", "&Yes"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(dlg::SetLanguage(c.code));
    dlg::MessageBoxHandler previous = dlg::SetMessageBoxHandler({});
    QString text, buttons;
    auto answer = [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      text = box->text();
      for (QAbstractButton* b : box->buttons()) buttons += b->text() + QLatin1Char('|');
      box->reject();
    };
    QTimer::singleShot(0, answer);
    dlg::MessageBox("串口打开失败！");
    EXPECT_EQ(text.toStdString(), c.text) << c.code;
    EXPECT_EQ(buttons.toStdString(), std::string(c.ok) + "|") << c.code;
    buttons.clear();
    QTimer::singleShot(0, answer);
    EXPECT_FALSE(dlg::AskYesNo("是否写入？"));
    EXPECT_NE(buttons.indexOf(QString::fromUtf8(c.yes)), -1) << c.code << ": " << buttons.toStdString();
    dlg::SetMessageBoxHandler(std::move(previous));
  }
  dlg::SetLanguage("zh");
}

// Qt's own texts (an edit field's menu, standard buttons) follow the language.
TEST(TranslationsTest, QtsOwnTextsFollowTheLanguage) {
  ASSERT_TRUE(dlg::SetLanguage("zh"));
  EXPECT_EQ(QCoreApplication::translate("QLineEdit", "Select All").toStdString(), "全选");
  ASSERT_TRUE(dlg::SetLanguage("en"));
  EXPECT_EQ(QCoreApplication::translate("QLineEdit", "Select All").toStdString(), "Select All");
  dlg::SetLanguage("zh");
}

}  // namespace
}  // namespace vx340
