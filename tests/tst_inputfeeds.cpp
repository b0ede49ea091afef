// SPDX-License-Identifier: MIT
// The seed corpora and past findings of the fuzz targets for what users give vt480 (the
// listening addresses, --port, the MQTT broker URL, the web configuration) and for what the
// gateway's clients send, and the bytes a listener reads from a bus, each file fed to the same function as its fuzz target
// (bench/inputfeeds.h, bench/gatewayfeed.h, bench/snifffeed.h), which checks its properties.
#include "corpusreplay.h"
#include "gatewayfeed.h"
#include "inputfeeds.h"
#include "snifffeed.h"

#include <QTest>

class TestInputFeeds : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void corpusReplays_data();
    void corpusReplays();
};

void TestInputFeeds::corpusReplays_data()
{
    corpusreplay::addColumns();
    const struct
    {
        const char *name;
        corpusreplay::Feed feed;
    } corpora[] = {{"listenaddress", {inputfeeds::listenAddress}},
                   {"portaddress", {inputfeeds::portAddress}},
                   {"mqtturl", {inputfeeds::mqttUrl}},
                   {"mqttheaders", {inputfeeds::mqttHeaders}},
                   {"webconfig", {inputfeeds::webConfig}},
                   {"serveconfig", {inputfeeds::serveConfig}},
                   {"gateway", {gatewayfeed::feed}},
                   {"sniff", {snifffeed::feed}},
                   {"sincequery", {inputfeeds::sinceQuery}},
                   {"doctorjson", {inputfeeds::doctorJson}}};
    for (const auto &corpus : corpora) {
        const QString folder = QStringLiteral(CORPUS_DIR "/") + QLatin1String(corpus.name);
        // A folder moved away must not pass as an empty one.
        QVERIFY2(corpusreplay::addRows(folder, corpus.feed) > 0, qPrintable(folder));
    }
}

void TestInputFeeds::corpusReplays()
{
    const QString problem = corpusreplay::replayRow();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

QTEST_GUILESS_MAIN(TestInputFeeds)
#include "tst_inputfeeds.moc"
