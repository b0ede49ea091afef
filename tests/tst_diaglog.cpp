#include "diaglog.h"

#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <unistd.h>

// The diagnostic log of screencfg: one line per message, in fixed minimum field widths.
class TestDiagLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void formatLine_data();
    void formatLine();
    void linesReachStandardError();
};

void TestDiagLog::formatLine_data()
{
    const QDateTime when(QDate(2026, 12, 15), QTime(9, 5, 7, 42));
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("thread");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    QTest::newRow("debug")
        << when << "MainThread" << int(QtDebugMsg) << "/src/meterlink/rtuconnection.cpp" << 42
        << "hello" << "2026-12-15 09:05:07,042 MainThread      DEBUG    rtuconnection  :42       hello";
    QTest::newRow("warning, long fields are not cut")
        << when << "A-very-long-thread-name" << int(QtWarningMsg) << "x/averyveryverylongmodule.h"
        << 123456789 << "w"
        << "2026-12-15 09:05:07,042 A-very-long-thread-name WARNING  averyveryverylongmodule:123456789 w";
    QTest::newRow("critical, message with percent signs")
        << when << "Worker-3" << int(QtCriticalMsg) << "a.cpp" << 7 << "100% %1 done"
        << "2026-12-15 09:05:07,042 Worker-3        CRITICAL a              :7        100% %1 done";
    QTest::newRow("info") << when << "T" << int(QtInfoMsg) << "b.cpp" << 1 << ""
                          << "2026-12-15 09:05:07,042 T               INFO     b              :1        ";
}

void TestDiagLog::formatLine()
{
    QFETCH(QDateTime, when);
    QFETCH(QString, thread);
    QFETCH(int, type);
    QFETCH(QString, file);
    QFETCH(int, line);
    QFETCH(QString, message);
    QFETCH(QString, expected);
    const QByteArray f = file.toLocal8Bit();
    QCOMPARE(diaglog::formatLine(when, thread, QtMsgType(type), f.constData(), line, "default",
                                 message),
             expected);
}

void TestDiagLog::linesReachStandardError()
{
    // Catch the real standard error stream in a file while messages are written.
    QTemporaryFile capture;
    QVERIFY(capture.open());
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    QVERIFY(saved >= 0);
    QVERIFY(dup2(capture.handle(), STDERR_FILENO) >= 0);

    diaglog::install();
    qDebug("debug from the main thread");
    QThread worker;
    worker.setObjectName(QStringLiteral("Worker-9"));
    QObject::connect(&worker, &QThread::started, [&worker] {
        qWarning("warning from a worker");
        worker.quit();
    });
    worker.start();
    worker.wait(10000);
    qInstallMessageHandler(nullptr);

    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    capture.seek(0);
    const QStringList lines = QString::fromLocal8Bit(capture.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    const QRegularExpression shape(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} (.{15,}) (.{8,}) "
                       "tst_diaglog    :(\\d+) +(.*)$"));
    const auto first = shape.match(lines.at(0));
    QVERIFY2(first.hasMatch(), qPrintable(lines.at(0)));
    QCOMPARE(first.captured(1).trimmed(), QStringLiteral("MainThread"));
    QCOMPARE(first.captured(2).trimmed(), QStringLiteral("DEBUG"));
    QCOMPARE(first.captured(4), QStringLiteral("debug from the main thread"));
    const auto second = shape.match(lines.at(1));
    QVERIFY2(second.hasMatch(), qPrintable(lines.at(1)));
    QCOMPARE(second.captured(1).trimmed(), QStringLiteral("Worker-9"));
    QCOMPARE(second.captured(2).trimmed(), QStringLiteral("WARNING"));
}

QTEST_GUILESS_MAIN(TestDiagLog)
#include "tst_diaglog.moc"
