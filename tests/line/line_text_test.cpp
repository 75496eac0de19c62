// What the line's pieces read and write without a broker: broker URLs and password files, station
// names and channel states, and the records feed of a results file with its acknowledged point.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "line/broker_url.h"
#include "line/line_topics.h"
#include "line/record_feed.h"
#include "support/images_fixture.h"

namespace {

TEST(BrokerUrl, ParsesWhatTheLineWritesAndSaysWhatIsWrongOtherwise)
{
    const struct {
        const char* szUrl;
        const char* szRedacted;  // "" for a refused URL
        const char* szError;     // part of the error for a refused URL
        const char* szHost;
        const char* szPassword;
    } aCase[] = {
        {"mqtt://broker", "mqtt://broker:1883", "", "broker", ""},
        {"mqtts://broker", "mqtts://broker:8883", "", "broker", ""},
        {"mqtt://broker:1884/", "mqtt://broker:1884", "", "broker", ""},
        {"mqtt://op:pa:ss@10.0.0.5:2000", "mqtt://op:***@10.0.0.5:2000", "", "10.0.0.5", "pa:ss"},
        {"mqtt://op@[::1]", "mqtt://op@[::1]:1883", "", "::1", ""},
        {"mqtts://[fe80::1]:9000", "mqtts://[fe80::1]:9000", "", "fe80::1", ""},
        {"http://broker", "", "scheme must be mqtt or mqtts, not 'http'", "", ""},
        {"broker:1883", "", "must begin with mqtt:// or mqtts://", "", ""},
        {"mqtt://", "", "names no host", "", ""},
        {"mqtt://:1883", "", "names no host", "", ""},
        {"mqtt://op:secret@", "", "names no host", "", ""},
        {"mqtt://broker:0", "", "from 1 to 65535, not '0'", "", ""},
        {"mqtt://broker:65536", "", "from 1 to 65535, not '65536'", "", ""},
        {"mqtt://broker:x1", "", "from 1 to 65535, not 'x1'", "", ""},
        {"mqtt://broker:", "", "from 1 to 65535, not ''", "", ""},
        {"mqtt://[::1", "", "lacks its closing ]", "", ""},
        {"mqtt://broker/quillon", "", "takes no path", "", ""},
        {"mqtt://:secret@broker", "", "password without a user name", "", ""},
    };
    for (const auto& c : aCase) {
        SCOPED_TRACE(c.szUrl);
        BROKER_URL url;
        std::string strError;
        const bool bOk = BROKER_URL_Parse(c.szUrl, url, strError);
        if (*c.szRedacted == '\0') {
            ASSERT_FALSE(bOk);
            EXPECT_NE(strError.find(c.szError), std::string::npos) << strError;
            EXPECT_EQ(strError.find("secret"), std::string::npos) << "no password in a message";
            continue;
        }
        ASSERT_TRUE(bOk) << strError;
        EXPECT_EQ(BROKER_URL_Redacted(url), c.szRedacted);
        EXPECT_EQ(url.strHost, c.szHost);
        EXPECT_EQ(url.strPassword, c.szPassword);
    }
}

TEST(BrokerUrl, APasswordFilesFirstLineTakesThePlaceOfTheUrls)
{
    CImagesTempDir dir;
    const struct {
        const char* szContent;
        const char* szPassword;
    } aCase[] = {{"s3cret\n", "s3cret"}, {"s3cret", "s3cret"}, {"s3cret\r\nsecond\n", "s3cret"}, {"\n", ""}};
    for (const auto& c : aCase) {
        std::ofstream(dir.File("password")) << c.szContent;
        BROKER_URL url;
        std::string strError;
        ASSERT_TRUE(BROKER_URL_Parse("mqtt://op:old@broker", url, strError));
        ASSERT_TRUE(BROKER_URL_ReadPasswordFile(dir.File("password"), url, strError)) << strError;
        EXPECT_EQ(url.strPassword, c.szPassword);
        EXPECT_EQ(BROKER_URL_Redacted(url), "mqtt://op:***@broker:1883");
    }
    BROKER_URL url;
    std::string strError;
    ASSERT_TRUE(BROKER_URL_Parse("mqtt://op@broker", url, strError));
    EXPECT_FALSE(BROKER_URL_ReadPasswordFile(dir.File("missing"), url, strError));
    EXPECT_NE(strError.find(dir.File("missing")), std::string::npos) << strError;
    ASSERT_TRUE(BROKER_URL_Parse("mqtt://broker", url, strError));
    EXPECT_FALSE(BROKER_URL_ReadPasswordFile(dir.File("password"), url, strError)) << "a password needs a user";
}

TEST(LineTopics, StationNamesThatWouldChangeASubscriptionAreRefused)
{
    for (const char* sz : {"line3", "line3.example", "Station 4", "stación"})
        EXPECT_EQ(LINE_StationNameProblem(sz), "") << sz;
    for (const std::string& str : {std::string(), std::string("a+b"), std::string("a#"), std::string("a/b"),
                                   std::string("a\nb"), std::string(65, 'x')})
        EXPECT_NE(LINE_StationNameProblem(str), "") << str;
    const LINE_TOPIC topic = LINE_ParseTopic(LINE_StateTopic("line3", 7));
    EXPECT_EQ(topic.eKind, LINE_TOPIC_STATE);
    EXPECT_EQ(topic.strStation, "line3");
    EXPECT_EQ(topic.nCh, 7);
    for (const char* sz : {"quillon/line3/channel/8/state", "quillon/line3/channel/07/state", "other/line3/status",
                           "quillon//status", "quillon/line3/results/x"})
        EXPECT_EQ(LINE_ParseTopic(sz).eKind, LINE_TOPIC_OTHER) << sz;
}

TEST(LineTopics, AStateKeepsItsTextWholeToTheLastCharacterThatFits)
{
    // 40 two-byte characters: 80 bytes, cut to the 31 characters that fit in 63 bytes.
    std::string strPhase;
    for (int i = 0; i < 40; ++i) strPhase += "\xc3\xa9";
    const LINE_CHANNEL_STATE state = LINE_State(strPhase, 140, "running", 4);
    EXPECT_EQ(std::string(state.szPhase), strPhase.substr(0, 62));
    EXPECT_EQ(state.nPercent, 100);
    LINE_CHANNEL_STATE back;
    ASSERT_TRUE(LINE_StateFromJson(LINE_StateJson(state), back));
    EXPECT_TRUE(back == state);
    EXPECT_FALSE(LINE_StateFromJson("[1,2]", back));
}

// A records file fed from its acknowledged point: JSON lines or CSV rows (line ends inside quotes
// belong to the row), torn and foreign lines passed over, the point kept across a reopen.
TEST(RecordFeed, FeedsCompleteRecordsFromTheAcknowledgedPoint)
{
    CImagesTempDir dir;
    const struct {
        const char* szName;
        std::string strText;
        std::vector<std::string> astrIds;  // "" for a line passed over
    } aCase[] = {
        {"r.jsonl", "{\"id\":\"s:1\"}\nnot json\n{\"id\":\"s:2\"}\n{\"id\":\"s:3\"", {"s:1", "", "s:2"}},
        {"r.csv", "time,id\n1,s:1\n\"two\nlines\",s:2\n3,s:3", {"", "s:1", "s:2"}},
        {"old.csv", "time,result\n1,PASS,s:1\n", {"", "s:1"}},
    };
    for (const auto& c : aCase) {
        SCOPED_TRACE(c.szName);
        const std::string strPath = dir.File(c.szName);
        std::ofstream(strPath) << c.strText;
        CRecordFeed feed;
        feed.Open(strPath);
        std::string strWhat;
        EXPECT_FALSE(feed.Check(strWhat));
        std::vector<FEED_RECORD> a = feed.Next(10);
        ASSERT_EQ(a.size(), c.astrIds.size());
        for (size_t i = 0; i < a.size(); ++i) {
            const std::string strId = a[i].strJson.empty() ? "" : nlohmann::json::parse(a[i].strJson)["id"].get<std::string>();
            EXPECT_EQ(strId, c.astrIds[i]);
        }
        // Acknowledged as far as the first record: a new feed starts after it.
        feed.Acknowledge(a[0].qwEnd);
        feed.Store();
        feed.Close();
        CRecordFeed again;
        again.Open(strPath);
        EXPECT_FALSE(again.Check(strWhat));
        EXPECT_EQ(again.Acknowledged(), a[0].qwEnd);
        const std::vector<FEED_RECORD> aRest = again.Next(10);
        ASSERT_EQ(aRest.size(), a.size() - 1);
        EXPECT_EQ(aRest.back().qwEnd, a.back().qwEnd);
    }
}

}  // namespace
