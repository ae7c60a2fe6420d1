// The weighing display: model table, adjustment code, weight texts, indications, enabling and
// the dispatch by mode. Windows are built without their worker, so no module is involved.
#include "mainwindow_access.h"

#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <string>

namespace {

using Access = MainWindowTestAccess;

// Fixture giving each test a fresh MainWindow built without its worker, so a test can write the
// records (ack, reading, status, mode) directly and then call refresh to push them to the widgets.
// No module or port is involved.
class DisplayTest : public ::testing::Test {
protected:
    // Declared before w because members are initialised in declaration order: the reference must
    // bind to an already constructed window.
    std::unique_ptr<MainWindow> window = Access::makeWithoutWorker();
    MainWindow& w = *window;

    // Runs the main-widget update through the test access. Tests set the records first, call this,
    // then read labels and the display record.
    void refresh() { Access::updateMainWidget(w); }

    void TearDown() override
    {
        // A known model makes the destructor print the identification; keep it off the log.
        ::testing::internal::CaptureStdout();
        // The window is destroyed here, not later with the fixture's members, so its destructor
        // output falls inside the capture that is thrown away.
        window.reset();
        ::testing::internal::GetCapturedStdout();
    }
};

// ---- Model table -----------------------------------------------------------------------------

struct ModelCase {
    // Capacity text given to getDisplayParameters.
    const char* P_Max;
    // Display line the matching row must return.
    const char* line;
    // Adjustment load text the call must write into its out-parameter.
    const char* weight_clb;
    // Expected load as the integer the weight texts use: 6000 stands for 6.000 kg.
    std::int32_t w_cal;
    const char* model;
};

// The capacity text names the case in the test list.
void PrintTo(const ModelCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(std::string(c.P_Max)) << " gives model " << c.model;
}

// Deriving from DisplayTest as well as the parameter interface gives each row its own fresh
// window, so no row sees wCal or model left over from another.
class ModelTableTest : public DisplayTest, public ::testing::WithParamInterface<ModelCase> {};

// getDisplayParameters returns the line, writes the load text into its second argument and sets
// wCal and model as side effects; all four are checked together.
TEST_P(ModelTableTest, FirstMatchingRowGivesLineLoadAndModel)
{
    const ModelCase& c = GetParam();
    // Starts with a value no row produces, so each case shows the call really overwrote it.
    std::string weight_clb = "untouched";
    EXPECT_EQ(Access::getDisplayParameters(w, c.P_Max, weight_clb), c.line);
    EXPECT_EQ(weight_clb, c.weight_clb);
    EXPECT_EQ(Access::wCal(w), c.w_cal);
    EXPECT_EQ(Access::model(w), c.model);
}

// Matching is by substring in table order, and the first hit wins. "3/6 kg" also contains "6 kg",
// "6/15 kg" contains "15 kg" and "15/32 kg" contains "32 kg", so each two-range row must stand
// before its one-range row. For example, "3/6 kg" gives model 6.2 and not 6.1.
INSTANTIATE_TEST_SUITE_P(
    Rows, ModelTableTest,
    // clang-format off
    ::testing::Values(
        ModelCase{"3/6 kg", "Max = 3/6kg  Min=20g e= 1/2g  T=-3kg", "6.000 kg", 6000, "6.2"},
        ModelCase{"6 kg", "Max = 6kg  Min=40g e= 2g  T=-6kg", "6.000 kg", 6000, "6.1"},
        ModelCase{"6/15 kg", "Max = 6/15kg  Min=40g e= 2/5g  T=-6kg", "15.000 kg", 15000, "15.2"},
        ModelCase{"15 kg", "Max = 15kg  Min=100g e= 5g  T=-15kg", "15.000 kg", 15000, "15.1"},
        ModelCase{"15/32 kg", "Max = 15/32kg  Min=100g e= 5/10g  T=-15kg", "30.000 kg", 30000,
                  "32.2"},
        ModelCase{"32 kg", "Max = 32kg  Min=200g e= 10g  T=-32kg", "30.000 kg", 30000, "32.1"},
        // The test text may stand anywhere in the capacity text.
        ModelCase{"Max=3/6 kg\r", "Max = 3/6kg  Min=20g e= 1/2g  T=-3kg", "6.000 kg", 6000, "6.2"},
        ModelCase{"Max 15/32 kg", "Max = 15/32kg  Min=100g e= 5/10g  T=-15kg", "30.000 kg",
                  30000, "32.2"},
        // 16 kg holds "6 kg": row 2.
        ModelCase{"16 kg", "Max = 6kg  Min=40g e= 2g  T=-6kg", "6.000 kg", 6000, "6.1"}));
// clang-format on

TEST_F(DisplayTest, UnmatchedCapacityKeepsLastLoadAndModel)
{
    // On a fresh window "6kg" (no blank) matches no row. The result is an empty line, a
    // single-blank load text, wCal 0 and an empty model.
    std::string weight_clb = "x";
    EXPECT_EQ(Access::getDisplayParameters(w, "6kg", weight_clb), "");
    EXPECT_EQ(weight_clb, " ");
    EXPECT_EQ(Access::wCal(w), 0);
    EXPECT_EQ(Access::model(w), "");

    // After a match on "15 kg", a failed lookup still resets the load text to a blank but leaves
    // wCal 15000 and model "15.1" as the match set them.
    Access::getDisplayParameters(w, "15 kg", weight_clb);
    EXPECT_EQ(Access::getDisplayParameters(w, "6 KG", weight_clb), ""); // case-sensitive
    EXPECT_EQ(weight_clb, " ");
    EXPECT_EQ(Access::wCal(w), 15000);
    EXPECT_EQ(Access::model(w), "15.1");
}

// With no matching row, the info label gets P_Max, P_Min, P_e and P_T joined by one blank each,
// unchanged. Here "6kg" + " " + " 40g" + " " + "2g" + " " + "" gives "6kg  40g 2g ", including the
// trailing blank from the empty P_T.
TEST_F(DisplayTest, UnmatchedCapacityShowsTheJoinedParameterTexts)
{
    AckScaleParameters& ack = Access::ack(w);
    ack.P_Max = "6kg";
    ack.P_Min = " 40g";
    ack.P_e = "2g";
    ack.P_T = "";
    refresh();
    EXPECT_EQ(labelText(w, "infoLabel"), "6kg  40g 2g ");
    EXPECT_EQ(Access::display(w).parameters, "6kg  40g 2g ");
    EXPECT_EQ(Access::display(w).weight_clb, " ");

    // Once P_Max contains a table key ("6 kg"), the label switches to that row's fixed line and
    // the load text to its value.
    ack.P_Max = "Max 6 kg";
    refresh();
    EXPECT_EQ(labelText(w, "infoLabel"), "Max = 6kg  Min=40g e= 2g  T=-6kg");
    EXPECT_EQ(Access::display(w).weight_clb, "6.000 kg");
}

// ---- Adjustment code -------------------------------------------------------------------------

struct CalcodeCase {
    // Raw adjustment code as the module sends it.
    const char* Calcode;
    // Expected calcodeLabel text.
    const char* shown;
    // Expected number stored in calCode.
    std::int32_t calCode;
    // Expected code text in the display record.
    const char* codeAD;
};

void PrintTo(const CalcodeCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(std::string(c.Calcode));
}

class CalcodeTest : public DisplayTest, public ::testing::WithParamInterface<CalcodeCase> {};

// The code is split at its first '='. If text follows it, the label shows two blanks plus that
// text and the number is read from it, so "C=0042" gives "  0042" and 42. If nothing follows, or
// there is no '=', the label and codeAD take the whole text ("C=", "1234").
TEST_P(CalcodeTest, CodeTextLabelAndNumber)
{
    const CalcodeCase& c = GetParam();
    Access::ack(w).Calcode = c.Calcode;
    // Preset to a value no case expects, so the cases expecting 0 prove the number was written and
    // not merely left alone.
    Access::calCode(w) = 777;
    refresh();
    EXPECT_EQ(labelText(w, "calcodeLabel"), c.shown);
    EXPECT_EQ(Access::calCode(w), c.calCode);
    EXPECT_EQ(Access::display(w).codeAD, c.codeAD);
}

// The number reading stops at the first non-digit ("+8x9" gives 8, "b=5" gives 0) and skips
// leading blanks and tabs. The texts, however, keep those characters as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalcodeTest,
    // clang-format off
    ::testing::Values(
        CalcodeCase{"C=0042", "  0042", 42, "0042"},
        CalcodeCase{"1234", "1234", 1234, "1234"},
        CalcodeCase{"C=", "C=", 0, "C="},
        CalcodeCase{"=0", "  0", 0, "0"},
        CalcodeCase{"=", "=", 0, "="},
        CalcodeCase{"Cal=-17", "  -17", -17, "-17"},
        CalcodeCase{"Cal=+8x9", "  +8x9", 8, "+8x9"},
        CalcodeCase{"Cal= \t12", "   \t12", 12, " \t12"},
        CalcodeCase{"a=b=5", "  b=5", 0, "b=5"},
        CalcodeCase{"code", "code", 0, "code"},
        CalcodeCase{"=2147483647", "  2147483647", INT32_MAX, "2147483647"},
        CalcodeCase{"=-2147483648", "  -2147483648", INT32_MIN, "-2147483648"},
        // Beyond 32 bits the number saturates, as strtol saturates to its range.
        CalcodeCase{"=2147483648", "  2147483648", INT32_MAX, "2147483648"},
        CalcodeCase{"=-2147483649", "  -2147483649", INT32_MIN, "-2147483649"},
        CalcodeCase{"=999999999999999999999", "  999999999999999999999", INT32_MAX,
                    "999999999999999999999"}));
// clang-format on

TEST_F(DisplayTest, EmptyCalcodeShowsTwoBlanksAndKeepsCodeAndNumber)
{
    // A first refresh with "C=55" sets the number and code. The empty code afterwards must then
    // touch only the label.
    Access::ack(w).Calcode = "C=55";
    refresh();
    Access::ack(w).Calcode.clear();
    refresh();
    // An empty code shows just two blanks, while calCode 55 and codeAD "55" stay from the previous
    // refresh.
    EXPECT_EQ(labelText(w, "calcodeLabel"), "  ");
    EXPECT_EQ(Access::calCode(w), 55);
    EXPECT_EQ(Access::display(w).codeAD, "55");
}

// codeNumber reads base 10 like strtol and clamps to the int32 range. "  -0012abc" gives -12;
// "x12" and "- 5" (blank after the sign) give 0; ±4294967296 give INT32_MAX and INT32_MIN.
TEST(CodeNumber, ConvertsLikeStrtolAndSaturatesTo32Bits)
{
    EXPECT_EQ(Access::codeNumber(""), 0);
    EXPECT_EQ(Access::codeNumber("  -0012abc"), -12);
    EXPECT_EQ(Access::codeNumber("x12"), 0);
    EXPECT_EQ(Access::codeNumber("- 5"), 0);
    EXPECT_EQ(Access::codeNumber("4294967296"), INT32_MAX);
    EXPECT_EQ(Access::codeNumber("-4294967296"), INT32_MIN);
}

// ---- Weight, indications and fixed texts -----------------------------------------------------

struct WeightCase {
    // Raw weight in thousandths of a kilogram: 1500 is shown as "1.500".
    std::int32_t weight;
    // Stable weights show the unit "kg"; unstable ones show two blanks instead.
    bool stable;
    DeviceStatusType status;
    const char* weightText;
    const char* kgText; // nullptr: kgLabel keeps its previous text
};

// Names each case by weight, stability and status. Any status without a case here is printed as
// its number.
void PrintTo(const WeightCase& c, std::ostream* os)
{
    *os << c.weight << (c.stable ? " stable" : " unstable") << ", ";
    switch (c.status) {
    case GetGoodAnswer: *os << "GetGoodAnswer"; break;
    case NoPortAnswer: *os << "NoPortAnswer"; break;
    case AnswerWithError: *os << "AnswerWithError"; break;
    case AnswerWithOverWeight: *os << "AnswerWithOverWeight"; break;
    // Any other status is printed as its underlying number.
    default: *os << "status " << static_cast<std::uint32_t>(c.status);
    }
}

class WeightTextTest : public DisplayTest, public ::testing::WithParamInterface<WeightCase> {};

TEST_P(WeightTextTest, WeightAndUnit)
{
    const WeightCase& c = GetParam();
    // Preset so that the overload case, which writes no unit, can be told apart from one that
    // writes a blank.
    child<QLabel>(w, "kgLabel")->setText(QStringLiteral("previous"));
    Access::reading(w).weight = c.weight;
    Access::reading(w).weight_stable = c.stable;
    Access::status(w) = c.status;
    refresh();
    EXPECT_EQ(labelText(w, "weightNLabel"), c.weightText);
    // A null kgText in the case means the unit label must still hold "previous".
    EXPECT_EQ(labelText(w, "kgLabel"), c.kgText ? c.kgText : "previous");
}

// The weight is shown in thousandths with three decimals, and the sign is kept for small values
// (-20 gives "-0.020"). The INT32_MAX and INT32_MIN rows check the split at both ends of the
// 32-bit range. Overload replaces the number with "> MAX" and leaves the unit alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, WeightTextTest,
    ::testing::Values(WeightCase{1500, true, GetGoodAnswer, "1.500", "kg"},
                      WeightCase{-20, false, GetGoodAnswer, "-0.020", "  "},
                      WeightCase{0, false, GetGoodAnswer, "0.000", "  "},
                      WeightCase{0, true, GetGoodAnswer, "0.000", "kg"},
                      WeightCase{INT32_MAX, true, GetGoodAnswer, "2147483.647", "kg"},
                      WeightCase{INT32_MIN, false, GetGoodAnswer, "-2147483.648", "  "},
                      WeightCase{1500, true, AnswerWithOverWeight, "> MAX", nullptr}));

TEST(WeightText, FollowsTheNumericLocale)
{
    // Two spellings of the Russian locale are tried. If neither exists on the machine, the test is
    // skipped rather than failed.
    if (std::setlocale(LC_NUMERIC, "ru_RU.UTF-8") == nullptr &&
        std::setlocale(LC_NUMERIC, "ru_RU.utf8") == nullptr)
        GTEST_SKIP() << "no Russian locale on this machine";
    // weightText follows LC_NUMERIC, so under the Russian locale 1500 must come out with a decimal
    // comma.
    const std::string text = Access::weightText(1500);
    // The locale is restored before the check, so a failing expectation cannot leave later tests
    // running under the Russian locale.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(text, "1,500");
}

// The zero and net indications follow the reading's flags even while the status is overload. They
// become ">0<" and "Net" when set and two blanks when clear, both on the labels and in the display
// record.
TEST_F(DisplayTest, ZeroAndNetIndicationsFollowTheReadingAlsoInOverload)
{
    Access::status(w) = AnswerWithOverWeight;
    Access::reading(w).weight_zero = true;
    Access::reading(w).weight_net = true;
    refresh();
    EXPECT_EQ(labelText(w, "zeroLabel"), ">0<");
    EXPECT_EQ(labelText(w, "netLabel"), "Net");
    EXPECT_EQ(Access::display(w).weight_zero, ">0<");
    EXPECT_EQ(Access::display(w).weight_net, "Net");

    Access::status(w) = GetGoodAnswer;
    Access::reading(w).weight_zero = false;
    Access::reading(w).weight_net = false;
    refresh();
    EXPECT_EQ(labelText(w, "zeroLabel"), "  ");
    EXPECT_EQ(labelText(w, "netLabel"), "  ");
    EXPECT_EQ(Access::display(w).weight_zero, "  ");
    EXPECT_EQ(Access::display(w).weight_net, "  ");
}

// PoSummLabel always shows the same fixed line; the module's version and checksum fields do not
// reach it.
TEST_F(DisplayTest, FirmwareLineIsFixedWhateverTheModuleReports)
{
    Access::ack(w).PO_Ver = "9.9.9";
    Access::ack(w).PO_Summ = "ABCD";
    refresh();
    EXPECT_EQ(labelText(w, "PoSummLabel"), "  U_38.1.6");
}

TEST_F(DisplayTest, TextsReachTheLabelsUpToTheirFirstNul)
{
    // Built with an explicit length of 8 so the NUL and "tail" stay inside the std::string. The
    // label must still stop at the NUL.
    Access::ack(w).P_Max = std::string("6kg\0tail", 8);
    Access::ack(w).P_Min = "m";
    // Five bytes: '=', '1', '2', NUL, '9'. The label shows only "  12" and the number is 12, so
    // the '9' after the NUL is never read.
    Access::ack(w).Calcode = std::string(
        "=12\0"
        "9",
        5);
    refresh();
    EXPECT_EQ(labelText(w, "infoLabel"), "6kg");
    EXPECT_EQ(labelText(w, "calcodeLabel"), "  12");
    EXPECT_EQ(Access::calCode(w), 12);
}

TEST_F(DisplayTest, RefreshHidesTheMessageWindowAndEnablesTheControls)
{
    // Showing the message window disables setZero. The refresh that follows must undo both.
    Access::showMessageWidget(w);
    ASSERT_NE(Access::messageWidget(w), nullptr);
    EXPECT_TRUE(Access::messageWidget(w)->isVisible());
    EXPECT_FALSE(child<QPushButton>(w, "setZero")->isEnabled());

    // A refresh hides the message window, shows the main window and enables all four buttons.
    refresh();
    EXPECT_FALSE(Access::messageWidget(w)->isVisible());
    EXPECT_TRUE(w.isVisible());
    for (const char* name : {"setZero", "setTare", "logoButton", "closeButton"})
        EXPECT_TRUE(child<QPushButton>(w, name)->isEnabled()) << name;
}

TEST_F(DisplayTest, AdjustmentModeLeavesTheMainScreenAlone)
{
    // Both adjustment modes are checked. setAllEnabled(false) first puts the widgets into a known
    // blank, disabled state, so any change made by the refresh would show.
    for (int mode : {1, 2}) {
        Access::setAllEnabled(w, false);
        Access::mode(w) = mode;
        Access::reading(w).weight = 1234;
        Access::ack(w).Calcode = "=5";
        // In modes 1 and 2 the refresh neither writes labels nor enables buttons nor shows the
        // window, and codeAD stays empty.
        refresh(); // no adjustment window yet: nothing at all happens
        EXPECT_EQ(labelText(w, "weightNLabel"), " ");
        EXPECT_EQ(labelText(w, "calcodeLabel"), " ");
        EXPECT_FALSE(child<QPushButton>(w, "setZero")->isEnabled());
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(Access::display(w).codeAD, "");
    }
}

TEST_F(DisplayTest, LostConnectionEmptiesTheRecordsOnly)
{
    Access::ack(w).P_Max = "6 kg";
    Access::ack(w).Calcode = "=42";
    Access::ack(w).is_error = true;
    Access::reading(w).weight = 500;
    Access::reading(w).error = true;
    refresh();
    ASSERT_EQ(Access::model(w), "6.1");

    // lostConnection empties the text fields of the display record, clears the ack and reading
    // records along with their error flags, and sets the weight to 0.
    Access::lostConnection(w);
    const DisplayParameters& d = Access::display(w);
    EXPECT_TRUE(d.parameters.empty() && d.weight_clb.empty() && d.weight_zero.empty() &&
                d.weight_net.empty() && d.codeAD.empty());
    EXPECT_FALSE(Access::ack(w).is_error);
    EXPECT_TRUE(Access::ack(w).P_Max.empty() && Access::ack(w).Calcode.empty());
    EXPECT_EQ(Access::reading(w).weight, 0);
    EXPECT_FALSE(Access::reading(w).error);
    // model, calCode and wCal keep the values the earlier refresh derived from "6 kg" and "=42".
    EXPECT_EQ(Access::model(w), "6.1");
    EXPECT_EQ(Access::calCode(w), 42);
    EXPECT_EQ(Access::wCal(w), 6000);
    // Labels are not refreshed by lostConnection, so the weight label still shows 500 as "0.500".
    EXPECT_EQ(labelText(w, "weightNLabel"), "0.500"); // widgets keep their texts
}

// ---- Enabling and disabling ------------------------------------------------------------------

TEST_F(DisplayTest, SetAllEnabledFalseBlanksAndHides)
{
    // A refresh first fills the labels and sets zeroLabel to ">0<", so the blanking that follows
    // is visible.
    Access::ack(w).P_Max = "6 kg";
    Access::ack(w).Calcode = "=1";
    Access::reading(w).weight_zero = true;
    refresh();
    // Disabling sets a single blank in five labels and keeps them visible. It hides netLabel,
    // zeroLabel, setZero, setTare and closeButton, disables all four buttons, and leaves
    // logoButton visible.
    Access::setAllEnabled(w, false);

    for (const char* name : {"setTare", "setZero", "logoButton", "closeButton"})
        EXPECT_FALSE(child<QPushButton>(w, name)->isEnabled()) << name;
    for (const char* name :
         {"kgLabel", "weightNLabel", "infoLabel", "calcodeLabel", "PoSummLabel"}) {
        EXPECT_EQ(labelText(w, name), " ") << name;
        EXPECT_FALSE(child<QWidget>(w, name)->isHidden()) << name;
    }
    for (const char* name : {"netLabel", "zeroLabel", "setZero", "setTare", "closeButton"})
        EXPECT_TRUE(child<QWidget>(w, name)->isHidden()) << name;
    EXPECT_FALSE(child<QWidget>(w, "logoButton")->isHidden());
    // Hiding zeroLabel does not change its text: it still holds ">0<" from the refresh.
    EXPECT_EQ(labelText(w, "zeroLabel"), ">0<"); // hidden, text unchanged
}

TEST_F(DisplayTest, SetAllEnabledTrueEnablesAndShowsWithoutTouchingTexts)
{
    // Enabling after disabling shows and enables everything again, logoButton included. The blank
    // texts from the disable stay as they are.
    Access::setAllEnabled(w, false);
    Access::setAllEnabled(w, true);
    for (const char* name : {"setTare", "setZero", "logoButton", "closeButton"})
        EXPECT_TRUE(child<QPushButton>(w, name)->isEnabled()) << name;
    for (const char* name :
         {"netLabel", "zeroLabel", "setZero", "setTare", "closeButton", "logoButton"})
        EXPECT_FALSE(child<QWidget>(w, name)->isHidden()) << name;
    EXPECT_EQ(labelText(w, "weightNLabel"), " ");
    EXPECT_EQ(labelText(w, "kgLabel"), " ");
}

TEST_F(DisplayTest, OverloadAfterAMessageKeepsTheBlankUnit)
{
    // The overload path writes "> MAX" into the weight label but no unit, so the single blank from
    // setAllEnabled(false) remains in kgLabel.
    Access::setAllEnabled(w, false);
    Access::status(w) = AnswerWithOverWeight;
    refresh();
    EXPECT_EQ(labelText(w, "weightNLabel"), "> MAX");
    EXPECT_EQ(labelText(w, "kgLabel"), " ");
}

} // namespace
