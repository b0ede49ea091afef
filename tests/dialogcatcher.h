#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

// Records and closes every modal message box that a window opens while it is alive, so that
// a test can run code that ends in a dialog and then look at what the dialog said.
class DialogCatcher : public QObject
{
public:
    struct Seen
    {
        QString title, text, informativeText, styleSheet;
        QMessageBox::Icon icon;
    };

    DialogCatcher()
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            seen.append({box->windowTitle(), box->text(), box->informativeText(),
                         box->styleSheet(), box->icon()});
            box->done(QMessageBox::Ok);
        });
        m_timer.start();
    }

    QStringList informativeTexts() const
    {
        QStringList out;
        for (const Seen &s : seen)
            out << s.informativeText;
        return out;
    }

    QList<Seen> seen;

private:
    QTimer m_timer;
};
