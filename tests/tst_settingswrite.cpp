#include "dialogcatcher.h"
#include "portdiscovery.h"
#include "qthreadapp.h"
#include "screencfgspec.h"
#include "settingspage.h"
#include "rtuconnection.h"
#include "simmeter.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <memory>

namespace {
const QString twoLines =
    QStringLiteral("Meter Not Updated        \n        Ensure SET Key Pressed  ");
QString framed(const QString &message)
{
    return QStringLiteral("    ") + message + QStringLiteral("        ");
}
} // namespace

// "Update Settings" in the real window, against the simulated meter.
class TestSettingsWrite : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void writesCountThenTable();
    void alternativeCodesWrittenBackAsTheirEntry();
    void missingParameter_data();
    void missingParameter();
    void refusals_data();
    void refusals();
    void noPort();
    void invalidModbusId_data();
    void invalidModbusId();
    void afterReadDialogFollowsIdleReset();

private:
    SettingsPage *page() const { return static_cast<SettingsPage *>(m_window->toolPage()); }
    void choose(const QString &count, const QList<int> &slotIndexes);
    std::unique_ptr<SimMeter> m_sim;
    std::unique_ptr<QthreadApp> m_window;
    QList<PortInfo> m_ports;
    int m_discoveries = 0;
};

void TestSettingsWrite::init()
{
    SimMeter::Options o;
    o.live = false;
    m_sim = std::make_unique<SimMeter>(o);
    QVERIFY2(m_sim->start(), qPrintable(m_sim->errorString()));
    m_sim->setScreenTable(QVector<quint16>(10, 1382));
    m_sim->setAutoScreenCount(9);
    m_ports = {{m_sim->devicePath(), "VT480 simulated meter (USB)"}};
    m_discoveries = 0;
    gc::setEnumerator([this] {
        ++m_discoveries;
        return m_ports;
    });
    gc::getCOMs();
    m_window = std::make_unique<QthreadApp>(screencfgSpec());
    m_window->show();
}

void TestSettingsWrite::cleanup()
{
    m_window.reset();
    m_sim.reset();
    gc::setEnumerator({});
}

void TestSettingsWrite::choose(const QString &count, const QList<int> &slotIndexes)
{
    page()->AS1->setCurrentText(count);
    page()->AS1->setCurrentIndex(page()->AS1->findText(count));
    for (int k = 0; k < 10; ++k)
        page()->bS.at(k)->setCurrentIndex(k < slotIndexes.size() ? slotIndexes.at(k) : 0);
}

void TestSettingsWrite::writesCountThenTable()
{
    DialogCatcher dialogs;
    choose(QStringLiteral("3"), {1});
    m_window->but2->click();
    QVERIFY(dialogs.seen.isEmpty());
    QCOMPARE(m_sim->autoScreenCount(), quint16(3));
    QCOMPARE(m_sim->screenTable(), (QVector<quint16>{2048, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    QCOMPARE(m_sim->writeCount(), 2);
    // An empty Modbus ID field means 1 and shows it; the lists are left as they are.
    QCOMPARE(m_window->linef2->text(), QStringLiteral("1"));
    QCOMPARE(page()->bS.at(0)->currentIndex(), 1);
    // The port was closed again.
    RtuConnection other(m_sim->devicePath(), 9600);
    QVERIFY(other.open());
}

void TestSettingsWrite::alternativeCodesWrittenBackAsTheirEntry()
{
    DialogCatcher dialogs;
    m_sim->setScreenTable({2048, 352, 2304, 358, 1792, 8, 2, 6, 4, 14});
    m_sim->setAutoScreenCount(10);
    m_window->but1->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_discoveries, 2, 10000); // read finished
    m_window->but2->click();
    QVERIFY(dialogs.seen.isEmpty());
    QCOMPARE(m_sim->screenTable(),
             (QVector<quint16>{2048, 2048, 2304, 2304, 1792, 8, 2, 6, 4, 14}));
    QCOMPARE(m_sim->autoScreenCount(), quint16(10));
}

void TestSettingsWrite::missingParameter_data()
{
    QTest::addColumn<QString>("count");
    QTest::addColumn<QList<int>>("slotIndexes");
    QTest::newRow("count blank") << "" << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 1, 2};
    QTest::newRow("screen 1 blank") << "4" << QList<int>{0, 2, 3, 4, 5, 6, 7, 8, 1, 2};
    QTest::newRow("count without an item") << "none" << QList<int>{1};
}

void TestSettingsWrite::missingParameter()
{
    QFETCH(QString, count);
    QFETCH(QList<int>, slotIndexes);
    DialogCatcher dialogs;
    choose(count, slotIndexes);
    if (count == QLatin1String("none"))
        m_window->on_info2(1, QStringLiteral("AL1"), QStringLiteral("11"));
    m_window->but2->click();
    QCOMPARE(dialogs.informativeTexts(), QStringList{framed("Missing Parameter")});
    QCOMPARE(m_sim->requestCount(), 0); // nothing opened, nothing sent
    QCOMPARE(m_window->linef2->text(), QStringLiteral("1"));
}

void TestSettingsWrite::refusals_data()
{
    QTest::addColumn<int>("exceptionAt");
    QTest::addColumn<QString>("message");
    QTest::addColumn<quint16>("count");
    QTest::addColumn<int>("requests");
    // The count refused: the table is not written.
    QTest::newRow("count refused") << 0xFF12 << twoLines << quint16(9) << 1;
    // The table refused: nothing undoes the count.
    QTest::newRow("table refused") << 0xFE00 << "Error - Screens" << quint16(2) << 2;
}

void TestSettingsWrite::refusals()
{
    QFETCH(int, exceptionAt);
    QFETCH(QString, message);
    QFETCH(quint16, count);
    QFETCH(int, requests);
    DialogCatcher dialogs;
    SimMeter::Faults f;
    f.exceptionAddress = exceptionAt;
    m_sim->setFaults(f);
    choose(QStringLiteral("2"), {5, 6});
    m_window->but2->click();
    QCOMPARE(dialogs.informativeTexts(), QStringList{framed(message)});
    QCOMPARE(m_sim->autoScreenCount(), count);
    QCOMPARE(m_sim->screenTable(), QVector<quint16>(10, 1382));
    QCOMPARE(m_sim->requestCount(), requests);
    // Before any read there is no idle reset: the port list was not rebuilt.
    QCOMPARE(m_discoveries, 1);
}

void TestSettingsWrite::noPort()
{
    DialogCatcher dialogs;
    m_ports.clear();
    gc::getCOMs();
    m_window->Com_Select->clear();
    choose(QStringLiteral("2"), {5});
    m_window->but2->click();
    QCOMPARE(dialogs.informativeTexts(), QStringList{framed("Try Reinserting USB Dongle")});
}

void TestSettingsWrite::invalidModbusId_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("text") << "abc";
    QTest::newRow("broadcast") << "0";
    QTest::newRow("above 247") << "248";
}

void TestSettingsWrite::invalidModbusId()
{
    QFETCH(QString, id);
    DialogCatcher dialogs;
    m_window->linef2->setText(id);
    choose(QStringLiteral("2"), {5});
    m_window->but2->click();
    QCOMPARE(dialogs.informativeTexts(), QStringList{framed("Invalid Modbus ID")});
    QCOMPARE(m_sim->requestCount(), 0);
}

void TestSettingsWrite::afterReadDialogFollowsIdleReset()
{
    DialogCatcher dialogs;
    m_window->but1->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_discoveries, 2, 10000);
    // A new dongle appears; the idle reset before the dialog lists it first.
    m_ports.prepend({QStringLiteral("/dev/USB0"), QStringLiteral("USB serial")});
    SimMeter::Faults f;
    f.refuseWrites = true;
    m_sim->setFaults(f);
    choose(QStringLiteral("2"), {5});
    m_window->but2->click();
    QCOMPARE(dialogs.informativeTexts(), QStringList{framed(twoLines)});
    QCOMPARE(m_discoveries, 3);
    QCOMPARE(m_window->Com_Select->currentText(), QStringLiteral("/dev/USB0"));
}

QTEST_MAIN(TestSettingsWrite)
#include "tst_settingswrite.moc"
