// SPDX-License-Identifier: MIT
// The screen items as the README and the manual pages spell them, against the items the vt480
// program takes, as its own help lists them: an item spelled otherwise on a page sends the
// reader to a refused command. Likewise the options in the README's command lines, against
// each command's help; the status page's badges as the README names them, against the page;
// and the register map of the README and vt480(1), against the requests vt480 sends. The
// README's configurations of Prometheus, through promtool.

#include "childprocess.h"
#include "peers.h"
#include "meter.h"
#include "simmeter.h"

#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

bool writeText(const QString &path, const QString &text)
{
    QFile f(path);
    const QByteArray bytes = text.toUtf8();
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

const QString program = QStringLiteral(VT480_PATH);
const QString sourceDir = QStringLiteral(SOURCE_DIR);

// A page's text as a reader sees it: roff's escapes for dashes, quotes and fonts undone.
QString pageText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    if (path.endsWith(QLatin1String(".1"))) {
        text.replace(QLatin1String("\\-"), QLatin1String("-"))
            .replace(QLatin1String("\\(dq"), QLatin1String("\""))
            .replace(QLatin1String("\\e"), QLatin1String("\\"))
            .replace(QLatin1String("\\&"), QString())
            .remove(QRegularExpression(QStringLiteral("\\\\f[BIRP]")));
    }
    return text;
}

// Any spelling of `item` with other blanks around its words and dashes: "Export - kWh" for
// "Export- kWh", "PowerFactor" for "Power Factor". Letter case as written, so that prose
// ("power factor") is not taken for an item.
QRegularExpression looseSpelling(const QString &item)
{
    QStringList parts;
    static const QRegularExpression token(QStringLiteral("\\w+|-"));
    for (auto it = token.globalMatch(item); it.hasNext();)
        parts << QRegularExpression::escape(it.next().captured());
    return QRegularExpression(QStringLiteral("(?<![\\w-])") + parts.join(QStringLiteral("\\s*")) +
                              QStringLiteral("(?![\\w-])"));
}

} // namespace

class TestDocItems : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void pagesSpellItemsAsTaken_data();
    void pagesSpellItemsAsTaken();
    void manualTableIsTheHelpsTable();
    void readmeOptionsAreTaken();
    void readmeBadgesAreThePages();
    void outcomesAndFindingsExplained_data();
    void outcomesAndFindingsExplained();
    void registerMapIsWhatVt480Asks();
    void readmePrometheusConfigsLoad();

private:
    QMap<QString, int> m_items; // as `vt480 screens --help` lists them: text to code
};

void TestDocItems::initTestCase()
{
    const ProcessRun r = runProcess(program, {"screens", "--help"});
    QCOMPARE(r.exitCode, 0);
    static const QRegularExpression row(QStringLiteral("^ +(\\d+)  \"([^\"]+)\"$"),
                                        QRegularExpression::MultilineOption);
    for (auto it = row.globalMatch(QString::fromUtf8(r.out)); it.hasNext();) {
        const auto m = it.next();
        m_items.insert(m.captured(2), m.captured(1).toInt());
    }
    // The items the meter's display offers; a help that lists fewer is itself the fault.
    QCOMPARE(m_items.size(), 8);
    QCOMPARE(m_items.value(QStringLiteral("Export- kWh")), 2304);
}

void TestDocItems::pagesSpellItemsAsTaken_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("listsAll"); // the page names every item
    QTest::addColumn<int>("examples");  // command lines with --slots or --slot, at least
    QTest::newRow("README") << "README.md" << false << 2;
    QTest::newRow("vt480(1)") << "packaging/man/vt480.1" << true << 2;
    QTest::newRow("screencfg(1)") << "packaging/man/screencfg.1" << true << 0;
}

void TestDocItems::pagesSpellItemsAsTaken()
{
    QFETCH(QString, page);
    QFETCH(bool, listsAll);
    QFETCH(int, examples);
    const QString text = pageText(sourceDir + QLatin1Char('/') + page);
    QVERIFY2(!text.isEmpty(), qPrintable(page));

    // Every spelling near an item is the item, exactly.
    for (auto item = m_items.keyBegin(); item != m_items.keyEnd(); ++item) {
        int exact = 0;
        for (auto it = looseSpelling(*item).globalMatch(text); it.hasNext();) {
            const QString found = it.next().captured();
            QVERIFY2(found == *item, qPrintable(QStringLiteral("%1: \"%2\" for \"%3\"")
                                                    .arg(page, found, *item)));
            ++exact;
        }
        if (listsAll)
            QVERIFY2(exact > 0, qPrintable(page + QStringLiteral(": no \"%1\"").arg(*item)));
    }

    // The items in its command lines are ones the program takes, by exact text or code. Lines
    // of roff requests (".BI --slots list") describe the option, not a use of it.
    QStringList prose = text.split(QLatin1Char('\n'));
    prose.erase(std::remove_if(prose.begin(), prose.end(),
                               [](const QString &line) { return line.startsWith(QLatin1Char('.')); }),
                prose.end());
    const QString commands = prose.join(QLatin1Char('\n'));
    QStringList given;
    int lines = 0;
    static const QRegularExpression list(QStringLiteral("--slots +\"([^\"]*)\""));
    for (auto it = list.globalMatch(commands); it.hasNext(); ++lines)
        given += it.next().captured(1).split(QLatin1Char(','));
    static const QRegularExpression one(QStringLiteral("--slot +\\d+=(\"[^\"]*\"|[^\\s\"]+)"));
    for (auto it = one.globalMatch(commands); it.hasNext();) {
        QString item = it.next().captured(1);
        if (item.startsWith(QLatin1Char('"')))
            item = item.mid(1, item.size() - 2);
        given << item;
        ++lines;
    }
    QVERIFY2(lines >= examples, qPrintable(page));
    for (QString item : given) {
        item = item.trimmed(); // blanks around an item separate it, as the program takes them
        bool isCode = false;
        const int code = item.toInt(&isCode);
        QVERIFY2(m_items.contains(item) || (isCode && m_items.values().contains(code)),
                 qPrintable(QStringLiteral("%1: \"%2\"").arg(page, item)));
    }
}

void TestDocItems::manualTableIsTheHelpsTable()
{
    // vt480(1)'s table of items and codes under "screens set".
    const QString text = pageText(sourceDir + QStringLiteral("/packaging/man/vt480.1"));
    const int set = text.indexOf(QLatin1String(".B screens set"));
    QVERIFY(set >= 0);
    const int start = text.indexOf(QLatin1String(".TS\n"), set);
    const int end = text.indexOf(QLatin1String(".TE\n"), start);
    QVERIFY(start >= 0 && end > start);
    QMap<QString, int> table;
    static const QRegularExpression row(QStringLiteral("^(.+)\\t(\\d+)$"),
                                        QRegularExpression::MultilineOption);
    for (auto it = row.globalMatch(text.mid(start, end - start)); it.hasNext();) {
        const auto m = it.next();
        table.insert(m.captured(1), m.captured(2).toInt());
    }
    QCOMPARE(table, m_items);
}

void TestDocItems::readmeOptionsAreTaken()
{
    // Each command line of the README, "vt480 COMMAND ..." (after a "$ " prompt or none), and
    // the options on it.
    const QString text = pageText(sourceDir + QStringLiteral("/README.md"));
    static const QRegularExpression line(
        QStringLiteral("^(?:\\$ )?vt480 (ports|read|watch|scan|screens|serve)( set)?(?= |$)(.*)$"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])--[a-z][a-z0-9-]*"));
    QMap<QString, QString> helps; // by command
    int options = 0;
    for (auto it = line.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        const QString command = m.captured(1) + m.captured(2);
        if (!helps.contains(command)) {
            const ProcessRun r = runProcess(program, command.split(QLatin1Char(' ')) +
                                                         QStringList{QStringLiteral("--help")});
            QCOMPARE(r.exitCode, 0);
            helps.insert(command, QString::fromUtf8(r.out));
        }
        for (auto o = option.globalMatch(m.captured(3)); o.hasNext(); ++options) {
            const QString name = o.next().captured();
            static const QRegularExpression listed(QStringLiteral("^ +(?:-\\w, )?(--[a-z0-9-]+)"),
                                                   QRegularExpression::MultilineOption);
            QStringList taken;
            for (auto h = listed.globalMatch(helps.value(command)); h.hasNext();)
                taken << h.next().captured(1);
            QVERIFY2(taken.contains(name),
                     qPrintable(QStringLiteral("README: vt480 %1 %2").arg(command, name)));
        }
    }
    // The README shows every command; a pattern that matched none would check nothing.
    QCOMPARE(helps.size() >= 6, true);
    QVERIFY(options >= 20);
}

void TestDocItems::readmeBadgesAreThePages()
{
    // "state (answering, silent, port down, or no answer yet)" in the README; each text a
    // string of the page's script, as it shows it.
    const QString readme = pageText(sourceDir + QStringLiteral("/README.md"));
    static const QRegularExpression listed(QStringLiteral("state \\(([^)]*)\\)"));
    const QString names = listed.match(readme).captured(1);
    QVERIFY2(!names.isEmpty(), "README: no list of the badges");
    QStringList badges = names.split(QStringLiteral(", "));
    badges.last().remove(QRegularExpression(QStringLiteral("^or ")));
    QCOMPARE(badges.size(), 4);
    QFile script(sourceDir + QStringLiteral("/vt480/web/assets/status.js"));
    QVERIFY(script.open(QIODevice::ReadOnly));
    const QString code = QString::fromUtf8(script.readAll());
    for (const QString &badge : badges)
        QVERIFY2(code.contains(QLatin1Char('\'') + badge + QLatin1Char('\'')), qPrintable(badge));
}

// Every outcome label and every rule of the line doctor is explained where a user meets it: the
// status page's help (by the words the page shows) and the README (by the label the JSON and
// the metrics carry).
void TestDocItems::outcomesAndFindingsExplained_data()
{
    QTest::addColumn<QString>("label"); // in /exchanges.json, the metrics and the README
    QTest::addColumn<QString>("word");  // in the page's help
    const char *const outcomes[][2] = {
        {"answered", "answered"},       {"no_answer", "no answer"}, {"cut_short", "cut short"},
        {"crc_error", "CRC error"},     {"other_unit", "other unit"},
        {"wrong_shape", "wrong shape"}, {"exception", "exception"}, {"echo", "echo"},
        {"garbage", "garbage"},         {"late", "late"}};
    for (const auto &o : outcomes)
        QTest::newRow(o[0]) << QString::fromLatin1(o[0]) << QString::fromLatin1(o[1]);
    for (const char *rule : {"meter-silent", "line-silent", "baud", "noise", "drop-cable",
                             "duplicate-id", "echo", "timeout", "other-model"})
        QTest::addRow("rule %s", rule) << QString::fromLatin1(rule) << QString::fromLatin1(rule);
}

void TestDocItems::outcomesAndFindingsExplained()
{
    QFETCH(QString, label);
    QFETCH(QString, word);
    const QString help = pageText(sourceDir + QStringLiteral("/vt480/web/assets/index.html"));
    QVERIFY2(help.contains(QStringLiteral("<dt>%1</dt><dd>").arg(word)), qPrintable(word));
    const QString readme = pageText(sourceDir + QStringLiteral("/README.md"));
    QVERIFY2(readme.contains(QLatin1Char('`') + label + QLatin1Char('`')), qPrintable(label));
}

void TestDocItems::registerMapIsWhatVt480Asks()
{
    // A page's table rows: address, read function, write function ("-": none), words.
    using Rows = QSet<QString>; // "04 0x0010 2", "16 0xFF12 1"
    const auto sorted = [](const Rows &rows) {
        QStringList list = rows.values();
        list.sort();
        return list;
    };
    const auto tableOf = [](const QString &text, const QString &separator) {
        const QString cell = QStringLiteral(" *%1 *").arg(separator);
        const QRegularExpression row(QStringLiteral("^\\|? *[a-z][a-z :]+?%1(0x[0-9A-F]{4})%1(\\d\\d)%1"
                                                    "(\\d\\d|-)%1(\\d+)%1")
                                         .arg(cell),
                                     QRegularExpression::MultilineOption);
        Rows rows;
        for (auto it = row.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            rows << m.captured(2) + ' ' + m.captured(1) + ' ' + m.captured(4);
            if (m.captured(3) != QLatin1String("-"))
                rows << m.captured(3) + ' ' + m.captured(1) + ' ' + m.captured(4);
        }
        return rows;
    };
    const Rows readme = tableOf(pageText(sourceDir + QStringLiteral("/README.md")), QStringLiteral("\\|"));
    const Rows manual = tableOf(pageText(sourceDir + QStringLiteral("/packaging/man/vt480.1")),
                                QStringLiteral("\\t"));
    QCOMPARE(readme.size(), 15); // thirteen registers, two of them written
    QCOMPARE(sorted(manual), sorted(readme));

    // The requests of a read, a listing of the display set-up and a change of it.
    const std::unique_ptr<SimMeter> sim = startMeter(quietMeter());
    QVERIFY(sim);
    const QString port = sim->devicePath();
    Rows asked;
    static const QRegularExpression sent(
        QStringLiteral("-> [0-9A-F]{2} ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2})"));
    for (const QStringList &args :
         {QStringList{"read"}, QStringList{"screens"}, QStringList{"screens", "set", "--count", "3", "--slot", "1=Amps"}}) {
        const ProcessRun r = runProcess(program, args + QStringList{"--port", port, "--trace"});
        QCOMPARE(r.exitCode, 0);
        for (auto it = sent.globalMatch(QString::fromUtf8(r.err)); it.hasNext();) {
            const auto m = it.next();
            // The function code in decimal, as the pages give it.
            asked << QStringLiteral("%1").arg(m.captured(1).toInt(nullptr, 16), 2, 10, QLatin1Char('0')) +
                         QStringLiteral(" 0x") + m.captured(2) + m.captured(3) + ' ' +
                         QString::number(m.captured(4).toInt(nullptr, 16) * 256 +
                                         m.captured(5).toInt(nullptr, 16));
        }
    }
    QCOMPARE(sorted(asked), sorted(readme));
}

// Each of the README's Prometheus configurations (a block that starts "# prometheus.yml"), as
// promtool checks it; the file of targets that file-based discovery reads, with it.
void TestDocItems::readmePrometheusConfigsLoad()
{
    const QString promtool = peers::find(QStringLiteral("promtool"));
    VT480_REQUIRE_PEER(promtool, "promtool", "prometheus");
    const QString text = pageText(sourceDir + QStringLiteral("/README.md"));
    static const QRegularExpression block(QStringLiteral("^```yaml\n(# (\\S+)[^\n]*\n.*?)^```"),
                                          QRegularExpression::MultilineOption |
                                              QRegularExpression::DotMatchesEverythingOption);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString targetsGlob = QStringLiteral("/etc/prometheus/targets/vt480-*.yml");
    QStringList configs;
    for (auto it = block.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        const QString name = m.captured(2);
        QString content = m.captured(1);
        content.replace(targetsGlob, dir.filePath(QStringLiteral("vt480-*.yml")));
        if (name == QLatin1String("prometheus.yml"))
            configs << content;
        else if (name.startsWith(QLatin1String("/etc/prometheus/targets/")))
            QVERIFY(writeText(dir.filePath(name.section(QLatin1Char('/'), -1).remove(QLatin1Char(':'))), content));
    }
    // The central job with file-based discovery, federation, remote write.
    for (const char *shown : {"file_sd_configs:", "metrics_path: /federate", "remote_write:"})
        QVERIFY2(configs.filter(QLatin1String(shown)).size() == 1, shown);
    QVERIFY2(!QDir(dir.path()).entryList({QStringLiteral("vt480-*.yml")}).isEmpty(), "a file of targets");
    for (int i = 0; i < configs.size(); ++i) {
        const QString path = dir.filePath(QStringLiteral("prometheus-%1.yml").arg(i));
        QVERIFY(writeText(path, configs[i]));
        const ProcessRun r = runProcess(promtool, {QStringLiteral("check"), QStringLiteral("config"), path});
        QVERIFY2(r.exitCode == 0 && !r.out.contains("WARNING") && !r.err.contains("WARNING"),
                 qPrintable(configs[i] + QString::fromUtf8(r.out + r.err)));
    }
}

QTEST_GUILESS_MAIN(TestDocItems)
#include "tst_docitems.moc"
