// SPDX-License-Identifier: MIT
// Our master against an independent slave: pymodbus encodes the values and frames the
// replies (tests/pymodbus_slave.py), so a word-order, signedness or address mistake shared
// by our master and our own simulator shows up here.

#include "linkerror.h"
#include "peers.h"
#include "pymodbusslave.h"
#include "registerdecoder.h"
#include "rtuconnection.h"
#include "textforms.h"

#include <QTest>

#include <memory>

namespace {
constexpr int slaveUnit = 17; // not 1, so that a unit id that never reaches the wire shows
constexpr int baud = 19200;
} // namespace

// The cases share one slave process and one open link, both made in initTestCase; if that fails,
// Qt Test skips the cases but still runs cleanupTestCase. The write case touches only 0xFE00 and
// up, which no other case reads, so the values read elsewhere do not depend on the order of the
// cases.
class TestInteropPymodbus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void readsValuesEncodedByPymodbus_data();
    void readsValuesEncodedByPymodbus();
    void readsBlockInSequence();
    void writeReachesSlave();
    void exceptionReplyFails();
    void otherUnitGetsNoAnswer();

private:
    // Declared before the link so that implicit destruction, which runs in reverse, also ends the
    // link before the slave.
    std::unique_ptr<PymodbusSlave> m_slave;
    std::unique_ptr<RtuConnection> m_link;
};

void TestInteropPymodbus::initTestCase()
{
#ifdef _WIN32
    QSKIP("the pymodbus slave runs on a pseudo-terminal");
#endif
    VT480_REQUIRE_PEERS(PymodbusSlave::missing());
    m_slave = std::make_unique<PymodbusSlave>();
    QVERIFY2(m_slave->start(slaveUnit, {QStringLiteral("--lifetime"), QStringLiteral("300")}),
             qPrintable(m_slave->errorString()));
    // The device path is asked for only once start() has succeeded.
    m_link = std::make_unique<RtuConnection>(m_slave->device(), baud);
    QVERIFY(m_link->open());
}

void TestInteropPymodbus::cleanupTestCase()
{
    // The link goes first, since it is open on the slave's device. Both resets do nothing if
    // initTestCase stopped before creating the objects.
    m_link.reset();
    m_slave.reset();
}

void TestInteropPymodbus::readsValuesEncodedByPymodbus_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("text");

    // 230.1 has no exact float32; the nearest is 230.100006103515625, so the expected text shows
    // the stored value, not the one in the row's name.
    QTest::newRow("float32 230.1") << 0x0010 << "float32"
                                   << "230.10000610351562";
    QTest::newRow("int32 -1") << 0x0012 << "int32"
                              << "-1";
    // The two words differ (0x02DC, 0x9C39), so swapping them changes the result. The -1 above
    // cannot show that, both its words being 0xFFFF.
    QTest::newRow("int32 48012345") << 0x0014 << "int32"
                                    << "48012345";
    QTest::newRow("int16 -1") << 0x0016 << "int16"
                              << "-1";
    QTest::newRow("int16 5") << 0x0017 << "int16"
                             << "5";
    QTest::newRow("float32 -0.95") << 0x0018 << "float32"
                                   << "-0.949999988079071";
    QTest::newRow("int32 -123456789") << 0x001A << "int32"
                                      << "-123456789";
    // The top bit is set: 0xABCD is 43981 unsigned, and 43981 - 65536 = -21555 as int16.
    QTest::newRow("int16 0xABCD") << 0x001C << "int16"
                                  << "-21555";
    QTest::newRow("serial number at 0xFF00") << 0xFF00 << "int32"
                                             << "48012345";
}

void TestInteropPymodbus::readsValuesEncodedByPymodbus()
{
    QFETCH(int, address);
    QFETCH(QString, type);
    QFETCH(QString, text);

    // A register holds 16 bits, so the 32-bit types take two. This count has to agree with the
    // decoder call chosen below.
    const int words = type == QLatin1String("int16") ? 1 : 2;
    const RegisterReply reply = m_link->readInputRegisters(quint16(address), words, slaveUnit);
    QVERIFY2(!reply.failed(), qPrintable(reply.reason()));
    QCOMPARE(reply.words().size(), words);

    RegisterDecoder decoder(reply.words());
    QString got;
    if (type == QLatin1String("float32"))
        got = textforms::floatText(decoder.nextFloat32());
    else if (type == QLatin1String("int32"))
        got = textforms::intText(decoder.nextInt32());
    else
        got = textforms::intText(decoder.nextInt16());
    // Compared as text so that one column can hold the expected value of every type.
    QCOMPARE(got, text);
}

void TestInteropPymodbus::readsBlockInSequence()
{
    // 13 words cover 0x0010 to 0x001C: 2+2+2+1+1+2+2+1 for the eight values below. Each next call
    // moves the decoder on by its type's width, so a wrong width would shift everything after it.
    const RegisterReply reply = m_link->readInputRegisters(0x0010, 13, slaveUnit);
    QVERIFY2(!reply.failed(), qPrintable(reply.reason()));
    RegisterDecoder decoder(reply.words());
    QCOMPARE(textforms::floatText(decoder.nextFloat32()), QStringLiteral("230.10000610351562"));
    QCOMPARE(decoder.nextInt32(), -1);
    QCOMPARE(decoder.nextInt32(), 48012345);
    QCOMPARE(decoder.nextInt16(), qint16(-1));
    QCOMPARE(decoder.nextInt16(), qint16(5));
    QCOMPARE(textforms::floatText(decoder.nextFloat32()), QStringLiteral("-0.949999988079071"));
    QCOMPARE(decoder.nextInt32(), -123456789);
    QCOMPARE(decoder.nextInt16(), qint16(-21555));
    QCOMPARE(decoder.remaining(), 0);
}

void TestInteropPymodbus::writeReachesSlave()
{
    const QVector<quint16> values{2048, 2304, 1792, 8, 2, 6, 4, 14, 0, 65535, 1};
    const RegisterReply reply = m_link->writeMultipleRegisters(0xFE00, values, slaveUnit);
    QVERIFY2(!reply.failed(), qPrintable(reply.reason()));

    // What the slave itself stored, in its own words.
    QString expected = QStringLiteral("write 65024");
    // Decimal throughout, address included (0xFE00 is 65024): "write 65024 2048 2304" and so on to
    // "1".
    for (quint16 v : values)
        expected += QLatin1Char(' ') + QString::number(v);
    QCOMPARE(m_slave->readLine(10000), expected);

    // The slave maps one block for both functions: 04 reads back what 16 wrote.
    const RegisterReply back = m_link->readInputRegisters(0xFE00, values.size(), slaveUnit);
    QVERIFY2(!back.failed(), qPrintable(back.reason()));
    QCOMPARE(back.words(), values);

    // A part of the block, one word in: the address of a write is where it lands.
    QVERIFY(!m_link->writeMultipleRegisters(0xFE01, {7}, slaveUnit).failed());
    // The first write's line was read above, so this one belongs to the second write; 65025 is
    // 0xFE01.
    QCOMPARE(m_slave->readLine(10000), QStringLiteral("write 65025 7"));
}

void TestInteropPymodbus::exceptionReplyFails()
{
    // Nothing is mapped at 0x0100: pymodbus answers with an exception (illegal address).
    const RegisterReply reply = m_link->readInputRegisters(0x0100, 2, slaveUnit);
    QVERIFY(reply.failed());
    QCOMPARE(reply.reason(), QStringLiteral("Illegal data address"));
    // A failed reply throws when its words are asked for, so a caller that skips failed() cannot
    // mistake an error for data.
    QVERIFY_EXCEPTION_THROWN(reply.words(), LinkError);

    // The link is still good afterwards.
    QVERIFY(!m_link->readInputRegisters(0x0017, 1, slaveUnit).failed());
}

void TestInteropPymodbus::otherUnitGetsNoAnswer()
{
    // The same address and count succeed for slaveUnit, so the unit id alone makes this request
    // fail.
    const RegisterReply reply = m_link->readInputRegisters(0x0010, 2, 1);
    QVERIFY(reply.failed());
    const RegisterReply ours = m_link->readInputRegisters(0x0017, 1, slaveUnit);
    QVERIFY2(!ours.failed(), qPrintable(ours.reason()));
    // 5 is the int16 at 0x0017, so the reply belongs to this request and not to the unanswered
    // one.
    QCOMPARE(ours.words(), QVector<quint16>{5});
}

QTEST_GUILESS_MAIN(TestInteropPymodbus)
#include "tst_interop_pymodbus.moc"
