// The status dialogue of the operator station: a frameless, application-modal window that stays
// on top and shows the search or fault message chosen by the last device status. Owned and
// placed by MainWindow; GUI thread only.
#pragma once

#include <QWidget>

#include <memory>

namespace Ui {
class MessageForm;
}

class MessageForm : public QWidget {
    Q_OBJECT

public:
    explicit MessageForm(QWidget* parent = nullptr);
    ~MessageForm() override;

    // Puts the text for `deviceStatus` (a DeviceStatusType value) into the label. Neither resizes
    // nor shows the window: the caller does that.
    void setTextAndShow(int deviceStatus);

private slots:
    void on_closeButton_released();
    void on_closeButton_clicked();

private:
    std::unique_ptr<Ui::MessageForm> ui;
};
