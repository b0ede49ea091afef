// SPDX-License-Identifier: MIT
// vt480's readings as text: the shortest decimal that reads back as the meter's float32, in the
// text, CSV and JSON forms alike.
#include "formats.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <charconv>
#include <clocale>
#include <ctime>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

quint32 bits(float value)
{
    quint32 b = 0;
    std::memcpy(&b, &value, sizeof b);
    return b;
}

float fromBits(quint32 b)
{
    float value = 0;
    std::memcpy(&value, &b, sizeof value);
    return value;
}

// The standard library's own reader, which rounds a decimal to float32 once.
float readFloat(const QString &text)
{
    const QByteArray latin = text.toLatin1();
    float value = 0;
    const auto res = std::from_chars(latin.constData(), latin.constData() + latin.size(), value);
    return res.ec == std::errc() && res.ptr == latin.constData() + latin.size()
               ? value
               : std::numeric_limits<float>::quiet_NaN();
}

// What a JSON reader makes of the reading: the double it reads, narrowed to float32.
float jsonReadBack(float value)
{
    vt480::Record record;
    record.values[0] = value;
    const QJsonObject o =
        QJsonDocument::fromJson(vt480::formats::jsonLine(record)).object();
    return float(o.value(QLatin1String("voltage_v")).toDouble());
}

} // namespace

class TestFormats : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void number_data();
    void number();
    void awkwardValuesReadBack_data();
    void awkwardValuesReadBack();
    void sweepReadsBack();
    void csvAndTextUseIt();
    void readTimes();
    void localTime_data();
    void localTime();
    void ignoresLocale();
};

void TestFormats::number_data()
{
    QTest::addColumn<float>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("230.1") << 230.1f << "230.1";
    QTest::newRow("49.98") << 49.98f << "49.98";
    QTest::newRow("0.95") << 0.95f << "0.95";
    QTest::newRow("50") << 50.0f << "50";
    QTest::newRow("negative") << -123.456f << "-123.456";
    QTest::newRow("zero") << 0.0f << "0";
    QTest::newRow("negative zero") << -0.0f << "-0";
    QTest::newRow("1e10 less one step") << 9999998976.0f << "9999998976";
    QTest::newRow("third") << 1.0f / 3.0f << "0.33333334";
    QTest::newRow("largest") << std::numeric_limits<float>::max() << "3.4028235e+38";
    QTest::newRow("smallest subnormal") << std::numeric_limits<float>::denorm_min() << "1e-45";
    QTest::newRow("nan") << std::numeric_limits<float>::quiet_NaN() << "nan";
    QTest::newRow("-inf") << -std::numeric_limits<float>::infinity() << "-inf";
}

void TestFormats::number()
{
    QFETCH(float, value);
    QFETCH(QString, text);
    QCOMPARE(vt480::formats::number(value), text);
}

void TestFormats::awkwardValuesReadBack_data()
{
    QTest::addColumn<float>("value");
    const float max = std::numeric_limits<float>::max();
    const float minNormal = std::numeric_limits<float>::min();
    const float tiny = std::numeric_limits<float>::denorm_min();
    QTest::newRow("smallest subnormal") << tiny;
    QTest::newRow("second subnormal") << std::nextafter(tiny, 1.0f);
    QTest::newRow("largest subnormal") << std::nextafter(minNormal, 0.0f);
    QTest::newRow("smallest normal") << minNormal;
    QTest::newRow("largest") << max;
    QTest::newRow("below largest") << std::nextafter(max, 0.0f);
    QTest::newRow("negative largest") << -max;
    for (int e : {-38, -10, -5, -1, 0, 1, 3, 7, 10, 20, 38}) {
        const float p = std::pow(10.0f, float(e));
        QTest::addRow("below 1e%d", e) << std::nextafter(p, 0.0f);
        QTest::addRow("1e%d", e) << p;
        QTest::addRow("above 1e%d", e) << std::nextafter(p, max);
    }
    QTest::newRow("2^24 + 2") << 16777218.0f;
    QTest::newRow("2^25 + 4") << 33554436.0f;
    QTest::newRow("0.1") << 0.1f;
}

void TestFormats::awkwardValuesReadBack()
{
    QFETCH(float, value);
    const QString text = vt480::formats::number(value);
    QCOMPARE(bits(readFloat(text)), bits(value));
    QCOMPARE(bits(jsonReadBack(value)), bits(value));
}

void TestFormats::sweepReadsBack()
{
    // Every 4093rd bit pattern of the finite floats, both signs: about a million values.
    int checked = 0;
    for (quint64 b = 0; b < 0x7F800000u; b += 4093) {
        for (quint32 sign : {0u, 0x80000000u}) {
            const float value = fromBits(quint32(b) | sign);
            const QString text = vt480::formats::number(value);
            if (bits(readFloat(text)) != bits(value))
                QFAIL(qPrintable(QStringLiteral("%1 reads back differently").arg(text)));
            if (bits(float(vt480::formats::decimalValue(value))) != bits(value))
                QFAIL(qPrintable(QStringLiteral("%1 as a double narrows differently").arg(text)));
            ++checked;
        }
    }
    QVERIFY(checked > 1000000);
}

void TestFormats::csvAndTextUseIt()
{
    vt480::Record record;
    record.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 678), Qt::UTC);
    record.unitId = 3;
    record.serial = 48012345;
    record.values = {230.1f, 5.25f, 49.98f, 0.95f, 1234.25f, 123.25f, 1357.5f, 1147.6f, 377.2f,
                     1208.0f};
    QCOMPARE(vt480::formats::csvRow(record),
             QByteArray("2026-01-02T03:04:05.678Z,3,48012345,230.1,5.25,49.98,0.95,1234.25,"
                        "123.25,1357.5,1147.6,377.2,1208\n"));
    QVERIFY(vt480::formats::text(record).contains("voltage         230.1 V\n"));
    QVERIFY(vt480::formats::jsonLine(record).contains("\"frequency_hz\":49.98,"));
}

// A record whose energies an earlier pass read names them, with that pass's time, under
// read_at; one read whole has none. /readings.json gives every reading's time.
void TestFormats::readTimes()
{
    vt480::Record record;
    record.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 678), Qt::UTC);
    const QDateTime earlier = record.time.addSecs(-42);
    for (size_t i = 0; i < record.readAt.size(); ++i)
        record.readAt[i] = record.time;
    QVERIFY(!vt480::formats::jsonObject(record).contains(QStringLiteral("read_at")));
    record.readAt[4] = record.readAt[5] = record.readAt[6] = earlier; // the energies
    const QJsonObject older = vt480::formats::jsonObject(record).value("read_at").toObject();
    QCOMPARE(older, (QJsonObject{{"import_kwh", "2026-01-02T03:03:23.678Z"},
                                 {"export_kwh", "2026-01-02T03:03:23.678Z"},
                                 {"total_kwh", "2026-01-02T03:03:23.678Z"}}));
    const QJsonObject all = vt480::formats::readTimes(record, false);
    QCOMPARE(all.size(), 10);
    QCOMPARE(all.value("active_w").toString(), QStringLiteral("2026-01-02T03:04:05.678Z"));
    QCOMPARE(all.value("total_kwh").toString(), QStringLiteral("2026-01-02T03:03:23.678Z"));
}

void TestFormats::localTime_data()
{
    QTest::addColumn<QByteArray>("zone"); // POSIX TZ rules, so that no time zone data is needed
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("text");
    const QDateTime winter(QDate(2026, 12, 16), QTime(13, 18, 54, 755), Qt::UTC);
    const QDateTime summer(QDate(2026, 7, 1), QTime(23, 30, 0, 5), Qt::UTC);
    const QByteArray cet = "CET-1CEST,M3.5.0,M10.5.0/3";
    QTest::newRow("UTC") << QByteArray("UTC0") << winter << "2026-12-16 13:18:54.755+00:00";
    QTest::newRow("CET") << cet << winter << "2026-12-16 14:18:54.755+01:00";
    QTest::newRow("CEST, next day") << cet << summer << "2026-07-02 01:30:00.005+02:00";
    QTest::newRow("half hour west") << QByteArray("NST3:30") << winter
                                    << "2026-12-16 09:48:54.755-03:30";
}

void TestFormats::localTime()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, time);
    QFETCH(QString, text);
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    const QByteArray saved = qgetenv("TZ");
    qputenv("TZ", zone);
    tzset();
    const QString local = vt480::formats::timeText(time, vt480::formats::Clock::Local);
    const QString utc = vt480::formats::timeText(time);
    if (hadZone)
        qputenv("TZ", saved);
    else
        qunsetenv("TZ");
    tzset();
    QCOMPARE(local, text);
    QCOMPARE(utc, time.toString(Qt::ISODateWithMs)); // the default stays UTC
}

void TestFormats::ignoresLocale()
{
    // QCoreApplication sets the C library's locale from the environment; a decimal comma
    // there must change nothing. The locale is built into a private LOCPATH.
    QTemporaryDir locales;
    QVERIFY(locales.isValid());
    const QString dir = locales.filePath(QStringLiteral("de_DE.UTF-8"));
    QProcess localedef;
    localedef.start(QStringLiteral("localedef"), {"-i", "de_DE", "-f", "UTF-8", dir});
    QVERIFY2(localedef.waitForFinished(120000), "localedef did not run (package libc-bin)");
    QVERIFY2(QFileInfo::exists(dir + QStringLiteral("/LC_NUMERIC")),
             "localedef could not build de_DE.UTF-8 (package locales)");
    qputenv("LOCPATH", QFile::encodeName(locales.path()));
    const QByteArray saved = std::setlocale(LC_ALL, nullptr);
    QVERIFY(std::setlocale(LC_ALL, "de_DE.UTF-8"));
    QCOMPARE(std::localeconv()->decimal_point, ",");
    QLocale::setDefault(QLocale(QLocale::German));
    const QString text = vt480::formats::number(230.1f);
    const double value = vt480::formats::decimalValue(230.1f);
    std::setlocale(LC_ALL, saved.constData());
    QLocale::setDefault(QLocale::c());
    qunsetenv("LOCPATH");
    QCOMPARE(text, QStringLiteral("230.1"));
    QCOMPARE(value, 230.1);
}

QTEST_GUILESS_MAIN(TestFormats)
#include "tst_formats.moc"
