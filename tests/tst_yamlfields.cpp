// SPDX-License-Identifier: MIT
// The field reader of the YAML files of settings: a map's keys known and each given once, in
// the file's order; values of the kind asked for; each mistake at its line as "FILE:LINE: what",
// and the parser's own faults (a tab in the indentation named as such) in the same form.
#include "yamlfields.h"

#include <QtTest>

namespace {

using vt480::config::Field;
using vt480::config::FieldReader;
using vt480::config::QuotedFlags;

const QString fileName = QStringLiteral("f.yml");

// The site file's words.
FieldReader reader()
{
    return FieldReader(
        {QStringLiteral("key"), QStringLiteral("settings"), QStringLiteral("one value")});
}

// What reading `yaml` with `read` gives: its result, or the message of its mistake.
QString outcome(const QByteArray &yaml, const std::function<QString(const YAML::Node &)> &read)
{
    QString result;
    QString error;
    if (!vt480::config::read(
            yaml, fileName, [&](const YAML::Node &root) { result = read(root); }, error))
        return error;
    return result;
}

// The value of the one key `a` of the file, read as `kind` says.
QString valueOf(const QByteArray &yaml, const QString &kind)
{
    return outcome(yaml, [&kind](const YAML::Node &root) {
        const FieldReader r = reader();
        const vt480::config::Fields fields = r.fields(root, root, QStringLiteral("top"), {QStringLiteral("a")});
        const Field &a = fields.at(QStringLiteral("a"));
        if (kind == QLatin1String("text"))
            return r.text(a, QStringLiteral("a"));
        if (kind == QLatin1String("flag") || kind == QLatin1String("quoted flag"))
            return QString::number(int(FieldReader::flag(
                a, QStringLiteral("a"),
                kind == QLatin1String("flag") ? QuotedFlags::Refused : QuotedFlags::Taken)));
        return QString::number(FieldReader::items(a, QStringLiteral("a")).size());
    });
}

} // namespace

class TestYamlFields : public QObject
{
    Q_OBJECT

private slots:
    void fields_data();
    void fields();
    void values_data();
    void values();
    void faults_data();
    void faults();
};

void TestYamlFields::fields_data()
{
    QTest::addColumn<QByteArray>("yaml");
    QTest::addColumn<QString>("expected"); // the names in order, or the message

    QTest::newRow("known, in the file's order") << QByteArray("b: 2\na: 1\n") << "b a";
    QTest::newRow("one of them") << QByteArray("a: 1\n") << "a";
    QTest::newRow("unknown key, at its line")
        << QByteArray("a: 1\n\nc: 2\n") << "f.yml:3: top: unknown key c (known: a, b)";
    QTest::newRow("given twice, at the second")
        << QByteArray("a: 1\nb: 1\na: 2\n") << "f.yml:3: top: a given twice";
    QTest::newRow("a list, not a map")
        << QByteArray("- a\n") << "f.yml:1: top: give its settings (a, b)";
    QTest::newRow("a text, not a map")
        << QByteArray("a\n") << "f.yml:1: top: give its settings (a, b)";
}

void TestYamlFields::fields()
{
    QFETCH(QByteArray, yaml);
    QFETCH(QString, expected);
    QCOMPARE(outcome(yaml,
                     [](const YAML::Node &root) {
                         QStringList names;
                         for (const Field &f :
                              reader().fields(root, root, QStringLiteral("top"),
                                              {QStringLiteral("a"), QStringLiteral("b")}))
                             names << f.name;
                         return names.join(QLatin1Char(' '));
                     }),
             expected);
}

void TestYamlFields::values_data()
{
    QTest::addColumn<QByteArray>("yaml");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");

    QTest::newRow("text") << QByteArray("a: x y\n") << "text"
                          << "x y";
    QTest::newRow("text: a number as written") << QByteArray("a: 010\n") << "text"
                                               << "010";
    QTest::newRow("text: empty") << QByteArray("a: ''\n") << "text"
                                 << "f.yml:1: a: give one value";
    QTest::newRow("text: none") << QByteArray("a:\n") << "text"
                                << "f.yml:1: a: give one value";
    QTest::newRow("text: a list") << QByteArray("a: [x]\n") << "text"
                                  << "f.yml:1: a: give one value";
    QTest::newRow("flag: true") << QByteArray("a: true\n") << "flag"
                                << "1";
    QTest::newRow("flag: YAML's off") << QByteArray("a: off\n") << "flag"
                                      << "0";
    QTest::newRow("flag: quoted, refused") << QByteArray("a: \"false\"\n") << "flag"
                                           << "f.yml:1: a: give true or false";
    QTest::newRow("flag: quoted, taken") << QByteArray("a: \"false\"\n") << "quoted flag"
                                         << "0";
    QTest::newRow("flag: another word") << QByteArray("a: maybe\n") << "quoted flag"
                                        << "f.yml:1: a: give true or false";
    QTest::newRow("flag: a map") << QByteArray("a: {b: 1}\n") << "flag"
                                 << "f.yml:1: a: give true or false";
    QTest::newRow("items: a list") << QByteArray("a: [x, y, z]\n") << "items"
                                   << "3";
    QTest::newRow("items: none") << QByteArray("a:\n") << "items"
                                 << "0";
    QTest::newRow("items: an empty list") << QByteArray("a: []\n") << "items"
                                          << "0";
    QTest::newRow("items: a text") << QByteArray("\na: x\n") << "items"
                                   << "f.yml:2: a: give a list";
}

void TestYamlFields::values()
{
    QFETCH(QByteArray, yaml);
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    QCOMPARE(valueOf(yaml, kind), expected);
}

void TestYamlFields::faults_data()
{
    QTest::addColumn<QByteArray>("yaml");
    QTest::addColumn<int>("line"); // of the reader's own mistake; -1: none
    QTest::addColumn<QString>("expected");

    QTest::newRow("a tab in the indentation")
        << QByteArray("a:\n  b: 1\n\tc: 2\n") << -1
        << "f.yml:3: a tab in the indentation: YAML indents with spaces only";
    QTest::newRow("not YAML") << QByteArray("a: [1, 2\n") << -1 << "f.yml:2: not YAML: ";
    QTest::newRow("a mistake at a line") << QByteArray("a: 1\n") << 7 << "f.yml:7: wrong";
    QTest::newRow("a mistake without a line") << QByteArray("a: 1\n") << 0 << "f.yml: wrong";
}

void TestYamlFields::faults()
{
    QFETCH(QByteArray, yaml);
    QFETCH(int, line);
    QFETCH(QString, expected);
    const QString got = outcome(yaml, [line](const YAML::Node &) -> QString {
        if (line >= 0)
            vt480::config::fail(line, QStringLiteral("wrong"));
        return QStringLiteral("read");
    });
    // The parser's own words follow "not YAML: ", and are its to choose.
    QVERIFY2(expected.endsWith(QLatin1String(": ")) ? got.startsWith(expected) : got == expected,
             qPrintable(got));
}

QTEST_GUILESS_MAIN(TestYamlFields)
#include "tst_yamlfields.moc"
