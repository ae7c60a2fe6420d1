// The message window: the status line chosen by the device status and its close button.
#include "messageform.h"

#include "ui_messageform.h"

#include <QCoreApplication>

MessageForm::MessageForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::CustomizeWindowHint),
      ui(new Ui::MessageForm)
{
    ui->setupUi(this);
    setWindowModality(Qt::ApplicationModal);
}

MessageForm::~MessageForm() = default;

void MessageForm::setTextAndShow(int deviceStatus)
{
    switch (deviceStatus) {
    case 1: // NoPortAnswer
        ui->messageLabel->setText(QString::fromUtf8("  Поиск весов  "));
        break;
    case 2: // AnswerWithError
        ui->messageLabel->setText(QString::fromUtf8("Весовое устройство неисправно"));
        break;
    default: ui->messageLabel->setText(QString::fromUtf8("Unknown message")); break;
    }
}

// Both the release and the click end the event loop; the second request changes nothing.
void MessageForm::on_closeButton_released()
{
    QCoreApplication::exit(0);
}

void MessageForm::on_closeButton_clicked()
{
    QCoreApplication::exit(0);
}
