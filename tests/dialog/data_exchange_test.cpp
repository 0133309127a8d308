// The exchange between controls and members: the unsigned field rule, the
// failure path (one message, focus, later fields untouched), text with line
// breaks, check boxes and drop-down lists.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <string>

#include "dialog/dialog.h"
#include "dialog/dialog_qt.h"
#include "message_recorder.h"
#include "test_templates.h"

namespace vx340::dlg {
namespace {

// Two tests call ParseUnsignedField directly, one over a table of short texts and one over texts
// of 10,000 characters. The others drive a real dialog window, which the fixture creates and fills
// from the members, so each starts with known numbers on screen. A test then edits controls and
// calls UpdateData(true) to carry them into the members, or changes members and calls
// UpdateData(false) for the way back. DoDataExchange lists the fields once for both directions,
// and its order decides which members have already changed when a field fails.
struct ParseCase {
  std::string text;
  bool ok;
  uint32_t value;
};

// GoogleTest prints a case through this operator; without it a failing case would show up as the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << '"' << c.text.substr(0, 40) << '"'; }

class ParseUnsignedFieldTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUnsignedFieldTest, ReadsLikeScanfU) {
  const ParseCase& c = GetParam();
  // 77 is not the result of any case in the table, so a write during a failed parse cannot pass
  // unnoticed.
  uint32_t value = 77;
  EXPECT_EQ(ParseUnsignedField(c.text, value), c.ok);
  EXPECT_EQ(value, c.ok ? c.value : 77u) << "a failed parse must leave the value alone";
}

// Blanks, one sign, then digits up to the first other character. The sign must touch its digit, so
// "- 1" and "--1" fail, while "-1" is negated modulo 2^32 to 4294967295. Too large a number wraps
// instead of failing: 4294967297 gives 1.
INSTANTIATE_TEST_SUITE_P(DataExchangeTest, ParseUnsignedFieldTest,
                         ::testing::Values(ParseCase{"0", true, 0}, ParseCase{"48", true, 48},
                                           ParseCase{"", false, 0}, ParseCase{"   ", false, 0},
                                           ParseCase{"abc", false, 0}, ParseCase{"12abc", true, 12},
                                           ParseCase{"  \t42", true, 42}, ParseCase{"\r\n7", true, 7},
                                           ParseCase{"-1", true, 4294967295u}, ParseCase{"-0", true, 0},
                                           ParseCase{"+7", true, 7}, ParseCase{"-", false, 0},
                                           ParseCase{"+", false, 0}, ParseCase{"- 1", false, 0},
                                           ParseCase{"--1", false, 0}, ParseCase{"4294967295", true, 4294967295u},
                                           ParseCase{"4294967296", true, 0}, ParseCase{"4294967297", true, 1},
                                           // 10^20 mod 2^32
                                           ParseCase{"99999999999999999999", true, 1661992959u},
                                           ParseCase{"65536", true, 65536},
                                           ParseCase{"0x10", true, 0},  // hex is not read: 0 then 'x'
                                           ParseCase{"1 2", true, 1},
                                           // full-width digits and a full-width blank are not numbers
                                           ParseCase{"１２", false, 0}, ParseCase{"\u3000" "5", false, 0}));

TEST(DataExchangeTest, TenThousandCharacterTextsParseWithoutTrouble) {
  uint32_t value = 5;
  EXPECT_FALSE(ParseUnsignedField(std::string(10000, ' '), value));
  EXPECT_FALSE(ParseUnsignedField(std::string(10000, 'x'), value));
  EXPECT_TRUE(ParseUnsignedField(std::string(10000, '9'), value));
  // 10^10000 - 1 mod 2^32, by the same wrap-around arithmetic.
  uint32_t expected = 0;
  // Unsigned arithmetic wraps by definition, so no big numbers are needed. The tenth nine is the
  // first to overflow: 9999999999 becomes 1410065407.
  for (int i = 0; i < 10000; ++i) expected = expected * 10u + 9u;
  EXPECT_EQ(value, expected);
  // The length stays at 10,000, but now the digits come last, so the leading blanks must not use
  // up any limit on the number.
  EXPECT_TRUE(ParseUnsignedField(std::string(9998, ' ') + "12", value));
  EXPECT_EQ(value, 12u);
}

class ExchangeDlg : public Dialog {
 public:
  // The comma operator registers the template before its id reaches the base constructor. The
  // constructor body would be too late, as the base is built first.
  ExchangeDlg() : Dialog((testing::RegisterExchangeTemplate(), testing::kExchangeTemplate)) {}
  // Three different start values, so a test can tell a member that kept its value from one that
  // was overwritten.
  uint32_t a = 11, b = 22, c = 33;
  std::string status;
  int check = 0;
  // -1 stands for no selection, as in ComboGetCurSel.
  int choice = -1;
  int oks = 0;

 protected:
  // The flag given to UpdateData sets the direction. Moving a line here changes what a failure
  // leaves behind: with 2002 failing, a is already taken over, while c, check and choice are not.
  void DoDataExchange(DataExchange& dx) override {
    dx.Text(2004, status);
    dx.UInt(2001, a);
    dx.UInt(2002, b);
    dx.UInt(2003, c);
    dx.Check(2005, check);
    dx.ComboIndex(2006, choice);
  }
};

class DataExchangeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dlg.Create();
    dlg.UpdateData(false);
  }
  // Declared before the dialog, so it is built first and destroyed last, and records any box shown
  // during the dialog's whole life.
  testing::MessageRecorder boxes;
  ExchangeDlg dlg;
};

TEST_F(DataExchangeWindowTest, MembersGoIntoControlsAsDecimalText) {
  EXPECT_EQ(dlg.GetDlgItemText(2001), "11");
  // The largest 32-bit value; formatted as a signed number it would read "-1".
  dlg.a = 4294967295u;
  dlg.UpdateData(false);
  EXPECT_EQ(dlg.GetDlgItemText(2001), "4294967295");
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(DataExchangeWindowTest, AllFieldsValidAreTakenOver) {
  dlg.SetDlgItemText(2001, "1");
  // The window follows the same rule as the parse table: " 2xyz" gives 2 and "-1" wraps to
  // 4294967295.
  dlg.SetDlgItemText(2002, " 2xyz");
  dlg.SetDlgItemText(2003, "-1");
  dlg.SetCheck(2005, true);
  dlg.ComboSetCurSel(2006, 2);
  EXPECT_TRUE(dlg.UpdateData(true));
  EXPECT_EQ(dlg.a, 1u);
  EXPECT_EQ(dlg.b, 2u);
  EXPECT_EQ(dlg.c, 4294967295u);
  EXPECT_EQ(dlg.check, 1);
  EXPECT_EQ(dlg.choice, 2);
  EXPECT_TRUE(boxes.boxes.empty());
}

// A field without a number: one message, the focus on that field, the fields
// before it taken over, it and the ones after it keep their old values.
TEST_F(DataExchangeWindowTest, FailingFieldStopsTheExchangeThere) {
  dlg.SetDlgItemText(2001, "500");
  dlg.SetDlgItemText(2002, "abc");
  // Valid input on purpose, like the check box and the list below: c staying 33 shows that the
  // later fields were skipped, not that they failed too.
  dlg.SetDlgItemText(2003, "9");
  dlg.SetCheck(2005, true);
  dlg.ComboSetCurSel(2006, 1);
  EXPECT_FALSE(dlg.UpdateData(true));
  EXPECT_EQ(dlg.a, 500u);
  EXPECT_EQ(dlg.b, 22u);
  EXPECT_EQ(dlg.c, 33u);
  EXPECT_EQ(dlg.check, 0);
  EXPECT_EQ(dlg.choice, -1);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, "请输入一个正整数。");
  EXPECT_EQ(boxes.boxes[0].kind, MessageKind::Warning);
  EXPECT_EQ(boxes.boxes[0].caption, ProgramName());
  EXPECT_EQ(dlg.FocusedControl(), 2002);
}

// A valid 1 waits in 2002, yet b stays 22 because the exchange has already ended at 2001.
TEST_F(DataExchangeWindowTest, EmptyFirstFieldKeepsEveryNumber) {
  dlg.SetDlgItemText(2001, "");
  dlg.SetDlgItemText(2002, "1");
  EXPECT_FALSE(dlg.UpdateData(true));
  EXPECT_EQ(dlg.a, 11u);
  EXPECT_EQ(dlg.b, 22u);
  EXPECT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(dlg.FocusedControl(), 2001);
}

TEST_F(DataExchangeWindowTest, OkDoesNotCloseWhileAFieldFails) {
  // The fixture left valid numbers in 2001 and 2002, so 2003 is the only field that can fail.
  dlg.SetDlgItemText(2003, "x");
  dlg.Click(IDOK);
  EXPECT_EQ(boxes.boxes.size(), 1u);
  // Mend the field: now OK closes with IDOK (the run ends at once).
  dlg.SetDlgItemText(2003, "3");
  dlg.Click(IDOK);
  // OK was clicked before this call, so DoModal must return the result already set; nothing here
  // would end a run that waited for input.
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(dlg.c, 3u);
}

TEST_F(DataExchangeWindowTest, MultiLineTextKeepsCrLfAndShowsLines) {
  dlg.status = "发送:1     \r\n收到:0     \r\n超时:0     ";
  dlg.UpdateData(false);
  EXPECT_EQ(dlg.GetDlgItemText(2004), dlg.status);
  // Emptied first, so the text compared below can only have come back from the control, trailing
  // blanks included.
  dlg.status.clear();
  EXPECT_TRUE(dlg.UpdateData(true));
  EXPECT_EQ(dlg.status, "发送:1     \r\n收到:0     \r\n超时:0     ");
}

// A timer-driven exchange puts the same texts back many times a second; a
// selection the user is copying from must survive that, and a real change
// must still show.
TEST_F(DataExchangeWindowTest, UnchangedTextsKeepTheUsersSelection) {
  // qobject_cast gives null for a widget of another class, and the assertions stop the test before
  // such a pointer is used.
  auto* number = qobject_cast<QLineEdit*>(ControlWidget(dlg, 2001));
  auto* status = qobject_cast<QPlainTextEdit*>(ControlWidget(dlg, 2004));
  ASSERT_NE(number, nullptr);
  ASSERT_NE(status, nullptr);
  dlg.status = "发送:1     \r\n收到:0     ";
  dlg.UpdateData(false);
  number->selectAll();
  status->selectAll();
  // The values are the same as before. Setting a line edit's text drops its selection, so the
  // selection lasts only if an unchanged text is not written again.
  dlg.UpdateData(false);
  EXPECT_EQ(number->selectedText(), "11");
  EXPECT_TRUE(status->textCursor().hasSelection());

  dlg.a = 12;
  dlg.status = "发送:2     \r\n收到:1     ";
  dlg.UpdateData(false);
  EXPECT_EQ(number->text(), "12");
  EXPECT_FALSE(number->hasSelectedText());
  // Qt separates the lines with a plain \n, while GetDlgItemText must give back the \r\n of the
  // member.
  EXPECT_EQ(status->toPlainText(), "发送:2     \n收到:1     ");
  EXPECT_EQ(dlg.GetDlgItemText(2004), dlg.status);
}

}  // namespace
}  // namespace vx340::dlg
