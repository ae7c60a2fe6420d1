// The adjustment window: the texts of the two steps, the live weight and the two buttons.
#include "alignwidget.h"

#include "mainwindow.h"
#include "stationversion.h"
#include "ui_alignwidget.h"

#include <cstdio>

// The flags make this a separate frameless top-level window even when it has a parent, so it does
// not draw inside the parent's area.
AlignWidget::AlignWidget(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::CustomizeWindowHint),
      ui(new Ui::AlignWidget)
{
    ui->setupUi(this);
    ui->versionLabel->setText(StationVersion::versionLine());
}

AlignWidget::~AlignWidget() = default;

void AlignWidget::connectMainWindow(QWidget* parent)
{
    // When the parent is not a MainWindow nothing is connected and the buttons' signals reach no
    // one; calling this twice connects each signal twice.
    auto* mainWindow = qobject_cast<MainWindow*>(parent);
    if (mainWindow == nullptr)
        return;
    connect(this, &AlignWidget::finishAlignWidget, mainWindow, &MainWindow::on_finishAlignWidget);
    connect(this, &AlignWidget::closeApplication, mainWindow, &MainWindow::on_closeButton_released);
}

void AlignWidget::setAlignWidgetType(bool type, const DisplayParameters& display)
{
    const QString prompt = QString::fromUtf8("- При успокоившихся весах нажать ");
    // True gives the unloaded step, false the loaded step; each branch sets the button text that
    // its prompt quotes.
    if (type) {
        ui->titleLabel->setText(QString::fromUtf8("Юстировка при нулевой нагрузке"));
        ui->infoLabel->setText(prompt + QString::fromUtf8("\"Продолжить\""));
        ui->w_clbLabel->setText(QString::fromUtf8("- Разгрузить весы"));
        ui->finishButton->setText(QString::fromUtf8("Продолжить"));
    } else {
        ui->titleLabel->setText(QString::fromUtf8("Юстировка под нагрузкой"));
        ui->infoLabel->setText(prompt + QString::fromUtf8("\"Готово\""));
        ui->w_clbLabel->setText(QString::fromUtf8("- Установить нагрузку ") +
                                QString::fromUtf8(display.weight_clb.c_str()));
        ui->finishButton->setText(QString::fromUtf8("Готово"));
    }
}

void AlignWidget::updateWeightInfo(const ScalesParameters& scalesParameters,
                                   const DisplayParameters& display)
{
    (void)display;
    // Grams to kilograms; the decimal separator is that of the process's numeric locale.
    char text[32];
    // For example, weight 1234 gives "1.234"; text longer than 31 characters is cut off.
    std::snprintf(text, sizeof text, "%.3f", scalesParameters.weight * 0.001);
    // "kg" appears only while the reading is stable; the two spaces hold its place otherwise.
    ui->kgLabel->setText(QString::fromUtf8(scalesParameters.weight_stable ? "kg" : "  "));
    ui->weightLabel->setText(QString::fromUtf8(text));
}

// setupUi connects this slot to closeButton by its on_<object>_<signal> name.
void AlignWidget::on_closeButton_released()
{
    emit closeApplication();
}

void AlignWidget::on_finishButton_released()
{
    emit finishAlignWidget();
}
