// SPDX-License-Identifier: MIT
// The reading of files of settings and secrets: only a regular file, owned by root or by the
// reader, that nobody else may change, in folders nobody else may change (root's sticky ones
// aside); never waiting on a FIFO; one read, one version of the file.
#include "smallfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

constexpr int waitMs = 30000;
constexpr uid_t nobody = 65534;

bool writeFile(const QString &path, const QByteArray &content, mode_t mode = 0644)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size() &&
           ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool makeFolder(const QString &path, mode_t mode, uid_t owner = 0)
{
    const QByteArray p = QFile::encodeName(path);
    return ::mkdir(p.constData(), 0700) == 0 && ::chmod(p.constData(), mode) == 0 &&
           ::chown(p.constData(), owner, gid_t(-1)) == 0;
}

} // namespace

using vt480::sys::SmallFile;

class TestSmallFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void rules_data();
    void rules();
    void fifoDoesNotHang();
    void replacedWhileRead();

private:
    // The case's file, set up under m_dir; empty when it cannot be.
    QString setUp(const QString &kind);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSmallFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // QTemporaryDir makes its folder 0700, under /tmp (root's and sticky).
    QCOMPARE(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755), 0);
}

QString TestSmallFile::setUp(const QString &kind)
{
    QString plain = m_dir->filePath(QStringLiteral("site.yml"));
    const QByteArray text = "lines: []\n";
    const auto in = [&](const QString &folder, mode_t mode, uid_t owner) {
        const QString path = m_dir->filePath(folder) + QStringLiteral("/site.yml");
        return makeFolder(m_dir->filePath(folder), mode, owner) && writeFile(path, text) ? path : QString();
    };
    if (kind == QLatin1String("plain"))
        return writeFile(plain, text) ? plain : QString();
    if (kind == QLatin1String("private"))
        return writeFile(plain, text, 0600) ? plain : QString();
    if (kind == QLatin1String("missing"))
        return plain;
    if (kind == QLatin1String("folder"))
        return m_dir->path();
    if (kind == QLatin1String("device"))
        return QStringLiteral("/dev/null");
    if (kind == QLatin1String("others may write"))
        return writeFile(plain, text, 0646) ? plain : QString();
    if (kind == QLatin1String("its group may write"))
        return writeFile(plain, text, 0664) ? plain : QString();
    if (kind == QLatin1String("another owner"))
        return writeFile(plain, text) && ::chown(QFile::encodeName(plain).constData(), nobody, gid_t(-1)) == 0
                   ? plain : QString();
    if (kind == QLatin1String("over 1 MB"))
        return writeFile(plain, QByteArray(SmallFile::limit + 1, '#')) ? plain : QString();
    if (kind == QLatin1String("folder anyone may write"))
        return in(QStringLiteral("shared"), 0777, 0);
    if (kind == QLatin1String("root's sticky folder"))
        return in(QStringLiteral("sticky"), 01777, 0);
    if (kind == QLatin1String("another's sticky folder"))
        return in(QStringLiteral("sticky"), 01777, nobody);
    if (kind == QLatin1String("another's folder"))
        return in(QStringLiteral("theirs"), 0755, nobody);
    if (kind == QLatin1String("folder above anyone may write")) {
        const QString upper = m_dir->filePath(QStringLiteral("upper"));
        return makeFolder(upper, 0777) && makeFolder(upper + QStringLiteral("/conf"), 0755) &&
                       writeFile(upper + QStringLiteral("/conf/site.yml"), text)
                   ? upper + QStringLiteral("/conf/site.yml") : QString();
    }
    // A link from a safe folder to a file in an unsafe one: where the file lies counts.
    if (kind == QLatin1String("link into a folder anyone may write")) {
        const QString target = in(QStringLiteral("shared"), 0777, 0);
        return !target.isEmpty() && QFile::link(target, plain) ? plain : QString();
    }
    // And the link itself, which whoever may change its folder could lead elsewhere.
    if (kind == QLatin1String("link in a folder anyone may write")) {
        const QString link = m_dir->filePath(QStringLiteral("shared/site.yml"));
        return writeFile(plain, text) && makeFolder(m_dir->filePath(QStringLiteral("shared")), 0777) &&
                       QFile::link(plain, link) ? link : QString();
    }
    return {};
}

void TestSmallFile::rules_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("needsRoot"); // to give a file to another user
    QTest::addColumn<QString>("said");   // why it is refused, the case's folder as DIR; empty: read

    QTest::newRow("plain") << "plain" << false << "";
    QTest::newRow("private") << "private" << false << "";
    QTest::newRow("root's sticky folder") << "root's sticky folder" << false << "";
    QTest::newRow("missing") << "missing" << false << "No such file or directory";
    QTest::newRow("folder") << "folder" << false << "a folder, not a regular file";
    QTest::newRow("device") << "device" << false << "a device, not a regular file";
    QTest::newRow("others may write") << "others may write" << false
                                      << "mode 0646 lets others change it; chmod go-w DIR/site.yml";
    QTest::newRow("its group may write") << "its group may write" << false
                                         << "mode 0664 lets others change it; chmod go-w DIR/site.yml";
    QTest::newRow("another owner") << "another owner" << true
                                   << "owned by uid 65534 (nobody), not by root; chown it";
    QTest::newRow("over 1 MB") << "over 1 MB" << false << "over 1 MB, more than such a file holds";
    QTest::newRow("folder anyone may write")
        << "folder anyone may write" << false
        << "in the folder DIR/shared, whose mode 0777 lets others swap the file (only root's "
           "sticky folders, as /tmp, may be shared)";
    QTest::newRow("another's sticky folder")
        << "another's sticky folder" << true
        << "in the folder DIR/sticky, owned by uid 65534 (nobody), not by root: its owner could "
           "swap the file";
    QTest::newRow("another's folder") << "another's folder" << true
                                      << "in the folder DIR/theirs, owned by uid 65534 (nobody)";
    QTest::newRow("folder above anyone may write") << "folder above anyone may write" << false
                                                   << "in the folder DIR/upper, whose mode 0777";
    QTest::newRow("link into a folder anyone may write") << "link into a folder anyone may write"
                                                         << false << "in the folder DIR/shared, whose mode 0777";
    QTest::newRow("link in a folder anyone may write") << "link in a folder anyone may write"
                                                       << false << "in the folder DIR/shared, whose mode 0777";
}

void TestSmallFile::rules()
{
    QFETCH(QString, kind);
    QFETCH(bool, needsRoot);
    QFETCH(QString, said);
    if (needsRoot && geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    const QString path = setUp(kind);
    QVERIFY2(!path.isEmpty(), "set up");
    QString why;
    const std::optional<SmallFile> file = SmallFile::read(path, &why);
    if (said.isEmpty()) {
        QVERIFY2(file, qPrintable(why));
        QCOMPARE(file->content, QByteArray("lines: []\n"));
        QCOMPARE(file->mode, kind == QLatin1String("private") ? 0600u : 0644u);
        return;
    }
    QVERIFY(!file);
    const QString expected = QString(said).replace(QStringLiteral("DIR"), m_dir->path());
    QVERIFY2(why.startsWith(expected), qPrintable(why));
}

// A FIFO is refused at once, with no writer at its other end: it would hold the reader for
// ever (a reload, and the signals after it).
void TestSmallFile::fifoDoesNotHang()
{
    const QString path = m_dir->filePath(QStringLiteral("site.yml"));
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    auto reading = std::async(std::launch::async, [&path] {
        QString why;
        return SmallFile::read(path, &why) ? QString() : why;
    });
    if (reading.wait_for(std::chrono::milliseconds(waitMs)) != std::future_status::ready) {
        // Set the reader free, so that the test ends.
        QFile writer(path);
        QVERIFY(writer.open(QIODevice::WriteOnly));
        QFAIL("the read waited for a writer");
    }
    QCOMPARE(reading.get(), QStringLiteral("a FIFO, not a regular file"));
}

// A file replaced over and over while it is read, as an editor or a deployment replaces it:
// each read gives one version whole, never a mix.
void TestSmallFile::replacedWhileRead()
{
    const QString path = m_dir->filePath(QStringLiteral("site.yml"));
    const QByteArray a(300000, 'a');
    const QByteArray b(300000, 'b');
    QVERIFY(writeFile(path, a));
    std::atomic<bool> replacing{true};
    std::atomic<int> replaced{0};
    std::thread replacer([&] {
        const QString next = m_dir->filePath(QStringLiteral("next.yml"));
        for (int i = 0; replacing; ++i) {
            if (!writeFile(next, i % 2 ? a : b) ||
                ::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()) != 0)
                return;
            ++replaced;
        }
    });
    int reads = 0;
    QString fault;
    // At least 200 reads, and on until the file has been replaced a few times meanwhile (on a
    // loaded machine the replacer may not have run at all during the first 200).
    const QDeadlineTimer bound(30000);
    for (; (reads < 200 || replaced < 10) && fault.isEmpty() && !bound.hasExpired(); ++reads) {
        QString why;
        const std::optional<SmallFile> file = SmallFile::read(path, &why);
        if (!file)
            fault = why;
        else if (file->content != a && file->content != b)
            fault = QStringLiteral("read %1 bytes of a mix").arg(file->content.size());
    }
    replacing = false;
    replacer.join();
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QVERIFY2(replaced > 0, "the file was replaced meanwhile");
}

QTEST_GUILESS_MAIN(TestSmallFile)
#include "tst_smallfile.moc"
