// The window on the line: with "Line broker" set, a phone it flashes reaches a real broker as its
// record and its channel's final state, and the log box names the broker without its password.

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <string>
#include <vector>

#include "line/line_publisher.h"
#include "line/line_topics.h"
#include "settings/settings.h"
#include "support/mosquitto_broker.h"
#include "support/qt/dialog_station.h"

namespace {

// The last message on a topic, "" for none.
std::string Last(const std::vector<TEST_MESSAGE>& aMessages, const std::string& strTopic)
{
    std::string str;
    for (const TEST_MESSAGE& m : aMessages)
        if (m.strTopic == strTopic) str = m.strPayload;
    return str;
}

}  // namespace

class LineWindow : public QObject {
    Q_OBJECT
private slots:
    void init() { SETTINGS_Reset(); }
    void cleanup() { SETTINGS_Reset(); }

    void APassedPhoneReachesTheBroker()
    {
        const std::string strWhyNot = CMosquittoBroker::Missing();
        if (!strWhyNot.empty()) QSKIP(strWhyNot.c_str());
        CMosquittoBroker broker;
        QVERIFY(broker.Start("line", "hunter2"));
        const std::string strPort = std::to_string(broker.Port());
        const std::string strUrl = std::string("mqtt://line:hunter2@127.0.0.1:").append(strPort);
        CTestSubscriber sub(strUrl, "quillon/#");
        QVERIFY(sub.WaitSubscribed(10000));

        SETTINGS_Get().m_strLineBroker = strUrl;
        CDialogStation st(1);
        st.m_pDlg->RecordResults(st.m_Dir.Path() + "/results.jsonl");
        QTRY_VERIFY_WITH_TIMEOUT(st.m_pDlg->Line() != nullptr, 10000);
        const std::string strStation = st.m_pDlg->Line()->Station();
        QCOMPARE(strStation, LINE_HostName());
        // Told by the publisher's thread once it is connected, shown by the GUI thread.
        auto* pLog = st.m_pDlg->findChild<QPlainTextEdit*>("1000");
        const QString strShown = QString::fromStdString(std::string("mqtt://line:***@127.0.0.1:").append(strPort));
        QTRY_VERIFY_WITH_TIMEOUT(pLog->toPlainText().contains(strShown), 10000);
        QVERIFY(!pLog->toPlainText().contains("hunter2"));

        st.SelectImages();
        st.m_pDlg->findChild<QCheckBox*>("1058")->click();
        st.PlugAll();
        const std::string strNode = st.m_apPhone[0]->SlavePath();
        st.m_pDlg->findChild<QPushButton*>("1")->click();
        QTRY_VERIFY_WITH_TIMEOUT(st.Passed(0), 20000);
        QCOMPARE(st.Verify(0), std::string());

        // The record as the file holds it, its id naming the station; and the channel's end.
        const std::string strStateTopic = LINE_StateTopic(strStation, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!Last(sub.Messages(), LINE_ResultsTopic(strStation)).empty(), 20000);
        const std::string strRecord = Last(sub.Messages(), LINE_ResultsTopic(strStation));
        QVERIFY2(strRecord.find("\"result\":\"PASS\"") != std::string::npos, strRecord.c_str());
        QVERIFY2(strRecord.find(std::string("\"id\":\"").append(strStation).append(":")) != std::string::npos,
                 strRecord.c_str());
        QVERIFY2(strRecord.find(std::string("\"device\":\"").append(strNode).append("\"")) != std::string::npos,
                 strRecord.c_str());
        LINE_CHANNEL_STATE state;
        QTRY_VERIFY_WITH_TIMEOUT(LINE_StateFromJson(Last(sub.Messages(), strStateTopic), state) &&
                                     std::string(state.szOutcome) == "passed",
                                 20000);
        QVERIFY2(std::string(state.szPhase).find("PASS") != std::string::npos, state.szPhase);

        // Closed, the station says it is gone; the channel's last state stays retained.
        st.m_pDlg.reset();
        QVERIFY(sub.WaitFor([&](const std::vector<TEST_MESSAGE>& a) {
            return Last(a, LINE_StatusTopic(strStation)) == "offline";
        }, 10000));
        CTestSubscriber late(strUrl, strStateTopic);
        QVERIFY(late.WaitFor([](const std::vector<TEST_MESSAGE>& a) { return !a.empty() && a.back().bRetained; },
                             10000));
        QVERIFY(LINE_StateFromJson(late.Messages().back().strPayload, state));
        QCOMPARE(std::string(state.szOutcome), std::string("passed"));
    }
};

QTEST_MAIN(LineWindow)
#include "line_window_threaded_test.moc"
