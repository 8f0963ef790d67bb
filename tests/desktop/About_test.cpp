// The about box: its title line and which presses close it.
#include <QLabel>
#include <QRegularExpression>
#include <QTest>

#include "desktop/About.h"
#include "tests/desktop/DesktopTestSupport.h"

using tessel::TfrmAbout;

class AboutTest : public QObject {
    Q_OBJECT

  private slots:
    void titleEndsWithTheKernelVersionAndABlank() {
        const QString title = TfrmAbout::TitleText();
        QVERIFY2(QRegularExpression(R"(^Nimbo Desktop For Linux \d+\.\d+\.\d+ $)").match(title).hasMatch(),
                 qPrintable(title));
        TfrmAbout about;
        QCOMPARE(about.Title()->text(), title);
        QCOMPARE(about.size(), QSize(409, 370));
        QCOMPARE(TfrmAbout::PictureCaption(), QStringLiteral("Nimbo v1.0.0"));  // the product's, as the banner's
    }

    // A press on the title or on the white margin closes the box; the picture takes presses itself.
    void pressesThatClose_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("closes");
        QTest::newRow("title") << "title" << true;
        QTest::newRow("margin") << "margin" << true;
        QTest::newRow("picture") << "picture" << false;
    }
    void pressesThatClose() {
        QFETCH(QString, where);
        QFETCH(bool, closes);
        TfrmAbout about;
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        QPoint at;
        if (where == "title")
            at = about.Title()->mapTo(&about, QPoint(10, 10));
        else if (where == "picture")
            at = about.Picture()->mapTo(&about, QPoint(100, 100));
        else
            at = about.Picture()->mapTo(&about, QPoint(-10, 100));  // the white band left of the picture
        QTest::mouseClick(about.windowHandle(), Qt::LeftButton, {}, at);
        QCOMPARE(about.isVisible(), !closes);
        if (closes) QCOMPARE(about.result(), int(QDialog::Rejected));
    }

    void showFormAnswersFalseAfterAClick() {
        auto answer = tessel::test::WhenModal<TfrmAbout>([](TfrmAbout* AAbout) {
            QTest::mouseClick(AAbout->windowHandle(), Qt::LeftButton, {},
                              AAbout->Title()->mapTo(AAbout, QPoint(5, 5)));
        });
        QVERIFY(!TfrmAbout::ShowForm());
    }
};

QTEST_MAIN(AboutTest)
#include "About_test.moc"
