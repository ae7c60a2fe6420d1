// The adjustment (calibration) window: shows the step's title and instructions, the live weight
// and the step button, and reports the operator's presses to MainWindow through two signals.
// Owned by MainWindow; GUI thread only.
#pragma once

#include "scales_parameters.h"

#include <QWidget>

#include <memory>

namespace Ui {
class AlignWidget;
}

class AlignWidget : public QWidget {
    Q_OBJECT

public:
    explicit AlignWidget(QWidget* parent = nullptr);
    ~AlignWidget() override;

    // Connects finishAlignWidget and closeApplication to the main window's public slots
    // on_finishAlignWidget and on_closeButton_released. `parent` must be the MainWindow.
    void connectMainWindow(QWidget* parent);
    // true: texts of the unloaded step; false: texts of the loaded step with display.weight_clb.
    void setAlignWidgetType(bool type, const DisplayParameters& display);
    // Shows the reading's weight in kilograms and its stable indication; `display` is not used.
    void updateWeightInfo(const ScalesParameters& scalesParameters,
                          const DisplayParameters& display);

signals:
    void finishAlignWidget();
    void closeApplication();

private slots:
    void on_closeButton_released();
    void on_finishButton_released();

private:
    std::unique_ptr<Ui::AlignWidget> ui;
};
