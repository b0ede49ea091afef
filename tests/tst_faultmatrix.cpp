// SPDX-License-Identifier: MIT
// Every fault the simulated meter can inject, against both tools' real windows: what the user
// is told, what reached the page, and that the window is back at rest with no worker running.
#include "meterviewspec.h"
#include "qthreadapp.h"
#include "readingspage.h"
#include "screencfgspec.h"
#include "settingspage.h"
#include "meter.h"
#include "simmeter.h"
#include "windowfixture.h"

#include <QComboBox>
#include <QLCDNumber>
#include <QLabel>
#include <QTest>

#include <functional>
#include <iterator>
#include <memory>

namespace {

// The action picks both the window and the helper that drives it: Connect opens meterview, while
// Read and Write open screencfg.
enum class Action { Connect, Read, Write };
// Idle: the run ends by itself. Polling: the meter still answers the serial number, so
// meterview keeps polling until "Disconnect".
enum class End { Idle, Polling };

// These texts are compared character by character, so the blanks and the line break inside them
// count. framed() adds the outer blanks, which must not be repeated here.
const QString notFound = QStringLiteral("     Meter Not Found! ");
const QString checkPort = QStringLiteral("Check Com Port ");
const QString notRead = QStringLiteral("Settings Not Read");
const QString reinsert = QStringLiteral("Try Reinserting USB Dongle");
const QString notUpdated =
    QStringLiteral("Meter Not Updated        \n        Ensure SET Key Pressed  ");
const QString screensError = QStringLiteral("Error - Screens");

constexpr qint32 serialNumber = 48077001;
constexpr quint16 meterCount = 7;
// Entry k of meterTable and of meterIndexes describe the same slot, as the register code and as
// the position in the list. Code 2048 is index 1, 2304 is 2, 1792 is 3, 8 is 4, and so on; change
// one and the other must follow.
const QVector<quint16> meterTable{2048, 2304, 1792, 8, 2, 6, 4, 2048, 2304, 1792};
const int meterIndexes[] = {1, 2, 3, 4, 5, 6, 7, 1, 2, 3};
constexpr int slotCount = 10;
// What the lists show before a read, and what a write sends: unlike the meter's set-up.
constexpr int presetCount = 2;
// Index 8 does not occur in meterIndexes, so a slot that a read has filled cannot be mistaken for
// one it left alone.
constexpr int presetIndex = 8;
constexpr int writtenCount = 3;
// The same pairing of index and code as for the meter's table, with index 8 standing for code 14.
// Slot 7 has index 1 in both set-ups; the other nine differ, so comparing whole tables tells an
// old one from a new one.
const int writtenIndexes[] = {8, 7, 6, 5, 4, 3, 2, 1, 8, 7};
const QVector<quint16> writtenTable{14, 4, 6, 2, 8, 1792, 2304, 2048, 14, 4};

// The readings in the order a pass makes them: display name and register address.
struct Reading
{
    const char *name;
    quint16 address;
};
// The order is part of the test: "shown" counts from the front of this array. PF is the fifth
// entry, so a fault at its address leaves four readings on the page.
const Reading readingOrder[] = {
    {"Volts", 0x0010}, {"Amps", 0x0052}, {"Freq", 0x004E}, {"kwh", 0x0800},   {"PF", 0x0152},
    {"kwh2", 0x0900},  {"kwh3", 0x0700}, {"Act", 0x0092},  {"React", 0x0112}, {"Appar", 0x00D2}};
constexpr int readingCount = int(std::size(readingOrder));

constexpr int bound = 15000; // ms; only a hang gets near it

// Gives each reading its own value, from 100.5 for Volts to 109.5 for Appar, so a swapped display
// is noticed. None is 0, which stands for a display not yet written, and halves are exact in a
// float, so they can be compared as doubles.
float readingValue(int k)
{
    return 100.5f + float(k);
}

// Adds four blanks before and eight after each message, as the dialogs are expected to hold them.
// An empty list stays empty and so stands for no dialog at all.
QStringList framed(const QStringList &messages)
{
    QStringList out;
    for (const QString &m : messages)
        out << QStringLiteral("    ") + m + QStringLiteral("        ");
    return out;
}

// Starts from a default Faults and lets the caller change it, so a row differs from a healthy
// meter just in what its lambda sets.
SimMeter::Faults fault(const std::function<void(SimMeter::Faults &)> &set)
{
    SimMeter::Faults f;
    set(f);
    return f;
}

} // namespace

// The test table stores its columns as QVariant, which needs these declarations for own types.
// They have to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Action)
Q_DECLARE_METATYPE(End)

class TestFaultMatrix : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs init() and cleanup() around each row of the table, so a row starts with a new
    // window fixture and meter and inherits nothing from the row before.
    void init();
    void cleanup();

    void faultOutcome_data();
    void faultOutcome();

private:
    // A failed check in one of these helpers returns from the helper alone. That is enough as long
    // as faultOutcome() does nothing after calling it.
    void connectRow(const QStringList &dialogs, int shown, End end);
    void readRow(const QStringList &dialogs, int shown);
    void writeRow(const QStringList &dialogs, int shown);
    bool settle() { return m_f->settle(bound); }
    void expectIdle(const QString &idleText);

    QthreadApp &window() const { return m_f->window(); }
    // The cast is unchecked: settings() fits a window opened with screencfgSpec(), readings() one
    // opened with meterviewSpec(). faultOutcome() opens the matching window before it calls a
    // helper.
    SettingsPage *settings() const { return static_cast<SettingsPage *>(window().toolPage()); }
    ReadingsPage *readings() const { return static_cast<ReadingsPage *>(window().toolPage()); }

    std::unique_ptr<WindowFixture> m_f;
    // Comes from the fixture's startSim() and is not deleted here; it is of no use once m_f has
    // been reset.
    SimMeter *m_sim = nullptr;
    // The row's faults, kept until the helper arms them. They are not set at once because a write
    // row first needs a read without faults.
    SimMeter::Faults m_faults;
};

// Leaves a healthy meter with known contents, so that whatever goes wrong later comes from the
// row's faults.
void TestFaultMatrix::init()
{
    m_f = std::make_unique<WindowFixture>();
    m_sim = m_f->startSim();
    QVERIFY(m_sim);
    m_sim->setSerialNumber(serialNumber);
    for (int k = 0; k < readingCount; ++k)
        m_sim->setFloat(readingOrder[k].address, readingValue(k));
    m_sim->setAutoScreenCount(meterCount);
    m_sim->setScreenTable(meterTable);
}

void TestFaultMatrix::cleanup()
{
    m_f.reset(); // the window first: it stops and waits for its workers
    m_sim = nullptr;
}

// Run last by the three helpers. A null thread2 passes as well as a finished one, so a helper that
// must prove a worker was started has to check that itself.
void TestFaultMatrix::expectIdle(const QString &idleText)
{
    QCOMPARE(window().but1->text(), idleText);
    QVERIFY(window().but1->isEnabled());
    QVERIFY(!window().thread2 || window().thread2->isFinished());
}

void TestFaultMatrix::faultOutcome_data()
{
    QTest::addColumn<Action>("action");
    QTest::addColumn<SimMeter::Faults>("faults");
    QTest::addColumn<QStringList>("dialogs"); // messages, in order
    // Connect: readings of a pass that reached the page, in reading order (-1: not even the
    // serial number). Read: -1 nothing, 0 the serial number, 1 also the count, 11 also the
    // ten slots. Write: the writes that the meter carried out.
    QTest::addColumn<int>("shown");
    QTest::addColumn<End>("end");

    using F = SimMeter::Faults;
    const auto C = Action::Connect;
    const auto R = Action::Read;
    const auto W = Action::Write;
    const auto idle = End::Idle;
    const auto polling = End::Polling;
    const QStringList none;
    const QStringList mnf{notFound};
    const QStringList snr{notRead};
    const QStringList nu{notUpdated};
    // Register addresses, where a fault is to strike.
    const int pf = 0x0152;
    const int appar = 0x00D2;
    const int serial = 0xFF00;
    const int count = 0xFF12;
    const int table = 0xFE00;
    const auto silent = fault([](F &f) { f.silent = true; });
    const auto crc = fault([](F &f) { f.corruptCrc = true; });
    const auto late = fault([](F &f) { f.lateMs = 300; });
    const auto refused = fault([](F &f) { f.refuseWrites = true; });
    const auto unitId = fault([](F &f) { f.wrongUnitId = 2; });
    const auto function = fault([](F &f) { f.wrongFunction = true; });
    const auto echo = fault([](F &f) { f.wrongWriteAddress = true; });
    const auto byteCount = fault([](F &f) { f.wrongByteCount = true; });
    const auto garbage = fault([](F &f) { f.garbageBefore = true; });
    // Gaps well inside and well past the master's 100 ms byte time-out, so that a busy machine
    // cannot turn one outcome into the other.
    const auto pieces = fault([](F &f) { f.piecesGapMs = 20; });
    const auto slowPieces = fault([](F &f) { f.piecesGapMs = 300; });
    // Every byte: nothing of a reply gets through. Noise in a share of the bytes is soaked in
    // tst_noisyline.
    const auto noise = fault([](F &f) { f.noiseShare = 1.0; });
    auto silentAfter = [](int n) { return fault([n](F &f) { f.silentAfter = n; }); };
    auto exceptionAt = [](int a) { return fault([a](F &f) { f.exceptionAddress = a; }); };
    auto shortAt = [](int a) { return fault([a](F &f) { f.shortAddress = a; }); };
    auto closeAfter = [](int n) { return fault([n](F &f) { f.closeAfter = n; }); };
    // On time for n requests, then late: just past the 200 ms time-out, or 300 ms late. The
    // late replies must never be taken for the next request's: no display and no list may
    // show another register's value.
    auto lateAfter = [](int n, int ms) {
        return fault([n, ms](F &f) {
            f.lateAfter = n;
            f.lateMs = ms;
        });
    };

    // clang-format off
    // meterview "Connect". A failed serial number ends the run; a failed reading only its pass.
    QTest::newRow("meterview/connect/silent") << C << silent << mnf << -1 << idle;
    QTest::newRow("meterview/connect/silent at the 5th reading") << C << silentAfter(5) << mnf << 4 << idle;
    QTest::newRow("meterview/connect/silent in the pause") << C << silentAfter(11) << mnf << 10 << idle;
    QTest::newRow("meterview/connect/exception for the serial number") << C << exceptionAt(serial) << mnf << -1 << idle;
    QTest::newRow("meterview/connect/exception for the 5th reading") << C << exceptionAt(pf) << none << 4 << polling;
    QTest::newRow("meterview/connect/serial number one word short") << C << shortAt(serial) << QStringList{checkPort} << -1 << idle;
    QTest::newRow("meterview/connect/last reading one word short") << C << shortAt(appar) << none << 9 << polling;
    QTest::newRow("meterview/connect/corrupt crc") << C << crc << mnf << -1 << idle;
    QTest::newRow("meterview/connect/late reply") << C << late << mnf << -1 << idle;
    QTest::newRow("meterview/connect/just past the time-out from the 5th reading") << C << lateAfter(5, 230) << mnf << 4 << idle;
    QTest::newRow("meterview/connect/300 ms late from the 5th reading") << C << lateAfter(5, 300) << mnf << 4 << idle;
    QTest::newRow("meterview/connect/just past the time-out from the last reading") << C << lateAfter(10, 230) << mnf << 9 << idle;
    QTest::newRow("meterview/connect/refused writes") << C << refused << none << 10 << polling;
    QTest::newRow("meterview/connect/line closed at the serial number") << C << closeAfter(0) << QStringList{checkPort} << -1 << idle;
    QTest::newRow("meterview/connect/line closed mid-pass") << C << closeAfter(5) << none << 4 << idle;
    QTest::newRow("meterview/connect/wrong unit id") << C << unitId << mnf << -1 << idle;
    QTest::newRow("meterview/connect/wrong function code") << C << function << mnf << -1 << idle;
    QTest::newRow("meterview/connect/wrong byte count") << C << byteCount << mnf << -1 << idle;
    QTest::newRow("meterview/connect/garbage before the reply") << C << garbage << mnf << -1 << idle;
    QTest::newRow("meterview/connect/pieces within the byte time-out") << C << pieces << none << 10 << polling;
    QTest::newRow("meterview/connect/pieces beyond the byte time-out") << C << slowPieces << mnf << -1 << idle;
    QTest::newRow("meterview/connect/noise on every byte") << C << noise << mnf << -1 << idle;

    // screencfg "Read Settings". A failure after the serial number is reported, lists kept.
    QTest::newRow("screencfg/read/silent") << R << silent << mnf << -1 << idle;
    QTest::newRow("screencfg/read/silent at the count") << R << silentAfter(1) << snr << 0 << idle;
    QTest::newRow("screencfg/read/silent at the table") << R << silentAfter(2) << snr << 1 << idle;
    QTest::newRow("screencfg/read/exception for the serial number") << R << exceptionAt(serial) << mnf << -1 << idle;
    QTest::newRow("screencfg/read/exception for the count") << R << exceptionAt(count) << snr << 0 << idle;
    QTest::newRow("screencfg/read/exception for the table") << R << exceptionAt(table) << snr << 1 << idle;
    QTest::newRow("screencfg/read/serial number one word short") << R << shortAt(serial) << QStringList{checkPort} << -1 << idle;
    QTest::newRow("screencfg/read/count one word short") << R << shortAt(count) << snr << 0 << idle;
    QTest::newRow("screencfg/read/table one word short") << R << shortAt(table) << snr << 1 << idle;
    QTest::newRow("screencfg/read/corrupt crc") << R << crc << mnf << -1 << idle;
    QTest::newRow("screencfg/read/late reply") << R << late << mnf << -1 << idle;
    QTest::newRow("screencfg/read/just past the time-out at the count") << R << lateAfter(1, 230) << snr << 0 << idle;
    QTest::newRow("screencfg/read/300 ms late at the count") << R << lateAfter(1, 300) << snr << 0 << idle;
    QTest::newRow("screencfg/read/just past the time-out at the table") << R << lateAfter(2, 230) << snr << 1 << idle;
    QTest::newRow("screencfg/read/300 ms late at the table") << R << lateAfter(2, 300) << snr << 1 << idle;
    QTest::newRow("screencfg/read/refused writes") << R << refused << none << 11 << idle;
    QTest::newRow("screencfg/read/line closed at the serial number") << R << closeAfter(0) << QStringList{checkPort} << -1 << idle;
    QTest::newRow("screencfg/read/line closed at the count") << R << closeAfter(1) << snr << 0 << idle;
    QTest::newRow("screencfg/read/line closed at the table") << R << closeAfter(2) << snr << 1 << idle;
    QTest::newRow("screencfg/read/wrong unit id") << R << unitId << mnf << -1 << idle;
    QTest::newRow("screencfg/read/wrong function code") << R << function << mnf << -1 << idle;
    QTest::newRow("screencfg/read/wrong byte count") << R << byteCount << mnf << -1 << idle;
    QTest::newRow("screencfg/read/garbage before the reply") << R << garbage << mnf << -1 << idle;
    QTest::newRow("screencfg/read/pieces within the byte time-out") << R << pieces << none << 11 << idle;
    QTest::newRow("screencfg/read/pieces beyond the byte time-out") << R << slowPieces << mnf << -1 << idle;
    QTest::newRow("screencfg/read/noise on every byte") << R << noise << mnf << -1 << idle;

    // screencfg "Update Settings", after a clean read. A meter that acts on a write but whose
    // reply is lost or spoilt has taken the count all the same.
    QTest::newRow("screencfg/write/silent") << W << silent << nu << 0 << idle;
    QTest::newRow("screencfg/write/silent at the table") << W << silentAfter(1) << QStringList{screensError} << 1 << idle;
    QTest::newRow("screencfg/write/exception for the count") << W << exceptionAt(count) << nu << 0 << idle;
    QTest::newRow("screencfg/write/exception for the table") << W << exceptionAt(table) << QStringList{screensError} << 1 << idle;
    QTest::newRow("screencfg/write/short read replies") << W << shortAt(table) << none << 2 << idle;
    QTest::newRow("screencfg/write/corrupt crc") << W << crc << nu << 1 << idle;
    QTest::newRow("screencfg/write/late reply") << W << late << nu << 1 << idle;
    QTest::newRow("screencfg/write/refused writes") << W << refused << nu << 0 << idle;
    QTest::newRow("screencfg/write/line closed at the count") << W << closeAfter(0) << QStringList{reinsert} << 0 << idle;
    QTest::newRow("screencfg/write/line closed at the table") << W << closeAfter(1) << QStringList{reinsert} << 1 << idle;
    QTest::newRow("screencfg/write/wrong unit id") << W << unitId << nu << 1 << idle;
    QTest::newRow("screencfg/write/wrong function code") << W << function << nu << 1 << idle;
    QTest::newRow("screencfg/write/other start address echoed") << W << echo << nu << 1 << idle;
    QTest::newRow("screencfg/write/wrong byte count of read replies") << W << byteCount << none << 2 << idle;
    QTest::newRow("screencfg/write/garbage before the reply") << W << garbage << nu << 1 << idle;
    QTest::newRow("screencfg/write/pieces within the byte time-out") << W << pieces << none << 2 << idle;
    QTest::newRow("screencfg/write/pieces beyond the byte time-out") << W << slowPieces << nu << 1 << idle;
    QTest::newRow("screencfg/write/noise on every byte") << W << noise << nu << 1 << idle;
    // clang-format on
}

void TestFaultMatrix::faultOutcome()
{
    QFETCH(Action, action);
    QFETCH(SimMeter::Faults, faults);
    QFETCH(QStringList, dialogs);
    QFETCH(int, shown);
    QFETCH(End, end);

    m_faults = faults;
    // The window opens while the meter is still healthy; each helper arms the faults at the point
    // its action needs.
    m_f->openWindow(action == Action::Connect ? meterviewSpec() : screencfgSpec());
    switch (action) {
    case Action::Connect:
        connectRow(dialogs, shown, end);
        break;
    case Action::Read:
        readRow(dialogs, shown);
        break;
    case Action::Write:
        writeRow(dialogs, shown);
        break;
    }
}

void TestFaultMatrix::connectRow(const QStringList &dialogs, int shown, End end)
{
    QthreadApp &w = window();
    // Armed before the click, so that even the request for the serial number meets the fault.
    m_sim->setFaults(m_faults);
    w.but1->click();
    // Checked with no wait in between: the click itself must change the button, before the worker
    // has reported anything.
    QCOMPARE(w.but1->text(), QStringLiteral("Reading"));
    QVERIFY(!w.but1->isEnabled());

    if (end == End::Polling) {
        // Two whole passes made and a third begun: polling goes on.
        const int perPass = shown == 10 ? 11 : shown + 2;
        // A full pass takes 11 requests, the serial number and ten readings. A pass that breaks
        // off takes the serial number, the readings shown and the failed one: with 4 shown that is
        // 6, so the test waits for more than 12 requests.
        QTRY_VERIFY_WITH_TIMEOUT(m_sim->requestCount() > 2 * perPass, bound);
    } else {
        QVERIFY(settle());
    }
    for (int k = 0; k < readingCount; ++k) {
        QLCDNumber *lcd = readings()->display(QString::fromLatin1(readingOrder[k].name));
        QVERIFY(lcd);
        // The meter may have answered before the display is updated, so expected values are waited
        // for. The failed reading and those after it must still show 0.
        if (k < shown)
            QTRY_COMPARE_WITH_TIMEOUT(lcd->value(), double(readingValue(k)), bound);
        else
            QCOMPARE(lcd->value(), 0.0);
    }
    QCOMPARE(w.serialValue->text(), shown >= 0 ? QString::number(serialNumber) : QString());

    // The worker must still be running before the disconnect, or a run that ended by itself would
    // pass as polling.
    if (end == End::Polling) {
        QCOMPARE(w.but1->text(), QStringLiteral("Reading"));
        QVERIFY(w.thread2->isRunning());
        w.but2->click(); // Disconnect
        QVERIFY(settle());
    }
    // Compared after the run has settled, so a dialog raised on the way out is counted too.
    QCOMPARE(m_f->dialogs.informativeTexts(), framed(dialogs));
    expectIdle(QStringLiteral("Connect"));
}

void TestFaultMatrix::readRow(const QStringList &dialogs, int shown)
{
    QthreadApp &w = window();
    SettingsPage *page = settings();
    // The lists must be preset before the click; otherwise a list kept after a failure could not
    // be told from one that was rewritten.
    page->AS1->setCurrentIndex(presetCount);
    for (QComboBox *list : qAsConst(page->bS))
        list->setCurrentIndex(presetIndex);

    m_sim->setFaults(m_faults);
    w.but1->click();
    // expectIdle() accepts a null thread2, so this is where the test makes sure the click did
    // start a worker.
    QVERIFY(w.thread2);
    QVERIFY(settle());

    QCOMPARE(m_f->dialogs.informativeTexts(), framed(dialogs));
    QCOMPARE(w.serialValue->text(), shown >= 0 ? QString::number(serialNumber) : QString());
    // The count is taken over as soon as it is read, even if the table then fails. The slots
    // change together or not at all: with "shown" at 1 the count reads 7 and all ten slots keep
    // their preset.
    QCOMPARE(page->AS1->currentIndex(), shown >= 1 ? int(meterCount) : presetCount);
    for (int k = 0; k < slotCount; ++k)
        QCOMPARE(page->bS.at(k)->currentIndex(), shown == 11 ? meterIndexes[k] : presetIndex);
    expectIdle(QStringLiteral("Read Settings"));
}

void TestFaultMatrix::writeRow(const QStringList &dialogs, int shown)
{
    QthreadApp &w = window();
    SettingsPage *page = settings();
    // No faults are armed yet, so this read must succeed; the checks after it make sure the update
    // starts from the meter's true set-up.
    w.but1->click();
    QVERIFY(settle());
    QCOMPARE(page->AS1->currentIndex(), int(meterCount));
    QVERIFY(m_f->dialogs.seen.isEmpty());

    page->AS1->setCurrentIndex(writtenCount);
    for (int k = 0; k < slotCount; ++k)
        page->bS.at(k)->setCurrentIndex(writtenIndexes[k]);
    // Clears what the clean read left in the counters, so that writeCount() below covers the
    // update alone.
    m_sim->resetCounts();
    m_sim->setFaults(m_faults);
    w.but2->click(); // Update Settings: runs to its end, dialog included, within the click

    QCOMPARE(m_f->dialogs.informativeTexts(), framed(dialogs));
    QCOMPARE(m_sim->writeCount(), shown);
    // The count is written before the table, so one write means a new count with the old table,
    // and two mean both are new.
    QCOMPARE(m_sim->autoScreenCount(), quint16(shown >= 1 ? writtenCount : meterCount));
    QCOMPARE(m_sim->screenTable(), shown >= 2 ? writtenTable : meterTable);
    // The write leaves the lists as they were.
    QCOMPARE(page->AS1->currentIndex(), writtenCount);
    for (int k = 0; k < slotCount; ++k)
        QCOMPARE(page->bS.at(k)->currentIndex(), writtenIndexes[k]);
    expectIdle(QStringLiteral("Read Settings"));
}

// Creates the application object the widgets need and runs the rows. The moc file is included
// after it because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestFaultMatrix)
#include "tst_faultmatrix.moc"
