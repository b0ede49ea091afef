// SPDX-License-Identifier: MIT
#include "textforms.h"

#include <QDateTime>
#include <QLocale>
#include <QTest>

#include <clocale>
#include <cmath>
#include <limits>

// Runs number and time conversions through fixed tables and compares the results with exact texts
// or values. Each function ending in _data fills columns and rows, and Qt Test then calls the
// function of the same name once a row, where QFETCH picks the columns by name. The two locale
// tests change process-wide settings, so they save them, convert, restore them and compare only
// then. The reading-back test joins both directions: what floatText() writes, parseNumber() must
// accept.
class TestTextForms : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void floatText_data();
    void floatText();
    void floatTextIgnoresLocale();
    void floatTextReadsBack();
    void utcTimeTextInAsciiDigits();
    void intText_data();
    void intText();
    void parseDecimal_data();
    void parseDecimal();
    void parseUnitId_data();
    void parseUnitId();
};

void TestTextForms::floatText_data()
{
    QTest::addColumn<float>("value");
    QTest::addColumn<QString>("text");
    // A float is widened to double before it becomes text: 230.1f really holds
    // 230.100006103515625, so the digits of that double are expected and not the short "230.1".
    QTest::newRow("230.1") << 230.1f << "230.10000610351562";
    QTest::newRow("230.2") << 230.2f << "230.1999969482422";
    QTest::newRow("50") << 50.0f << "50";
    QTest::newRow("negative") << -0.95f << "-0.949999988079071";
    QTest::newRow("zero") << 0.0f << "0";
    // Very large and very small values take an exponent, with its sign written out.
    QTest::newRow("huge") << 3.0e38f << "3.0000000054977558e+38";
    QTest::newRow("tiny") << 1.0e-30f << "1.0000000031710769e-30";
}

void TestTextForms::floatText()
{
    QFETCH(float, value);
    QFETCH(QString, text);
    QCOMPARE(textforms::floatText(value), text);
}

void TestTextForms::floatTextIgnoresLocale()
{
    // A comma locale must not leak into the text that travels to the window.
    const QLocale saved;
    // In German 1.5 is written "1,5". Qt's default locale and the C library's LC_NUMERIC are
    // separate settings, so both are changed.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const char *old = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    const QString text = textforms::floatText(1.5f);
    // setlocale() gives null when the system lacks that locale; nothing was changed then and
    // nothing needs to be put back.
    if (old)
        std::setlocale(LC_NUMERIC, "C");
    // Restored before the comparison, because a failing QCOMPARE returns from the function at once
    // and would leave German set for the tests after it.
    QLocale::setDefault(saved);
    QCOMPARE(text, QStringLiteral("1.5"));
}

void TestTextForms::floatTextReadsBack()
{
    // Whatever the value, the receivers' C-locale conversion gives back the same double.
    const float values[] = {230.1f, 0.1f, 1e-38f, 123456.789f, -1.0f,
                            std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()};
    for (float f : values) {
        const auto back = textforms::parseNumber(textforms::floatText(f));
        // Checked first, since the next line dereferences the result.
        QVERIFY2(back.has_value(), qPrintable(textforms::floatText(f)));
        QCOMPARE(*back, double(f));
    }
    // Bit patterns that are not finite numbers still convert.
    QVERIFY(std::isnan(*textforms::parseNumber(
        textforms::floatText(std::numeric_limits<float>::quiet_NaN()))));
    QVERIFY(std::isinf(
        *textforms::parseNumber(textforms::floatText(-std::numeric_limits<float>::infinity()))));
}

void TestTextForms::intText_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("minus one") << qint64(-1) << "-1";
    QTest::newRow("zero") << qint64(0) << "0";
    QTest::newRow("serial") << qint64(48012345) << "48012345";
    // The LL suffix makes the literal 64 bits wide, as 2147483648 does not fit a 32-bit int before
    // the minus is applied.
    QTest::newRow("int32 min") << qint64(-2147483648LL) << "-2147483648";
    QTest::newRow("int32 max") << qint64(2147483647) << "2147483647";
}

void TestTextForms::intText()
{
    QFETCH(qint64, value);
    QFETCH(QString, text);
    QCOMPARE(textforms::intText(value), text);
}

void TestTextForms::parseDecimal_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");
    QTest::newRow("plain") << "9600" << true << 9600;
    QTest::newRow("blanks around") << " 7 " << true << 7;
    QTest::newRow("plus sign") << "+5" << true << 5;
    QTest::newRow("minus sign") << "-12" << true << -12;
    QTest::newRow("leading zeros") << "007" << true << 7;
    QTest::newRow("int max") << "2147483647" << true << 2147483647;
    QTest::newRow("int min") << "-2147483648" << true << int(-2147483648LL);
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blank") << "   " << false << 0;
    QTest::newRow("letters") << "abc" << false << 0;
    QTest::newRow("trailing letters") << "12a" << false << 0;
    QTest::newRow("inner blank") << "1 2" << false << 0;
    QTest::newRow("sign alone") << "-" << false << 0;
    QTest::newRow("two signs") << "+-1" << false << 0;
    QTest::newRow("decimal point") << "1.0" << false << 0;
    QTest::newRow("hex") << "0x10" << false << 0;
    // One more than the largest int: it must be refused, not wrapped round to -2147483648.
    QTest::newRow("overflow") << "2147483648" << false << 0;
    QTest::newRow("huge") << "99999999999999999999999" << false << 0;
    // U+0661 is a digit to Unicode, yet only ASCII digits count here.
    QTest::newRow("arabic digits") << QString::fromUtf8("\u0661") << false << 0;
}

void TestTextForms::parseDecimal()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, value);
    const auto parsed = textforms::parseDecimal(text);
    QCOMPARE(parsed.has_value(), valid);
    // Refused rows carry a 0 only to fill the column, so the value is compared for accepted texts
    // alone.
    if (valid)
        QCOMPARE(*parsed, value);
}

void TestTextForms::parseUnitId_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected"); // 0: refused
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("247") << "247" << 247;
    QTest::newRow("blanks") << " 7 " << 7;
    QTest::newRow("broadcast 0") << "0" << 0;
    QTest::newRow("248") << "248" << 0;
    QTest::newRow("negative") << "-1" << 0;
    QTest::newRow("text") << "abc" << 0;
    QTest::newRow("empty") << "" << 0;
}

void TestTextForms::parseUnitId()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    // A refusal becomes 0, so that one column can hold both the accepted ids and the refusals.
    QCOMPARE(textforms::parseUnitId(text).value_or(0), expected);
}

void TestTextForms::utcTimeTextInAsciiDigits()
{
    // A date's own toString() takes its digits from the system locale in Qt 5 and from the
    // default one in Qt 6. Both are Arabic (Egypt) here, whose digits are not ASCII: the system
    // one through LC_ALL (tests/CMakeLists.txt).
    QCOMPARE(QLocale::system().toString(7), QString(QChar(0x0667)));
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    // 03:04:05.678 UTC is carried as 05:04:05.678 at +02:00, so the text comes out right only if
    // it is converted back to UTC.
    const QDateTime time =
        QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 678), Qt::UTC).toOffsetFromUtc(7200);
    const QString text = textforms::utcTimeText(time);
    QLocale::setDefault(saved);
    QCOMPARE(text, QStringLiteral("2026-01-02T03:04:05.678Z"));
}

QTEST_GUILESS_MAIN(TestTextForms)
#include "tst_textforms.moc"
