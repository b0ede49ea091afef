// Reference for bench_startup: one empty window of the tools' size, ended at its first paint.
#include "firstpaint.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget w;
    w.setFixedSize(1350, 650);
    new FirstPaint(&w);
    w.show();
    return app.exec();
}
