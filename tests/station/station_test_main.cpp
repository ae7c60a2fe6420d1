// Test entry for the station's widget tests: one QApplication on the offscreen platform, so no
// display is needed, and the C numeric locale unless a test chooses another.
#include <QApplication>

#include <gtest/gtest.h>

#include <clocale>

// Qt's offscreen platform keeps its screen objects until the process ends. Allocations made
// inside Qt's libraries and plug-ins are not this project's leaks; one made by our code still
// shows our own frame and is reported.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libQt5Core.so\n"
           "leak:libQt5Gui.so\n"
           "leak:libQt5Widgets.so\n"
           "leak:libqoffscreen.so\n";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    return RUN_ALL_TESTS();
}
