// The lock-password prompt and the option dialog: what unlocks "EFS Clear", which entries the
// option dialog refuses while staying open, and the line's broker as the settings file keeps it.

#include <QLineEdit>
#include <QtTest>

#include <cstring>

#include "settings/option_dialogs.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "support/qt/dialog_station.h"
#include "support/qt/settings_file.h"

namespace {

// Keeps what was saved.
class CRecordingStore final : public CNullSettingsStore {
public:
    void SaveSettings(const CSettings& s) override
    {
        ++m_nSaves;
        m_Saved = s;
    }
    int m_nSaves = 0;
    CSettings m_Saved;
};

}  // namespace

class OptionDialogs : public QObject {
    Q_OBJECT
private slots:
    void init() { SETTINGS_Reset(); }

    void PasswordPrompt()
    {
        const struct {
            const char* szTyped;  // nullptr: Cancel
            bool bUnlocks;
        } aCase[] = {{"4778", true}, {"4778 ", false}, {"", false}, {nullptr, false}};
        for (const auto& c : aCase) {
            std::shared_ptr<QString> pMessage;
            QT_AnswerNextModal([&c, &pMessage](QWidget* pPw) {
                auto* pEdit = pPw->findChild<QLineEdit*>("1068");
                QCOMPARE(pEdit->echoMode(), QLineEdit::Password);
                if (!c.szTyped) return QT_ClickButton(pPw, "2");
                pEdit->setText(c.szTyped);
                if (!c.bUnlocks) pMessage = QT_AnswerNextModal([](QWidget* p) { QT_ClickButton(p, "1"); });
                QT_ClickButton(pPw, "1");
            });
            QCOMPARE(SETTINGS_ConfirmEfsClear(nullptr), c.bUnlocks);
            // A wrong entry is told; Cancel is not.
            QCOMPARE(pMessage ? *pMessage : QString(), QString(c.szTyped && !c.bUnlocks ? "  Invalid Password" : ""));
        }
        // Case matters.
        SETTINGS_Get().m_strLockPassword = "Quill";
        QT_AnswerNextModal([](QWidget* pPw) {
            pPw->findChild<QLineEdit*>("1068")->setText("quill");
            QT_AnswerNextModal([](QWidget* p) { QT_ClickButton(p, "1"); });
            QT_ClickButton(pPw, "1");
        });
        QVERIFY(!SETTINGS_ConfirmEfsClear(nullptr));
    }

    void OptionDialogRefusesWhatCannotBeKept()
    {
        // Entries tried in order on one open dialog; the last is accepted.
        const struct {
            QString strPassword, strDelay, strBroker;
            const char* szMessage;  // nullptr: accepted; else how the refusal begins
        } aTry[] = {{"4778", "ten", "", OPTION_NOT_INTEGER_TEXT},
                    {"4778", "1.5", "", OPTION_NOT_INTEGER_TEXT},
                    {"", "5", "", OPTION_BAD_PASSWORD_TEXT},
                    {QString(256, 'p'), "5", "", OPTION_BAD_PASSWORD_TEXT},
                    {"4778", "5", "broker.line3:1883", OPTION_BAD_BROKER_TEXT},
                    {"4778", "5", "mqtt://broker.line3:0", OPTION_BAD_BROKER_TEXT},
                    {"4778", "5", "mqtt://:hunter2@broker.line3", OPTION_BAD_BROKER_TEXT},
                    {QString(255, 'p'), "-5", " mqtts://line:hunter2@[::1]:8884 ", nullptr}};
        CRecordingStore store;
        QStringList astrSeen, astrExpected;
        QString strShown;
        QT_AnswerNextModal([&](QWidget* pDlg) {
            strShown = pDlg->findChild<QLineEdit*>("1068")->text();
            QCOMPARE(pDlg->findChild<QLineEdit*>("1068")->echoMode(), QLineEdit::Normal);
            for (const auto& t : aTry) {
                pDlg->findChild<QLineEdit*>("1068")->setText(t.strPassword);
                pDlg->findChild<QLineEdit*>("1067")->setText(t.strDelay);
                pDlg->findChild<QLineEdit*>("1075")->setText(t.strBroker);
                std::shared_ptr<QString> pMessage;
                if (t.szMessage) pMessage = QT_AnswerNextModal([](QWidget* p) { QT_ClickButton(p, "1"); });
                QT_ClickButton(pDlg, "1");
                if (!t.szMessage) break;
                // The refusal is shown by the click itself: the dialog is still open.
                astrSeen << pMessage->left(int(std::strlen(t.szMessage)));
                astrExpected << t.szMessage;
                // A refused URL is never repeated with its password.
                QVERIFY2(!pMessage->contains("hunter2"), qPrintable(*pMessage));
                QVERIFY(pDlg->isVisible());
            }
        });
        QVERIFY(SETTINGS_EditOptions(nullptr, store));
        QCOMPARE(strShown, QString("4778"));  // in clear
        QCOMPARE(astrSeen, astrExpected);
        QCOMPARE(SETTINGS_Get().m_nDelaySecond, -5);
        QCOMPARE(SETTINGS_Get().m_strLockPassword, std::string(255, 'p'));
        QCOMPARE(store.m_Saved.m_strLineBroker, std::string("mqtts://line:hunter2@[::1]:8884"));
        QCOMPARE(store.m_nSaves, 1);

        // Cancel changes nothing and saves nothing.
        QT_AnswerNextModal([](QWidget* pDlg) {
            pDlg->findChild<QLineEdit*>("1067")->setText("99");
            QT_ClickButton(pDlg, "2");
        });
        QVERIFY(!SETTINGS_EditOptions(nullptr, store));
        QCOMPARE(SETTINGS_Get().m_nDelaySecond, -5);
        QCOMPARE(store.m_nSaves, 1);

        // Emptied, the station goes off the line.
        QT_AnswerNextModal([](QWidget* pDlg) {
            QCOMPARE(pDlg->findChild<QLineEdit*>("1075")->text(), QString("mqtts://line:hunter2@[::1]:8884"));
            pDlg->findChild<QLineEdit*>("1075")->clear();
            QT_ClickButton(pDlg, "1");
        });
        QVERIFY(SETTINGS_EditOptions(nullptr, store));
        QCOMPARE(store.m_Saved.m_strLineBroker, std::string());
    }

    // "LineBroker" belongs to the station, beside its other settings: saved, loaded again, and a
    // stored value the station cannot use told once (never with its password) and taken as off.
    void LineBrokerAsTheSettingsFileKeepsIt()
    {
        CScratchDir dir;
        const std::string strFile = dir.Path() + "/Downloader.conf";
        CSettings saved;
        saved.m_strLineBroker = "mqtt://line:hunter2@broker.line3:1884";
        CQtSettingsStore(strFile).SaveSettings(saved);
        QVERIFY(QT_SettingsLines(strFile).contains("LineBroker=mqtt://line:hunter2@broker.line3:1884"));
        saved.m_strLineBroker.clear();
        CQtSettingsStore(strFile).SaveSettings(saved);
        QCOMPARE(QT_SettingsLines(strFile).filter("LineBroker"), QStringList());

        const struct {
            const char* szWhat;
            QVariant stored;  // invalid: the value was never stored
            std::string strLoaded;
            const char* szTold;  // nullptr: nothing told
        } aCase[] = {
            {"a URL", QString("mqtt://line:hunter2@broker.line3:1884"), "mqtt://line:hunter2@broker.line3:1884", nullptr},
            {"empty: off", QString(""), "", nullptr},
            {"a comma, unquoted: a list", QStringList({"mqtt://line:a", "b@broker.line3"}), "mqtt://line:a,b@broker.line3",
             nullptr},
            {"never stored: as it was", QVariant(), "mqtt://as-it-was", nullptr},
            {"no scheme", QString("line:hunter2@broker.line3"), "", "must begin with mqtt://"},
            {"a bad port", QString("mqtt://line:hunter2@broker.line3:99999"), "", "port must be a number"},
            {"bytes", QByteArray("mqtt://broker.line3\0\xff", 21), "", "it is not a text"},
        };
        int nCase = 0;
        for (const auto& c : aCase) {
            const std::string strCaseFile = dir.Path() + "/case" + std::to_string(++nCase) + ".conf";
            if (c.stored.isValid())
                QT_WriteSettings(strCaseFile, {{"LineBroker", c.stored}, {"AutoStart", QByteArray(1, '\1')}});
            else
                QT_WriteSettings(strCaseFile, {{"AutoStart", QByteArray(1, '\1')}});
            CQtSettingsStore store(strCaseFile);
            std::vector<std::string> astrTold;
            store.SetReport([&astrTold](const std::string& strLine) { astrTold.push_back(strLine); });
            CSettings loaded;
            loaded.m_strLineBroker = "mqtt://as-it-was";
            store.LoadSettings(loaded);
            store.LoadSettings(loaded);  // told once, however often it is read
            QVERIFY2(loaded.m_strLineBroker == c.strLoaded, c.szWhat);
            QVERIFY2(loaded.m_byAutoStart == 1, c.szWhat);
            QVERIFY2(astrTold.size() == (c.szTold ? 1u : 0u), c.szWhat);
            if (!c.szTold) continue;
            QVERIFY2(astrTold[0].find(c.szTold) != std::string::npos, astrTold[0].c_str());
            QVERIFY2(astrTold[0].find("hunter2") == std::string::npos, astrTold[0].c_str());
        }
    }
};

QTEST_MAIN(OptionDialogs)
#include "option_dialogs_test.moc"
