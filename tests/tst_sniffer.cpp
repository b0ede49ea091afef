// SPDX-License-Identifier: MIT
// The listener's frames and exchanges from byte sequences with their read times: splitting by
// silence and by CRC, requests told from replies, pairs, failures, this meter's values, and
// the summary per id.
#include "capturefile.h"
#include "matcher.h"
#include "rtuframes.h"
#include "sniffevidence.h"
#include "sniffformat.h"
#include "sniffstats.h"

#include <QtTest>

using namespace vt480::sniff;

namespace {

// "@T hex...": one read at T µs; "~T hex...": one byte a read, the first at T and the others a
// character apart; "hex*N" repeats a byte.
std::vector<Observation> run(int baud, const QStringList &reads, SniffStats *stats = nullptr)
{
    FrameSplitter splitter(baud);
    Matcher matcher;
    std::vector<Observation> seen;
    auto take = [&](const std::vector<RawFrame> &frames) {
        for (const RawFrame &f : frames) {
            for (Observation &o : matcher.take(f))
                seen.push_back(std::move(o));
        }
    };
    qint64 last = 0;
    for (const QString &read : reads) {
        const QStringList parts = read.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const qint64 at = parts.first().mid(1).toLongLong();
        QByteArray bytes;
        for (const QString &b : parts.mid(1)) {
            const QStringList rep = b.split(QLatin1Char('*'));
            bytes += QByteArray(rep.size() > 1 ? rep[1].toInt() : 1, char(rep[0].toInt(nullptr, 16)));
        }
        const auto *data = reinterpret_cast<const quint8 *>(bytes.constData());
        if (parts.first().startsWith(QLatin1Char('@'))) {
            // Silent until the first of these bytes ended.
            take(splitter.idle(at - (bytes.size() - 1) * charUs(baud) - 1));
            take(splitter.feed(data, size_t(bytes.size()), at));
            last = at;
            continue;
        }
        for (int i = 0; i < bytes.size(); ++i) {
            last = at + i * charUs(baud);
            take(splitter.idle(last - 1));
            take(splitter.feed(data + i, 1, last));
        }
    }
    take(splitter.idle(last + 2000000));
    for (Observation &o : matcher.idle(last + 2000000))
        seen.push_back(std::move(o));
    for (Observation &o : matcher.finish())
        seen.push_back(std::move(o));
    if (stats) {
        for (const Observation &o : seen)
            stats->add(o);
    }
    return seen;
}

QStringList described(const std::vector<Observation> &seen)
{
    QStringList lines;
    for (const Observation &o : seen)
        lines << textLine(o).section(QLatin1Char(' '), 1).simplified();
    return lines;
}

const char readVolts[] = "01 04 00 10 00 02 70 0e";
const char voltsReply[] = "01 04 04 43 66 80 00 6f df";
const char voltsRequestLine[] = "request id 1 fn 04 addr 0x0010 count 2";

} // namespace

class TestSniffer : public QObject
{
    Q_OBJECT

private slots:
    void frames_data();
    void frames();
    void summaryPerId();
    void doctorRecords_data();
    void doctorRecords();
    void doctorKeepsTheNewest();
    void gapAtBaud_data();
    void gapAtBaud();
    void captureRotates();
    void captureRefusesALink();
};

void TestSniffer::frames_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<QStringList>("reads");
    QTest::addColumn<QStringList>("expected");
    const QString req = QStringLiteral("@8333 ") + QLatin1String(readVolts);
    const QString voltsLine = QStringLiteral(
        "reply id 1 fn 04 addr 0x0010 count 2 turnaround 13339 us voltage_v=230.5 V");

    QTest::newRow("pair in two reads")
        << 9600 << QStringList{req, QStringLiteral("@30000 ") + QLatin1String(voltsReply)}
        << QStringList{QLatin1String(voltsRequestLine), voltsLine};
    QTest::newRow("reply a byte at a time")
        << 9600 << QStringList{req, QStringLiteral("~21672 ") + QLatin1String(voltsReply)}
        << QStringList{QLatin1String(voltsRequestLine), voltsLine};
    QTest::newRow("pause of two characters inside a reply")
        << 9600
        << QStringList{req, QStringLiteral("~21672 01 04 04 43"), QStringLiteral("~27918 66 80 00 6f df")}
        << QStringList{QLatin1String(voltsRequestLine), voltsLine};
    QTest::newRow("pause of four characters inside a reply, joined by CRC")
        << 9600
        << QStringList{req, QStringLiteral("~21672 01 04 04 43"), QStringLiteral("~30000 66 80 00 6f df")}
        << QStringList{QLatin1String(voltsRequestLine), voltsLine};
    QTest::newRow("a reply's last byte late, with the next request")
        << 9600
        << QStringList{req, QStringLiteral("~21672 01 04 04 43 66 80 00 6f"),
                       QStringLiteral("@45000 df 07 04 00 10 00 02 70 68")}
        << QStringList{QLatin1String(voltsRequestLine), voltsLine,
                       QStringLiteral("request id 7 fn 04 addr 0x0010 count 2"),
                       QStringLiteral("request id 7 fn 04 addr 0x0010 count 2 no-answer")};
    QTest::newRow("a damaged reply with a pause inside")
        << 9600
        << QStringList{req, QStringLiteral("~21672 01 04 04 43"), QStringLiteral("~30000 66 80 00 6f de")}
        << QStringList{QLatin1String(voltsRequestLine),
                       QStringLiteral("reply id 1 fn 04 addr 0x0010 count 2 turnaround 13339 us "
                                      "crc-error bytes 01 04 04 43 66 80 00 6f de")};
    QTest::newRow("a reply in three pieces")
        << 9600
        << QStringList{req, QStringLiteral("~21672 01 04 04"), QStringLiteral("~28000 43 66 80"),
                       QStringLiteral("~35000 00 6f df")}
        << QStringList{QLatin1String(voltsRequestLine), voltsLine};
    QTest::newRow("noise, then a request and its reply, in one late read")
        << 9600 << QStringList{QStringLiteral("@40000 00 ff 5a ") + readVolts + ' ' + voltsReply}
        << QStringList{QStringLiteral("unknown id 0 fn 7F crc-error bytes 00 ff 5a"),
                       voltsRequestLine,
                       QStringLiteral("reply id 1 fn 04 addr 0x0010 count 2 turnaround 1041 us "
                                      "voltage_v=230.5 V")};
    QTest::newRow("300 bytes of exchanges without a pause")
        << 9600
        << QStringList{QStringLiteral("@400000 ") +
                       (QString::fromLatin1(readVolts) + ' ' + voltsReply + ' ').repeated(18)}
        << [] {
               QStringList lines;
               for (int i = 0; i < 18; ++i)
                   lines << QLatin1String(voltsRequestLine)
                         << QStringLiteral("reply id 1 fn 04 addr 0x0010 count 2 turnaround "
                                           "1041 us voltage_v=230.5 V");
               return lines;
           }();
    QTest::newRow("a reply cut short")
        << 9600 << QStringList{req, QStringLiteral("@20000 01 04 04 43")}
        << QStringList{voltsRequestLine, QStringLiteral("reply id 1 fn 04 addr 0x0010 count 2 "
                                                        "turnaround 8544 us crc-error bytes 01 04 04 43")};
    QTest::newRow("request and reply in one late read, split by CRC")
        << 9600 << QStringList{QStringLiteral("@20000 ") + readVolts + ' ' + voltsReply}
        << QStringList{voltsRequestLine, QStringLiteral("reply id 1 fn 04 addr 0x0010 count 2 "
                                                        "turnaround 1041 us voltage_v=230.5 V")};
    QTest::newRow("crc error")
        << 9600 << QStringList{req, QStringLiteral("@30000 01 04 04 43 66 80 00 6f de")}
        << QStringList{voltsRequestLine,
                       QStringLiteral("reply id 1 fn 04 addr 0x0010 count 2 turnaround 13339 us "
                                      "crc-error bytes 01 04 04 43 66 80 00 6f de")};
    QTest::newRow("exception")
        << 9600 << QStringList{req, QStringLiteral("@30000 01 84 02 c2 c1")}
        << QStringList{voltsRequestLine, QStringLiteral("reply id 1 fn 04 addr 0x0010 count 2 "
                                                        "turnaround 17503 us exception 02")};
    QTest::newRow("silent id, then the line stays quiet")
        << 9600 << QStringList{QStringLiteral("@8333 07 04 00 10 00 02 70 68")}
        << QStringList{QStringLiteral("request id 7 fn 04 addr 0x0010 count 2"),
                       QStringLiteral("request id 7 fn 04 addr 0x0010 count 2 no-answer")};
    QTest::newRow("silent id, then the next request")
        << 9600
        << QStringList{QStringLiteral("@8333 07 04 00 10 00 02 70 68"),
                       QStringLiteral("@50000 ") + readVolts,
                       QStringLiteral("@70000 ") + voltsReply}
        << QStringList{QStringLiteral("request id 7 fn 04 addr 0x0010 count 2"),
                       QStringLiteral("request id 7 fn 04 addr 0x0010 count 2 no-answer"),
                       voltsRequestLine,
                       QStringLiteral("reply id 1 fn 04 addr 0x0010 count 2 turnaround 11672 us "
                                      "voltage_v=230.5 V")};
    QTest::newRow("two requests on the line at once")
        << 9600 << QStringList{QStringLiteral("@20000 01 04 00 10 07 04 00 10 00 02 70 00 68 02 70 0e")}
        << QStringList{QStringLiteral("unknown id 1 fn 04 collision bytes "
                                      "01 04 00 10 07 04 00 10 00 02 70 00 68 02 70 0e")};
    QTest::newRow("endless bytes, cut at one frame's room")
        << 9600 << QStringList{QStringLiteral("@300000 55*300")}
        << QStringList{QStringLiteral("unknown id 85 fn 55 collision bytes ") +
                       QStringLiteral("55 ").repeated(255) + QStringLiteral("55")};
    QTest::newRow("reply to no request")
        << 9600 << QStringList{QStringLiteral("@8333 ") + voltsReply}
        << QStringList{QStringLiteral("reply id 1 fn 04 unexpected-reply")};
    QTest::newRow("display count written")
        << 9600
        << QStringList{QStringLiteral("@11000 01 10 ff 12 00 01 02 00 04 ab ee"),
                       QStringLiteral("@40000 01 10 ff 12 00 01 91 d8")}
        << QStringList{QStringLiteral("request id 1 fn 10 addr 0xFF12 count 1 auto_screens=4"),
                       QStringLiteral("reply id 1 fn 10 addr 0xFF12 count 1 turnaround 21713 us")};
    QTest::newRow("serial number")
        << 9600
        << QStringList{QStringLiteral("@8333 01 04 ff 00 00 02 41 df"),
                       QStringLiteral("@30000 01 04 04 02 dc 9c 39 92 d4")}
        << QStringList{QStringLiteral("request id 1 fn 04 addr 0xFF00 count 2"),
                       QStringLiteral("reply id 1 fn 04 addr 0xFF00 count 2 turnaround 13339 us "
                                      "serial=48012345")};
    QTest::newRow("screen slots")
        << 9600
        << QStringList{QStringLiteral("@8333 01 04 fe 00 00 03 81 e3"),
                       QStringLiteral("@30000 01 04 06 08 00 00 02 00 08 c1 dd")}
        << QStringList{QStringLiteral("request id 1 fn 04 addr 0xFE00 count 3"),
                       QStringLiteral("reply id 1 fn 04 addr 0xFE00 count 3 turnaround 11257 us "
                                      "screen_1=2048 screen_2=2 screen_3=8")};
}

void TestSniffer::frames()
{
    QFETCH(int, baud);
    QFETCH(QStringList, reads);
    QFETCH(QStringList, expected);
    QCOMPARE(described(run(baud, reads)), expected);
}

void TestSniffer::summaryPerId()
{
    // Three good exchanges (turnarounds 13339, 6339, 23339 us), an exception, a CRC error and
    // a silent id.
    SniffStats stats;
    const QString reply = QLatin1String(voltsReply);
    run(9600,
        {QStringLiteral("@8333 ") + readVolts, QStringLiteral("@30000 ") + reply,
         QStringLiteral("@108333 ") + readVolts, QStringLiteral("@123000 ") + reply,
         QStringLiteral("@208333 ") + readVolts, QStringLiteral("@240000 ") + reply,
         QStringLiteral("@308333 ") + readVolts, QStringLiteral("@330000 01 84 02 c2 c1"),
         QStringLiteral("@408333 ") + readVolts,
         QStringLiteral("@430000 01 04 04 43 66 80 00 6f de"),
         QStringLiteral("@508333 07 04 00 10 00 02 70 68")},
        &stats);
    const auto &ids = stats.perId();
    QCOMPARE(int(ids.size()), 2);
    const SniffStats::PerId &one = ids.at(1);
    QCOMPARE(one.requests, 5);
    QCOMPARE(one.replies, 5);
    QCOMPARE(one.exceptions, 1);
    QCOMPARE(one.crcErrors, 1);
    QCOMPARE(one.noAnswers, 0);
    // The exception's and the damaged reply's turnarounds count too: 6339, 13339, 13339,
    // 17503, 23339.
    QCOMPARE(SniffStats::percentile(one, 0.5), 13339);
    QCOMPARE(SniffStats::percentile(one, 1.0), 23339);
    QCOMPARE(SniffStats::percentile(one, 0.0), 6339);
    const SniffStats::PerId &seven = ids.at(7);
    QCOMPARE(seven.requests, 1);
    QCOMPARE(seven.replies, 0);
    QCOMPARE(seven.noAnswers, 1);
    QVERIFY2(stats.text().at(0).startsWith(
                 QStringLiteral("id 1: requests 5, replies 5, exceptions 1, crc errors 1, "
                                "no answer 0, collisions 0, turnaround p50 13339 us")),
             qPrintable(stats.text().at(0)));
}

void TestSniffer::doctorRecords_data()
{
    QTest::addColumn<QStringList>("reads");
    QTest::addColumn<QStringList>("expected"); // per record: id, outcome and what it shows
    const QString req = QStringLiteral("@8333 ") + QLatin1String(readVolts);
    const QString req7 = QStringLiteral("@8333 07 04 00 10 00 02 70 68");
    QTest::newRow("answered") << QStringList{req, QStringLiteral("@30000 ") + voltsReply}
                              << QStringList{"1 answered turnaround 13339"};
    QTest::newRow("exception") << QStringList{req, QStringLiteral("@30000 01 84 02 c2 c1")}
                               << QStringList{"1 exception 02 received 5"};
    QTest::newRow("damaged reply")
        << QStringList{req, QStringLiteral("@30000 01 04 04 43 66 80 00 6f de")}
        << QStringList{"1 crc_error received 9"};
    // Two meters answering at once, their bytes interleaved: longer than the request asks for.
    QTest::newRow("collision")
        << QStringList{req, QStringLiteral("@40000 01 02 04 04 04 04 43 43 66 66 80 80 00 00 6f 5c df df")}
        << QStringList{"1 crc_error received 18"};
    QTest::newRow("silent id") << QStringList{req7} << QStringList{"7 no_answer"};
    QTest::newRow("reply after the time-out")
        << QStringList{req7, QStringLiteral("@1600000 07 04 04 43 66 80 00 09 df")}
        << QStringList{"7 no_answer late 1"};
    QTest::newRow("another id answers")
        << QStringList{req, QStringLiteral("@30000 02 04 04 43 66 80 00 5c df")}
        << QStringList{"1 other_unit received 9"};
    QTest::newRow("a broadcast is no exchange")
        << QStringList{QStringLiteral("@8333 00 04 00 10 00 02 71 df")} << QStringList{};
}

// The sniffed exchanges as the line doctor's records: the outcome of each, its turnaround,
// and the bytes both ways for failures.
void TestSniffer::doctorRecords()
{
    QFETCH(QStringList, reads);
    QFETCH(QStringList, expected);
    SniffEvidence evidence(0, 1000);
    for (const Observation &o : run(9600, reads))
        evidence.add(o);
    QStringList got;
    for (const vt480::ExchangeRecord &r : evidence.records()) {
        QString line = QStringLiteral("%1 %2").arg(r.unitId).arg(QLatin1String(vt480::outcomeLabel(r.outcome)));
        if (r.exceptionCode != 0)
            line += QStringLiteral(" %1").arg(r.exceptionCode, 2, 10, QLatin1Char('0'));
        if (r.outcome == ExchangeOutcome::Answered)
            line += QStringLiteral(" turnaround %1").arg(r.turnaroundUs);
        else if (!r.received.isEmpty())
            line += QStringLiteral(" received %1").arg(r.received.size());
        if (r.lateDiscards > 0)
            line += QStringLiteral(" late %1").arg(r.lateDiscards);
        // The bytes of failures are kept, both ways; an answered one's are not.
        QCOMPARE(r.sent.isEmpty(), r.outcome == ExchangeOutcome::Answered);
        got << line;
    }
    QCOMPARE(got, expected);
}

void TestSniffer::doctorKeepsTheNewest()
{
    QStringList reads;
    for (int i = 0; i < 250; ++i)
        reads << QStringLiteral("@%1 07 04 00 10 00 02 70 68").arg(8333 + qint64(i) * 100000);
    SniffEvidence evidence(1000, 50);
    for (const Observation &o : run(9600, reads))
        evidence.add(o);
    QCOMPARE(int(evidence.records().size()), 200);
    QCOMPARE(evidence.records().front().seq, quint64(51));
    // 50 requests of 100 ms later; each request's first byte ended about 1 ms after its start.
    QCOMPARE(evidence.records().front().timeMs, 1000 + 5001);
    const vt480::LineEvidence e = evidence.evidence();
    QCOMPARE(e.ids, QVector<int>{7});
    QCOMPARE(e.timeoutMs, 50);
}

void TestSniffer::gapAtBaud_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<QString>("second");
    QTest::addColumn<int>("frames");
    // Three bytes, then three more: 3.5 characters of silence split them, and never less than
    // 1750 µs above 19200 baud.
    QTest::newRow("9600, 3.0 characters") << 9600 << QStringLiteral("@9328 dd ee ff") << 1;
    QTest::newRow("9600, 3.6 characters") << 9600 << QStringLiteral("@9953 dd ee ff") << 2;
    QTest::newRow("115200, 1242 us") << 115200 << QStringLiteral("@2500 dd ee ff") << 1;
    QTest::newRow("115200, 1842 us") << 115200 << QStringLiteral("@3100 dd ee ff") << 2;
}

void TestSniffer::gapAtBaud()
{
    QFETCH(int, baud);
    QFETCH(QString, second);
    QFETCH(int, frames);
    // 9600: the first frame's last byte ends at 1000 + 2082; the second's first at its read's
    // time less two characters.
    const QString first = baud == 9600 ? QStringLiteral("@3082 aa bb cc") : QStringLiteral("@1000 aa bb cc");
    QCOMPARE(int(run(baud, {first, second}).size()), frames);
}

namespace {

// A capture file's records: sizes after the 24-byte header, each its 16-byte header and the
// packet; -1 when the bytes are not whole records of a pcap 2.4 file of link type 228.
int wholeRecords(const QByteArray &file)
{
    if (file.size() < 24 || file.left(4) != QByteArray("\xd4\xc3\xb2\xa1", 4) ||
        quint8(file[20]) != 228)
        return -1;
    int records = 0;
    for (int at = 24; at < file.size(); ++records) {
        if (at + 16 > file.size())
            return -1;
        const int length = quint8(file[at + 8]) | quint8(file[at + 9]) << 8;
        at += 16 + length;
        if (at > file.size())
            return -1;
    }
    return records;
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

void TestSniffer::captureRotates()
{
    // Records of an 8-byte frame are 52 bytes: three fit in 200 with the header, a fourth not.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("line.pcap"));
    CaptureFile capture;
    QCOMPARE(capture.open(path, 200), QString());
    const QByteArray frame = QByteArray::fromHex("010400100002700e");
    for (int i = 0; i < 10; ++i)
        QCOMPARE(capture.write(frame, Direction::Request, 1000000 + i), QString());
    capture.close();
    const QByteArray newest = contents(path);
    const QByteArray older = contents(path + QStringLiteral(".1"));
    QVERIFY(newest.size() <= 200 && older.size() <= 200);
    QCOMPARE(wholeRecords(older), 3);
    QCOMPARE(wholeRecords(newest), 1); // 10 = 3 + 3 + 3 + 1: the first file is gone
    QCOMPARE(QFileInfo(path).permissions(), QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::ReadUser | QFile::WriteUser);
}

void TestSniffer::captureRefusesALink()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    const QString path = dir.filePath(QStringLiteral("line.pcap"));
    QVERIFY(QFile::link(target, path));
    CaptureFile capture;
    QVERIFY(!capture.open(path).isEmpty());
    QVERIFY(!QFileInfo::exists(target));
}

QTEST_GUILESS_MAIN(TestSniffer)
#include "tst_sniffer.moc"
