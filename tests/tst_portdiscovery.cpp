// SPDX-License-Identifier: MIT
#include "portaddress.h"
#include "portdiscovery.h"
#include "serialport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

#include <stdexcept>

using PortList = QList<PortInfo>;
Q_DECLARE_METATYPE(PortList)

class TestPortDiscovery : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void listsUsbPortsInTextOrder_data();
    void listsUsbPortsInTextOrder();
    void failingEnumerationLeavesListEmpty();
    void everyCallReplacesTheList();
    void discoveryOnAnotherThreadLeavesTheListAlone();
    void extraPortJoinsTheSystemPorts();
    void byIdNameLeadsToTheSameDevice();
    void portAddressForms_data();
    void portAddressForms();

    void windowsDeviceName_data();
    void windowsDeviceName();
    void libraryDeviceNameKeepsNamesOutsideWindows();
};

void TestPortDiscovery::init()
{
    // A list left over from an earlier discovery must never survive the next one.
    COMs = QStringList{QStringLiteral("stale")};
}

void TestPortDiscovery::cleanup()
{
    gc::setEnumerator(nullptr);
}

void TestPortDiscovery::listsUsbPortsInTextOrder_data()
{
    QTest::addColumn<PortList>("ports");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("none") << PortList{} << QStringList{};
    QTest::newRow("no USB description")
        << PortList{{"COM1", "Communications Port"}, {"/dev/ttyS0", "ttyS0"}} << QStringList{};
    QTest::newRow("case-sensitive filter") << PortList{{"COM4", "usb serial device"},
                                                       {"COM5", "USB Serial Device"},
                                                       {"COM6", "Usb Serial"},
                                                       {"COM7", "FT232R USB UART"},
                                                       {"COM8", "Prolific USB-to-Serial Comm Port"},
                                                       {"COM9", "Bluetooth link"}}
                                           << QStringList{"COM5", "COM7", "COM8"};
    QTest::newRow("text order, not port number")
        << PortList{{"COM3", "USB A"}, {"COM10", "USB B"}, {"COM2", "USB C"}, {"COM1", "USB D"}}
        << QStringList{"COM1", "COM10", "COM2", "COM3"};
    QTest::newRow("device paths") << PortList{{"/dev/ttyUSB1", "FT232R USB UART"},
                                              {"/dev/ttyACM0", "USB CDC"},
                                              {"/dev/ttyS0", "ttyS0"},
                                              {"/dev/ttyUSB0",
                                               "CP2102 USB to UART Bridge Controller"}}
                                  << QStringList{"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB1"};
    QTest::newRow("upper case sorts before lower case")
        << PortList{{"com2", "USB"}, {"COM3", "USB"}} << QStringList{"COM3", "com2"};
}

void TestPortDiscovery::listsUsbPortsInTextOrder()
{
    QFETCH(PortList, ports);
    QFETCH(QStringList, expected);
    gc::setEnumerator([ports] { return ports; });
    gc::getCOMs();
    QCOMPARE(COMs, expected);
}

void TestPortDiscovery::failingEnumerationLeavesListEmpty()
{
    gc::setEnumerator([]() -> PortList { throw std::runtime_error("enumeration failed"); });
    bool caught = false;
    try {
        gc::getCOMs();
    } catch (const std::runtime_error &e) {
        caught = true;
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("enumeration failed"));
    }
    QVERIFY(caught);
    QVERIFY(COMs.isEmpty());
}

void TestPortDiscovery::everyCallReplacesTheList()
{
    PortList ports{{"COM2", "USB A"}, {"COM1", "USB B"}};
    gc::setEnumerator([&ports] { return ports; });

    gc::getCOMs();
    QCOMPARE(COMs, (QStringList{"COM1", "COM2"}));
    gc::getCOMs(); // the same ports again: no duplicates
    QCOMPARE(COMs, (QStringList{"COM1", "COM2"}));

    ports = {{"COM7", "USB C"}}; // an adapter was swapped
    gc::getCOMs();
    QCOMPARE(COMs, QStringList{"COM7"});

    ports = {};
    gc::getCOMs();
    QVERIFY(COMs.isEmpty());
}

// The programs discover ports on a thread of their own while the application starts.
void TestPortDiscovery::discoveryOnAnotherThreadLeavesTheListAlone()
{
    gc::setEnumerator([] {
        return PortList{{"COM2", "USB A"}, {"COM3", "Bluetooth link"}, {"COM1", "USB B"}};
    });
    QStringList found;
    std::unique_ptr<QThread> thread(QThread::create([&found] { found = gc::usbPorts(); }));
    thread->start();
    QVERIFY(thread->wait(10000));
    QCOMPARE(found, (QStringList{"COM1", "COM2"}));
    QCOMPARE(COMs, QStringList{"stale"});
}

void TestPortDiscovery::windowsDeviceName_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("expected");

    QTest::newRow("COM1") << "COM1"
                          << R"(\\.\COM1)";
    QTest::newRow("COM10") << "COM10"
                           << R"(\\.\COM10)";
    QTest::newRow("COM256") << "COM256"
                            << R"(\\.\COM256)";
    QTest::newRow("lower case") << "com3"
                                << R"(\\.\com3)";
    QTest::newRow("already prefixed") << R"(\\.\COM10)"
                                      << R"(\\.\COM10)";
    QTest::newRow("device path") << "/dev/ttyUSB0"
                                 << "/dev/ttyUSB0";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("no number") << "COM"
                               << "COM";
    QTest::newRow("not a number") << "COMX"
                                  << "COMX";
    QTest::newRow("trailing blank") << "COM1 "
                                    << "COM1 ";
    QTest::newRow("trailing newline") << "COM1\n"
                                      << "COM1\n";
    QTest::newRow("prefix before COM") << "xCOM1"
                                       << "xCOM1";
    QTest::newRow("other device") << "LPT1"
                                  << "LPT1";
}

void TestPortDiscovery::windowsDeviceName()
{
    QFETCH(QString, port);
    QFETCH(QString, expected);
    QCOMPARE(serialport::windowsDeviceName(port), expected);
}

void TestPortDiscovery::libraryDeviceNameKeepsNamesOutsideWindows()
{
#ifdef _WIN32
    QCOMPARE(serialport::libraryDeviceName(QStringLiteral("COM10")),
             QStringLiteral("\\\\.\\COM10"));
#else
    QCOMPARE(serialport::libraryDeviceName(QStringLiteral("COM10")), QStringLiteral("COM10"));
    QCOMPARE(serialport::libraryDeviceName(QStringLiteral("/dev/ttyUSB0")),
             QStringLiteral("/dev/ttyUSB0"));
#endif
}

void TestPortDiscovery::extraPortJoinsTheSystemPorts()
{
    // The demo's meter goes through the same "USB" rule as every other port.
    gc::setEnumerator(gc::systemEnumeratorWith({"/dev/zz-demo", "VT480 simulated meter (USB)"}));
    gc::getCOMs();
    QVERIFY(COMs.contains(QStringLiteral("/dev/zz-demo")));
    gc::setEnumerator(gc::systemEnumeratorWith({"/dev/zz-hidden", "no capital letters (usb)"}));
    gc::getCOMs();
    QVERIFY(!COMs.contains(QStringLiteral("/dev/zz-hidden")));
}

// A stand-in for /dev and /dev/serial/by-id, whose links are relative as udev makes them.
void TestPortDiscovery::byIdNameLeadsToTheSameDevice()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QDir dir(root.path());
    QVERIFY(dir.mkpath(QStringLiteral("dev/serial/by-id")));
    for (const char *device : {"dev/ttyUSB0", "dev/ttyUSB1", "dev/ttyUSB2"}) {
        QFile f(dir.filePath(QLatin1String(device)));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QString byId = dir.filePath(QStringLiteral("dev/serial/by-id"));
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB1"), byId + "/usb-FTDI_FT232R_A1-if00-port0"));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("dev/ttyUSB0")),
                        byId + "/usb-Prolific_2303-if00-port0"));
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB9"), byId + "/usb-gone-if00-port0"));

    QCOMPARE(gc::byIdName(dir.filePath(QStringLiteral("dev/ttyUSB1")), byId),
             byId + "/usb-FTDI_FT232R_A1-if00-port0");
    QCOMPARE(gc::byIdName(dir.filePath(QStringLiteral("dev/ttyUSB0")), byId),
             byId + "/usb-Prolific_2303-if00-port0");
    // Given by its by-id name, a port is found as itself.
    QCOMPARE(gc::byIdName(byId + "/usb-FTDI_FT232R_A1-if00-port0", byId),
             byId + "/usb-FTDI_FT232R_A1-if00-port0");
    QCOMPARE(gc::byIdName(dir.filePath(QStringLiteral("dev/ttyUSB2")), byId), QString());
    QCOMPARE(gc::byIdName(dir.filePath(QStringLiteral("dev/ttyUSB9")), byId), QString());
    QCOMPARE(gc::byIdName(dir.filePath(QStringLiteral("dev/ttyUSB1")), root.filePath("none")),
             QString());
}

void TestPortDiscovery::portAddressForms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind"); // -1: refused
    QTest::addColumn<QString>("deviceOrHost");
    QTest::addColumn<int>("tcpPort");
    QTest::addColumn<QString>("why"); // of a refusal

    const int serial = int(PortAddress::Kind::Serial);
    const int tcp = int(PortAddress::Kind::Tcp);
    const int rtu = int(PortAddress::Kind::RtuOverTcp);
    auto row = [](const char *text, int kind, const char *deviceOrHost = "", int tcpPort = 0) {
        QTest::newRow(text) << QString::fromUtf8(text) << kind << QString::fromUtf8(deviceOrHost)
                            << tcpPort << QString();
    };
    auto refused = [](const char *text, const char *why) {
        QTest::newRow(text) << QString::fromUtf8(text) << -1 << QString() << 0
                            << QString::fromUtf8(why);
    };
    row("/dev/ttyUSB0", serial, "/dev/ttyUSB0");
    row("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", serial,
        "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
    row("COM3", serial, "COM3");
    row("tcp://gw.lan", tcp, "gw.lan", 502);
    row("tcp://192.168.1.50:1502", tcp, "192.168.1.50", 1502);
    row("tcp://[fd00::5]", tcp, "fd00::5", 502);
    row("tcp://[::1]:65535", tcp, "::1", 65535);
    row("rtu+tcp://10.0.0.7:4001", rtu, "10.0.0.7", 4001);
    refused("rtu+tcp://10.0.0.7", "give the port, as in rtu+tcp://HOST:PORT");
    refused("tcp://::1", "write an IPv6 address in brackets, such as tcp://[::1]:502");
    refused("tcp://[::1", "no ] after the IPv6 address");
    refused("tcp://[::1]502", "give the port after the address as ]:PORT");
    refused("tcp://:502", "no host name or address");
    refused("tcp://", "no host name or address");
    refused("tcp://host:0", "port number \"0\" not in 1..65535");
    refused("tcp://host:65536", "port number \"65536\" not in 1..65535");
    refused("tcp://host:", "port number \"\" not in 1..65535");
    refused("tcp://host/path:502", "no host name or address");
    refused("tcp://meter lan:502", "a blank or control character in the host name");
    refused("rtu+tcp://\tmeter:4001", "a blank or control character in the host name");
    refused("tcp://h\x0fst: 502", "a blank or control character in the host name");
    refused("tcp://[[]", "no host name or address");
    refused("tcp://a]b:502", "no host name or address");
    refused("modbus://host",
            "unknown scheme modbus://; give a device, tcp://HOST[:PORT] or rtu+tcp://HOST:PORT");
    refused("", "empty port name");
}

void TestPortDiscovery::portAddressForms()
{
    QFETCH(QString, text);
    QFETCH(int, kind);
    QFETCH(QString, deviceOrHost);
    QFETCH(int, tcpPort);
    QFETCH(QString, why);

    QString said;
    const auto address = PortAddress::parse(text, &said);
    QCOMPARE(address.has_value(), kind >= 0);
    if (!address) {
        QCOMPARE(said, why);
        return;
    }
    QCOMPARE(int(address->kind), kind);
    QCOMPARE(address->isNetwork() ? address->host : address->device, deviceOrHost);
    QCOMPARE(address->tcpPort, tcpPort);
}

QTEST_GUILESS_MAIN(TestPortDiscovery)
#include "tst_portdiscovery.moc"
