// The message window: texts by status, one window for every request, centring over the main
// window and re-centring while it is visible.
#include "mainwindow_access.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace {

using Access = MainWindowTestAccess;

std::string messageText(MessageForm& form)
{
    return labelText(form, "messageLabel");
}

struct StatusText {
    int status;
    const char* text;
};

// Prints only the status, so a failing case is named by its number instead of gtest's byte dump of
// the struct.
void PrintTo(const StatusText& c, std::ostream* os)
{
    *os << "status " << c.status;
}

class MessageTextTest : public ::testing::TestWithParam<StatusText> {};

TEST_P(MessageTextTest, TextByStatus)
{
    MessageForm form;
    // setTextAndShow only sets the label's text; the form stays hidden until its caller shows it.
    form.setTextAndShow(GetParam().status);
    EXPECT_EQ(messageText(form), GetParam().text);
    EXPECT_FALSE(form.isVisible()); // the caller shows it
}

// Only 1 and 2 have texts of their own; 0, 3, a negative value and a large value all give "Unknown
// message". The search text keeps two spaces at each end, and the comparison is exact.
INSTANTIATE_TEST_SUITE_P(Statuses, MessageTextTest,
                         ::testing::Values(StatusText{1, "  Поиск весов  "},
                                           StatusText{2, "Весовое устройство неисправно"},
                                           StatusText{0, "Unknown message"},
                                           StatusText{3, "Unknown message"},
                                           StatusText{-1, "Unknown message"},
                                           StatusText{42, "Unknown message"}));

TEST(MessageForm, FormAndWindowSettings)
{
    MessageForm form;
    EXPECT_EQ(form.objectName(), QStringLiteral("MessageForm"));
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Form"));
    EXPECT_EQ(form.size(), QSize(802, 236));
    EXPECT_EQ(form.windowModality(), Qt::ApplicationModal);
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags & Qt::Window);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    // Before any status is set, the label holds the form's own initial text.
    EXPECT_EQ(messageText(form), "Важное сообщение");

    QPushButton* close = child<QPushButton>(form, "closeButton");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), QStringLiteral("X"));
    EXPECT_EQ(close->minimumSize(), QSize(90, 90));
    EXPECT_EQ(close->maximumSize(), QSize(90, 90));
    EXPECT_EQ(close->font().pointSize(), 40);
    EXPECT_EQ(close->styleSheet(), QStringLiteral("background-color: #2E5596; color: white"));
    QLabel* label = child<QLabel>(form, "messageLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->font().family(), QStringLiteral("Sans Serif"));
    EXPECT_EQ(label->font().pointSize(), 26);
    EXPECT_TRUE(label->font().bold());
}

class MessageWindowTest : public ::testing::Test {
protected:
    std::unique_ptr<MainWindow> window = Access::makeWithoutWorker();
    // w is declared after window and initialised from it, so the two declarations must keep this
    // order.
    MainWindow& w = *window;
};

TEST_F(MessageWindowTest, FirstRequestCreatesAndShowsTheSearchMessage)
{
    EXPECT_EQ(Access::messageWidget(w), nullptr);
    Access::showMessageWidget(w); // the initial status is NoPortAnswer
    MessageForm* form = Access::messageWidget(w);
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(messageText(*form), "  Поиск весов  ");
    // The form is resized to its size hint each time it is shown.
    EXPECT_EQ(form->size(), form->sizeHint()); // fitted to its contents
    // Showing the message disables the logo button and hides the tare button on the main window.
    EXPECT_FALSE(child<QPushButton>(w, "logoButton")->isEnabled());
    EXPECT_TRUE(child<QWidget>(w, "setTare")->isHidden());
}

TEST_F(MessageWindowTest, ConstructorQueuesTheFirstRequest)
{
    EXPECT_EQ(Access::messageWidget(w), nullptr);
    // The constructor only queues its first request, and processing the pending events is what
    // runs it.
    QApplication::processEvents();
    ASSERT_NE(Access::messageWidget(w), nullptr);
    EXPECT_TRUE(Access::messageWidget(w)->isVisible());
    EXPECT_EQ(messageText(*Access::messageWidget(w)), "  Поиск весов  ");
}

// A second request reuses the existing form instead of creating another one.
TEST_F(MessageWindowTest, TwoRequestsUseOneWindowWithTheNewestText)
{
    Access::showMessageWidget(w);
    MessageForm* first = Access::messageWidget(w);
    Access::status(w) = AnswerWithError;
    Access::showMessageWidget(w);
    EXPECT_EQ(Access::messageWidget(w), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(messageText(*first), "Весовое устройство неисправно");
    EXPECT_EQ(first->size(), first->sizeHint()); // refitted to the longer text

    Access::status(w) = GetGoodAnswer; // the request is served after the status moved on
    Access::showMessageWidget(w);
    // The text follows the status at the moment the request is served, not at the moment it was
    // queued.
    EXPECT_EQ(messageText(*first), "Unknown message");
}

TEST_F(MessageWindowTest, CentringUsesIntegerRectangleCentres)
{
    // QRect::center uses right = left + width - 1, so this rectangle's centre is ((0+1919)/2,
    // (0+1079)/2) = (959, 539). A 600 x 200 form has a centre of (299, 99), which puts it at (660,
    // 440).
    w.setGeometry(0, 0, 1920, 1080);
    Access::showMessageWidget(w);
    MessageForm* form = Access::messageWidget(w);
    form->resize(600, 200);
    Access::centerMessageWidget(w);
    EXPECT_EQ(form->pos(), QPoint(959 - 299, 539 - 99));

    // Here right is 101+800 = 901 and bottom is 51+400 = 451, so the centre is (501, 251), and the
    // form lands at (201, 151).
    w.setGeometry(101, 51, 801, 401); // centre (501, 251); 601 x 201 gives centre (300, 100)
    form->resize(601, 201);
    Access::centerMessageWidget(w);
    EXPECT_EQ(form->pos(), QPoint(501 - 300, 251 - 100));
}

TEST_F(MessageWindowTest, CentringWithoutAMessageWindowDoesNothing)
{
    // When no message form exists yet, centring does nothing, and no form is created.
    Access::centerMessageWidget(w);
    EXPECT_EQ(Access::messageWidget(w), nullptr);
}

TEST_F(MessageWindowTest, MovingOrResizingKeepsAVisibleMessageCentred)
{
    w.setGeometry(0, 0, 1000, 700);
    w.showNormal();
    Access::showMessageWidget(w);
    MessageForm* form = Access::messageWidget(w);
    // The form's size does not change when the main window moves or resizes, so this offset stays
    // valid for the whole test.
    const QPoint offset = form->rect().center();

    w.move(200, 100);
    // The move and resize events reach the window only through the event loop, and the re-centring
    // happens there.
    QApplication::processEvents();
    EXPECT_EQ(form->pos(), w.geometry().center() - offset);

    w.resize(1200, 800);
    QApplication::processEvents();
    EXPECT_EQ(form->pos(), w.geometry().center() - offset);

    // Once the form is hidden, later moves and resizes leave its position alone.
    form->hide();
    const QPoint hiddenAt = form->pos();
    w.move(10, 20);
    w.resize(900, 600);
    QApplication::processEvents();
    EXPECT_EQ(form->pos(), hiddenAt);
}

} // namespace
