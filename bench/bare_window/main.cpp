// The yardstick for the station's start-up benchmark: a bare Qt 5 window with a 300 ms timer.
// Prints the wall-clock time of the first timer tick (milliseconds since the epoch) and keeps
// ticking until it is killed.
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel window("0.000");
    window.resize(1111, 812);
    window.show();

    bool first = true;
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        window.setText(QString::number(++ticks));
        if (first) {
            first = false;
            std::printf("%lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
            std::fflush(stdout);
        }
    });
    timer.start(300);
    return app.exec();
}
