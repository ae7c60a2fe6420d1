// The designer forms and what the windows' constructors add to them: layout trees, widget
// settings, texts, window settings, the logo button and the hold timer.
#include "mainwindow_access.h"
#include "ui_alignwidget.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QFormLayout>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QImage>
#include <QLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QMetaMethod>
#include <QSpacerItem>
#include <QStatusBar>

#include <gtest/gtest.h>

#include "log_capture.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using Access = MainWindowTestAccess;

// Only the five policies the forms use get a name; any other prints "other".
const char* policyName(QSizePolicy::Policy p)
{
    switch (p) {
    case QSizePolicy::Fixed: return "Fixed";
    case QSizePolicy::Minimum: return "Minimum";
    case QSizePolicy::Expanding: return "Expanding";
    case QSizePolicy::Maximum: return "Maximum";
    case QSizePolicy::Preferred: return "Preferred";
    default: return "other";
    }
}

// Declared ahead because describe and describeLayout call each other to walk nested layouts.
std::string describe(QLayoutItem* item);

// A layout is written as its object name followed by its items in parentheses, separated by single
// blanks. An empty layout gives "name()", as horizontalLayout_2 does in mainTree.
std::string describeLayout(QLayout* layout)
{
    std::string text = layout->objectName().toStdString() + "(";
    // Form layouts are walked by row, and each row is written as [label|field] with "-" for an
    // empty role. The first row of formLayout therefore reads "[label_5|calcodeLabel]".
    if (auto* form = qobject_cast<QFormLayout*>(layout)) {
        for (int row = 0; row < form->rowCount(); ++row) {
            QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole);
            QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
            text += (row ? " " : "") + std::string("[") + (label ? describe(label) : "-") + "|" +
                    (field ? describe(field) : "-") + "]";
        }
    } else {
        for (int i = 0; i < layout->count(); ++i)
            text += (i ? " " : "") + describe(layout->itemAt(i));
    }
    return text + ")";
}

// Spacers are tested first and written as hint and policies, e.g. a 20 by 40 vertical spacer as
// "20x40:Minimum/Expanding". Nested layouts recurse, widgets give their object name, and anything
// else gives "?".
std::string describe(QLayoutItem* item)
{
    if (QSpacerItem* spacer = item->spacerItem()) {
        const QSize hint = spacer->sizeHint();
        const QSizePolicy policy = spacer->sizePolicy();
        return std::to_string(hint.width()) + "x" + std::to_string(hint.height()) + ":" +
               policyName(policy.horizontalPolicy()) + "/" + policyName(policy.verticalPolicy());
    }
    if (QLayout* layout = item->layout())
        return describeLayout(layout);
    if (QWidget* widget = item->widget())
        return widget->objectName().toStdString();
    return "?";
}

// Every widget and nested layout is added without stretch or alignment.
void expectPlainItems(QLayout* layout)
{
    // The check recurses into nested layouts, so the whole tree is covered.
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        EXPECT_EQ(item->alignment(), Qt::Alignment()) << describe(item);
        // Stretch factors exist only on box layouts, so form layouts are checked for alignment
        // alone.
        if (auto* box = qobject_cast<QBoxLayout*>(layout)) {
            EXPECT_EQ(box->stretch(i), 0) << describe(item);
        }
        if (item->layout())
            expectPlainItems(item->layout());
    }
}

// The whole main form as one string. Any reordered item, missing or extra spacer, or changed
// spacer hint or policy fails the single comparison. The third item of verticalLayout (20x590) is
// the one the window's constructor may replace.
const std::string mainTree =
    "horizontalLayout(20x20:Fixed/Minimum "
    "verticalLayout(20x20:Minimum/Fixed logoButton 20x590:Minimum/Fixed zeroLabel netLabel "
    "20x40:Minimum/Expanding) "
    "verticalLayout_2(20x40:Minimum/Expanding label 20x100:Minimum/Fixed infoLabel "
    "20x40:Minimum/Expanding horizontalLayout_3(40x20:Expanding/Minimum weightNLabel kgLabel) "
    "20x40:Minimum/Expanding horizontalLayout_6(40x20:Expanding/Minimum setZero "
    "100x20:Fixed/Minimum setTare) 40x20:Minimum/Expanding 20x40:Minimum/Expanding "
    "formLayout([label_5|calcodeLabel] [label_9|PoSummLabel] [20x20:Minimum/Fixed|-] "
    "[horizontalLayout_2()|-]) versionLabel) "
    "verticalLayout_3(20x20:Minimum/Fixed verticalLayout_4(horizontalLayout_4(closeButton) "
    "20x40:Minimum/Expanding)) 20x20:Fixed/Minimum)";

// One row of expected settings for a named widget. expectWidgets finds the widget by name in the
// form and compares each field.
struct WidgetCase {
    const char* name;
    const char* className;
    const char* text;   // nullptr: not a text widget
    const char* family; // nullptr: the application's default family
    int pointSize;      // -1: default font
    bool bold;
    // Expected minimum size; none means the default 0 by 0.
    QSize minimum;
    // Expected maximum size; unlimited means no limit was set.
    QSize maximum;
    Qt::Alignment alignment; // labels only; 0 means the label's default (left, vcenter)
    // Expected layout direction. Several right-aligned labels are also set right-to-left.
    Qt::LayoutDirection direction;
    // Expected style sheet; an empty string means none was set.
    const char* styleSheet;
};

const QSize none(0, 0);
// 16777215 is Qt's largest widget size, the default maximum of a widget with no limit.
const QSize unlimited(16777215, 16777215);
const Qt::Alignment rightV = Qt::AlignRight | Qt::AlignVCenter;
// Alignment a label has when the form sets none. A zero alignment in a case stands for this.
const Qt::Alignment plain = Qt::AlignLeft | Qt::AlignVCenter;

// clang-format off
const std::vector<WidgetCase> mainWidgets = {
    {"logoButton", "QPushButton", "", nullptr, -1, false, none, QSize(150, 16777215), {}, Qt::LeftToRight, ""},
    {"zeroLabel", "QLabel", ">0<", "Sans Serif", 30, true, QSize(110, 0), QSize(110, 16777215), Qt::AlignCenter, Qt::LeftToRight, ""},
    {"netLabel", "QLabel", "Net", "Sans Serif", 30, true, QSize(110, 50), QSize(110, 16777215), Qt::AlignCenter, Qt::LeftToRight, ""},
    {"label", "QLabel", "Поверка весового устройства", "Sans Serif", 30, true, none, unlimited, Qt::AlignCenter, Qt::LeftToRight, ""},
    {"infoLabel", "QLabel", "", nullptr, 16, false, none, unlimited, Qt::AlignCenter, Qt::LeftToRight, ""},
    {"weightNLabel", "QLabel", "0.000", nullptr, 100, true, QSize(600, 0), QSize(600, 16777215), rightV, Qt::RightToLeft, ""},
    {"kgLabel", "QLabel", " kg", nullptr, 100, true, QSize(170, 0), QSize(170, 16777215), rightV, Qt::RightToLeft, ""},
    {"setZero", "QPushButton", ">0<", "Sans Serif", 35, true, QSize(112, 114), QSize(112, 114), {}, Qt::LeftToRight, "background-color: red; color: white"},
    {"setTare", "QPushButton", "T", "Sans Serif", 40, true, QSize(112, 114), QSize(112, 114), {}, Qt::LeftToRight, "background-color: green; color: white"},
    {"label_5", "QLabel", "Код юстировки ", nullptr, 16, true, none, unlimited, plain, Qt::LeftToRight, ""},
    {"calcodeLabel", "QLabel", "", nullptr, 16, true, none, unlimited, plain, Qt::LeftToRight, ""},
    {"label_9", "QLabel", "Версия ПО взвешивающего модуля", nullptr, 16, true, none, unlimited, plain, Qt::LeftToRight, ""},
    {"PoSummLabel", "QLabel", "", nullptr, 16, true, none, unlimited, plain, Qt::LeftToRight, ""},
    {"versionLabel", "QLabel", "", nullptr, 20, true, none, unlimited, rightV, Qt::RightToLeft, "background-color: black;"},
    {"closeButton", "QPushButton", "X", "Sans Serif", 40, true, QSize(112, 114), QSize(112, 114), {}, Qt::LeftToRight, "background-color: #2E5596; color: white"},
};
// clang-format on

void expectWidgets(QWidget& root, const std::vector<WidgetCase>& cases)
{
    // The application's default font is read once; cases with no family of their own or a
    // non-positive point size compare against it.
    const QFont defaultFont = QApplication::font();
    for (const WidgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* widget = child<QWidget>(root, c.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_STREQ(widget->metaObject()->className(), c.className);
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(label->text().toStdString(), c.text);
            // A zero alignment in the case means the label must have the default plain alignment.
            EXPECT_EQ(label->alignment(), c.alignment ? c.alignment : plain);
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            EXPECT_EQ(button->text().toStdString(), c.text);
        }
        const QFont font = widget->font();
        EXPECT_EQ(font.family().toStdString(),
                  c.family ? c.family : defaultFont.family().toStdString());
        EXPECT_EQ(font.pointSize(), c.pointSize > 0 ? c.pointSize : defaultFont.pointSize());
        EXPECT_EQ(font.bold(), c.bold);
        // Bold widgets must also carry weight 75 exactly, not just any weight the font counts as
        // bold.
        if (c.bold) {
            EXPECT_EQ(font.weight(), 75);
        }
        EXPECT_EQ(widget->minimumSize(), c.minimum);
        EXPECT_EQ(widget->maximumSize(), c.maximum);
        EXPECT_EQ(widget->layoutDirection(), c.direction);
        EXPECT_EQ(widget->styleSheet().toStdString(), c.styleSheet);
        // A fresh widget of the same class supplies the default size policy, so the check catches
        // any policy the form set rather than comparing with fixed values. Any widget that is not
        // a QPushButton is compared with QLabel's default.
        const QSizePolicy classDefault =
            qobject_cast<QPushButton*>(widget) ? QPushButton().sizePolicy() : QLabel().sizePolicy();
        EXPECT_EQ(widget->sizePolicy(), classDefault) << "no size policy of its own";
    }
}

TEST(MainForm, LayoutTreeInOrder)
{
    // The form is set up on a plain QMainWindow, not MainWindow, so the tree is the designer's
    // alone, without the constructor's changes.
    QMainWindow window;
    Ui_MainWindow form;
    form.setupUi(&window);
    ASSERT_EQ(window.centralWidget(), form.centralwidget);
    ASSERT_EQ(form.centralwidget->layout(), form.horizontalLayout);
    EXPECT_EQ(describeLayout(form.horizontalLayout), mainTree);
    expectPlainItems(form.horizontalLayout);
    // The spacing between the weight and unit labels is set to 1 in the form.
    EXPECT_EQ(form.horizontalLayout_3->spacing(), 1);
}

TEST(MainForm, FormLayoutSettings)
{
    QMainWindow window;
    Ui_MainWindow form;
    form.setupUi(&window);
    QFormLayout* f = form.formLayout;
    EXPECT_EQ(f->labelAlignment(), Qt::AlignLeft);
    EXPECT_EQ(f->formAlignment(), Qt::AlignLeft | Qt::AlignTop);
    EXPECT_EQ(f->horizontalSpacing(), 0);
    EXPECT_EQ(f->verticalSpacing(), 0);
    // Filled with -2 first so that a margin never written back would show. Only the left margin is
    // checked.
    int left = -2, top = -2, right = -2, bottom = -2;
    f->getContentsMargins(&left, &top, &right, &bottom);
    EXPECT_EQ(left, 0);
}

TEST(MainForm, WidgetSettingsAndFirstTexts)
{
    QMainWindow window;
    Ui_MainWindow form;
    form.setupUi(&window);
    expectWidgets(window, mainWidgets);
    EXPECT_FALSE(form.setTare->autoFillBackground());
    // Only direct children of the window other than the menu bar, status bar and central widget
    // fail. Grandchildren under the central widget are allowed.
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (w != form.menubar && w != form.statusbar && w != form.centralwidget &&
            w->parent() == &window)
            ADD_FAILURE() << "unexpected child of the window: " << w->objectName().toStdString();
    }
    // A sample of widgets from each column must sit directly on the central widget and not on an
    // inner widget.
    for (const char* name : {"logoButton", "zeroLabel", "label", "weightNLabel", "setZero",
                             "label_5", "versionLabel", "closeButton"})
        EXPECT_EQ(child<QWidget>(window, name)->parentWidget(), form.centralwidget) << name;
}

TEST(MainForm, WindowSettings)
{
    QMainWindow window;
    Ui_MainWindow form;
    form.setupUi(&window);
    EXPECT_EQ(window.objectName(), QStringLiteral("MainWindow"));
    EXPECT_EQ(window.size(), QSize(1111, 812));
    EXPECT_EQ(window.windowOpacity(), 1.0); // 5.0 requested, clamped by the toolkit
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Test Tarvo"));
    ASSERT_EQ(window.menuBar(), form.menubar);
    EXPECT_EQ(form.menubar->objectName(), QStringLiteral("menubar"));
    EXPECT_TRUE(form.menubar->actions().isEmpty());
    EXPECT_EQ(window.statusBar(), form.statusbar);
    EXPECT_EQ(form.statusbar->objectName(), QStringLiteral("statusbar"));
    EXPECT_TRUE(form.statusbar->currentMessage().isEmpty());
}

// setupUi names the window only when it has no name yet; a preset name survives.
TEST(MainForm, AWindowWithANameKeepsIt)
{
    QMainWindow window;
    window.setObjectName(QStringLiteral("Preset"));
    Ui_MainWindow form;
    form.setupUi(&window);
    EXPECT_EQ(window.objectName(), QStringLiteral("Preset"));
}

// ---- Adjustment window form ------------------------------------------------------------------

const std::string alignTree =
    "horizontalLayout(verticalLayout_2(110x20:Fixed/Minimum) "
    "verticalLayout(20x40:Minimum/Expanding titleLabel 20x40:Minimum/Expanding "
    "horizontalLayout_3(40x20:Expanding/Minimum weightLabel kgLabel) 20x200:Minimum/Fixed "
    "verticalLayout_4(w_clbLabel infoLabel) 20x40:Minimum/Expanding "
    "horizontalLayout_2(finishButton) 20x40:Minimum/Expanding versionLabel 20x20:Minimum/Fixed) "
    "verticalLayout_3(20x20:Minimum/Fixed closeButton 20x40:Minimum/Expanding) "
    "20x20:Fixed/Minimum)";

// clang-format off
const std::vector<WidgetCase> alignWidgets = {
    {"titleLabel", "QLabel", "Юстировка при нулевой нагрузке", "Sans Serif", 30, true, none, unlimited, Qt::AlignCenter, Qt::LeftToRight, ""},
    {"weightLabel", "QLabel", "0.000", nullptr, 100, true, QSize(600, 0), QSize(600, 16777215), rightV, Qt::RightToLeft, ""},
    {"kgLabel", "QLabel", " kg", nullptr, 100, true, QSize(170, 0), QSize(170, 16777215), rightV, Qt::RightToLeft, ""},
    {"w_clbLabel", "QLabel", "", nullptr, 20, true, none, unlimited, plain, Qt::LeftToRight, ""},
    {"infoLabel", "QLabel", "", nullptr, 20, true, none, unlimited, plain, Qt::LeftToRight, ""},
    {"finishButton", "QPushButton", "Продолжить", nullptr, 40, true, QSize(500, 110), QSize(500, 110), {}, Qt::LeftToRight, "background-color: #2E5596; color: white"},
    {"versionLabel", "QLabel", "", nullptr, 20, true, none, unlimited, rightV, Qt::LeftToRight, "background-color: black;"},
    {"closeButton", "QPushButton", "X", "Sans Serif", 40, true, QSize(112, 114), QSize(112, 114), {}, Qt::RightToLeft, "background-color: #2E5596; color: white"},
};
// clang-format on

TEST(AlignForm, LayoutTreeWidgetsAndWindowSettings)
{
    // The adjustment form is set up on a plain QWidget, so its tree, window settings and widgets
    // are checked without AlignWidget's constructor.
    QWidget window;
    Ui_AlignWidget form;
    form.setupUi(&window);
    EXPECT_EQ(window.objectName(), QStringLiteral("AlignWidget"));
    EXPECT_EQ(window.size(), QSize(1130, 601));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Form"));
    ASSERT_EQ(window.layout(), form.horizontalLayout);
    EXPECT_EQ(describeLayout(form.horizontalLayout), alignTree);
    expectPlainItems(form.horizontalLayout);
    // The spacing between w_clbLabel and infoLabel is 3, with no left margin on their layout and
    // no label margin.
    EXPECT_EQ(form.verticalLayout_4->spacing(), 3);
    int left = -2, top = -2, right = -2, bottom = -2;
    form.verticalLayout_4->getContentsMargins(&left, &top, &right, &bottom);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(form.infoLabel->margin(), 0);
    expectWidgets(window, alignWidgets);
}

// ---- Windows as their constructors leave them -------------------------------------------------

TEST(AlignWidgetWindow, FlagsVersionAndStepTexts)
{
    // The constructor makes the window a frameless, customised top-level window. It is not kept on
    // top and not modal.
    AlignWidget window;
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_TRUE(flags & Qt::Window);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_FALSE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(window.windowModality(), Qt::NonModal);
    EXPECT_EQ(labelText(window, "versionLabel"),
              "<font color='white'>Weylo, версия VF_1.1.0.5 </font>");

    DisplayParameters display;
    display.weight_clb = "15.000 kg";
    // false selects the loaded step: the title says adjustment under load, the button reads
    // "Готово", and w_clbLabel names the load from display.weight_clb.
    window.setAlignWidgetType(false, display);
    EXPECT_EQ(labelText(window, "titleLabel"), "Юстировка под нагрузкой");
    EXPECT_EQ(labelText(window, "infoLabel"), "- При успокоившихся весах нажать \"Готово\"");
    EXPECT_EQ(labelText(window, "w_clbLabel"), "- Установить нагрузку 15.000 kg");
    EXPECT_EQ(child<QPushButton>(window, "finishButton")->text().toStdString(), "Готово");

    // true selects the zero-load step. The texts switch back to those the form starts with, and
    // the load text is no longer used.
    window.setAlignWidgetType(true, display);
    EXPECT_EQ(labelText(window, "titleLabel"), "Юстировка при нулевой нагрузке");
    EXPECT_EQ(labelText(window, "infoLabel"), "- При успокоившихся весах нажать \"Продолжить\"");
    EXPECT_EQ(labelText(window, "w_clbLabel"), "- Разгрузить весы");
    EXPECT_EQ(child<QPushButton>(window, "finishButton")->text().toStdString(), "Продолжить");

    display.weight_clb = " "; // a model the table lacks
    // With the single-blank load text of an unmatched model, the label ends in the fixed text's
    // own blank plus that blank.
    window.setAlignWidgetType(false, display);
    EXPECT_EQ(labelText(window, "w_clbLabel"), "- Установить нагрузку  ");
}

TEST(AlignWidgetWindow, WeightInfo)
{
    AlignWidget window;
    ScalesParameters reading;
    // 6000 thousandths shows as "6.000"; the unit follows stability as on the main window.
    reading.weight = 6000;
    reading.weight_stable = true;
    reading.weight_overmax = true; // no overload indication in this window
    window.updateWeightInfo(reading, DisplayParameters{});
    EXPECT_EQ(labelText(window, "weightLabel"), "6.000");
    EXPECT_EQ(labelText(window, "kgLabel"), "kg");
    // A negative weight below one kilogram keeps its sign and leading zero, and an unstable
    // reading shows two blanks as the unit.
    reading.weight = -5;
    reading.weight_stable = false;
    window.updateWeightInfo(reading, DisplayParameters{});
    EXPECT_EQ(labelText(window, "weightLabel"), "-0.005");
    EXPECT_EQ(labelText(window, "kgLabel"), "  ");
}

TEST(AlignWidgetWindow, ButtonsEmitTheirSignals)
{
    AlignWidget window;
    int finished = 0;
    int closed = 0;
    QObject::connect(&window, &AlignWidget::finishAlignWidget, [&finished] { ++finished; });
    QObject::connect(&window, &AlignWidget::closeApplication, [&closed] { ++closed; });
    // Emitting released directly runs the connected slot without any mouse event. Each button must
    // emit only its own window signal, once.
    emit child<QPushButton>(window, "finishButton")->released();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(closed, 0);
    emit child<QPushButton>(window, "closeButton")->released();
    EXPECT_EQ(closed, 1);
}

class ConstructedWindowTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Holds the working directory from before the test, for TearDown to return to.
    char previous[4096] = {};

    void SetUp() override
    {
        ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
        // The fresh temporary directory starts without logo.png, so each test controls whether the
        // logo exists.
        ASSERT_EQ(::chdir(dir.path().c_str()), 0); // logo.png is read from here
    }
    // Restores the earlier directory, so later tests do not run inside the temporary one.
    void TearDown() override { ASSERT_EQ(::chdir(previous), 0); }
};

TEST_F(ConstructedWindowTest, FlagsVersionLineHoldTimerAndNoWorker)
{
    // The port name "ttyS4" is stored with "/dev/" in front. A freshly built window reports
    // NoPortAnswer, mode 0, not running and no worker thread.
    auto window = Access::makeWithoutWorker(true, "ttyS4");
    MainWindow& w = *window;
    const Qt::WindowFlags flags = w.windowFlags();
    EXPECT_TRUE(flags & Qt::Window);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_EQ(labelText(w, "versionLabel"), "<font color='white'>Weylo, версия VF_1.1.0.5 </font>");
    EXPECT_EQ(Access::portName(w), "/dev/ttyS4");
    EXPECT_EQ(Access::status(w), NoPortAnswer);
    EXPECT_EQ(Access::mode(w), 0);
    EXPECT_FALSE(Access::isRun(w));
    EXPECT_FALSE(Access::hasThread(w));

    // The hold timer belongs to the window, repeats every 10000 ms, and stays idle until the logo
    // button is pressed.
    QTimer* timer = Access::holdTimer(w);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->parent(), &w);
    EXPECT_EQ(timer->interval(), 10000);
    EXPECT_FALSE(timer->isSingleShot());
    EXPECT_FALSE(timer->isActive());
}

TEST_F(ConstructedWindowTest, EmptyPortNameStaysEmpty)
{
    // Without a port name nothing is prefixed: the stored name stays empty.
    auto window = Access::makeWithoutWorker();
    EXPECT_EQ(Access::portName(*window), "");
}

TEST_F(ConstructedWindowTest, MissingLogoGivesATenByTenButtonWithoutIcon)
{
    // No logo.png exists in the temporary directory, so the button gets no icon and is fixed at 10
    // by 10, the padding alone.
    auto window = Access::makeWithoutWorker();
    QPushButton* logo = child<QPushButton>(*window, "logoButton");
    EXPECT_EQ(logo->size(), QSize(10, 10));
    EXPECT_EQ(logo->minimumSize(), QSize(10, 10));
    EXPECT_EQ(logo->maximumSize(), QSize(10, 10));
    EXPECT_EQ(logo->iconSize(), QSize(0, 0));
    EXPECT_TRUE(logo->icon().isNull());
}

TEST_F(ConstructedWindowTest, LogoSetsIconAndButtonSize)
{
    // The button is fixed at the image size plus 10 on each axis: 40 by 24 gives 50 by 34. With no
    // image the same rule gives the 10 by 10 of the missing-logo test.
    QImage image(40, 24, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    ASSERT_TRUE(image.save(QStringLiteral("logo.png")));
    auto window = Access::makeWithoutWorker();
    QPushButton* logo = child<QPushButton>(*window, "logoButton");
    EXPECT_EQ(logo->iconSize(), QSize(40, 24));
    EXPECT_EQ(logo->maximumSize(), QSize(50, 34));
    EXPECT_EQ(logo->minimumSize(), QSize(50, 34));
    EXPECT_FALSE(logo->icon().isNull());
}

TEST_F(ConstructedWindowTest, LandscapePrimaryScreenShortensTheOptionalSpacer)
{
    auto window = Access::makeWithoutWorker();
    auto* layout = child<QVBoxLayout>(*window, "verticalLayout");
    ASSERT_NE(layout, nullptr);
    const QScreen* primary = QGuiApplication::primaryScreen();
    ASSERT_NE(primary, nullptr);
    // On a landscape primary screen the constructor replaces the form's 20x590 Minimum/Fixed
    // spacer, the third item of verticalLayout, with a 20x260 Minimum/Minimum one. Otherwise the
    // form's spacer stays.
    const std::string expected = primary->orientation() == Qt::LandscapeOrientation
                                     ? "20x260:Minimum/Minimum"
                                     : "20x590:Minimum/Fixed";
    EXPECT_EQ(describe(layout->itemAt(2)), expected);
}

TEST_F(ConstructedWindowTest, LogoButtonHoldStartsAndReleaseStopsTheTimer)
{
    auto window = Access::makeWithoutWorker();
    QPushButton* logo = child<QPushButton>(*window, "logoButton");
    QTimer* timer = Access::holdTimer(*window);
    emit logo->pressed(); // connected by name
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 10000);
    emit logo->released();
    EXPECT_FALSE(timer->isActive());
}

TEST_F(ConstructedWindowTest, MetaObjectMethodsInOrder)
{
    auto window = Access::makeWithoutWorker();
    const QMetaObject* meta = window->metaObject();
    EXPECT_STREQ(meta->className(), "MainWindow");
    std::vector<std::string> methods;
    // Starting at methodOffset lists only MainWindow's own signals and slots, not those it
    // inherits. None may take parameters.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        EXPECT_EQ(m.parameterCount(), 0);
        methods.push_back(std::string(m.methodType() == QMetaMethod::Signal ? "signal " : "slot ") +
                          (m.access() == QMetaMethod::Public ? "public " : "private ") +
                          m.name().toStdString());
    }
    // clang-format off
    const std::vector<std::string> expected = {
        "signal public updateMainWidget", "signal public showMessageWidget",
        "signal public lostConnection", "signal public saveToJson",
        "signal public closeAlignWidget", "slot public on_finishAlignWidget",
        "slot public on_closeButton_released", "slot private on_setZero_released",
        "slot private on_setTare_released", "slot private on_closeAlignWidget",
        "slot private on_updateMainWidget", "slot private on_showMessageWidget",
        "slot private on_logoButton_pressed", "slot private on_logoButton_released",
        "slot private on_holdTimerTimeout", "slot private on_lostConnection",
        "slot private on_saveToJson"};
    // clang-format on
    EXPECT_EQ(methods, expected);
}

TEST_F(ConstructedWindowTest, SignalsReachTheirSlots)
{
    auto window = Access::makeWithoutWorker();
    MainWindow& w = *window;
    // Capacity "6 kg" gives model 6.1 on the refresh that updateMainWidget triggers; saveToJson
    // later prints it.
    Access::ack(w).P_Max = "6 kg";
    Access::reading(w).weight = 2500;
    // Each signal is emitted directly, and the test checks that its slot ran through the effect it
    // leaves. A weight of 2500 shows as "2.500".
    emit w.updateMainWidget();
    EXPECT_EQ(labelText(w, "weightNLabel"), "2.500");
    emit w.showMessageWidget();
    ASSERT_NE(Access::messageWidget(w), nullptr);
    EXPECT_TRUE(Access::messageWidget(w)->isVisible());
    emit w.lostConnection();
    EXPECT_EQ(Access::reading(w).weight, 0);
    // Mode 2 is set by hand; closeAlignWidget must return it to 0 even though no adjustment window
    // was ever opened.
    Access::mode(w) = 2;
    emit w.closeAlignWidget();
    EXPECT_EQ(Access::mode(w), 0);
    ::testing::internal::CaptureStdout();
    emit w.saveToJson();
    // The saved record is printed on standard output and must contain the model found from "6 kg".
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("VQ(ZL)-6.1"), std::string::npos);
    ::testing::internal::CaptureStdout();
    // The window is destroyed inside a capture, so the identification its destructor prints for a
    // known model is dropped.
    window.reset();
    ::testing::internal::GetCapturedStdout();
}

} // namespace
