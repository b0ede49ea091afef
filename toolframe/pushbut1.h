#pragma once

#include <QPushButton>

// A push button that lights up under the pointer. Its style changes only when the pointer
// enters or leaves; enabling or disabling it keeps the current style until then.
class PushBut1 : public QPushButton
{
    Q_OBJECT
public:
    explicit PushBut1(QWidget *parent = nullptr);

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
};
