#include "desktop/About.h"

#include <sys/utsname.h>

#include <QApplication>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

#include "server/Consts.h"

namespace tessel {

namespace {

// A picture control: it takes mouse presses itself, so a press on it does not close the box.
class TImage : public QLabel {
  public:
    using QLabel::QLabel;

  protected:
    void mousePressEvent(QMouseEvent* AEvent) override { AEvent->accept(); }
};

// The picture of the box: drawn, so that the program carries no image files.
QPixmap AboutPicture(int AWidth, int AHeight) {
    QPixmap picture(AWidth, AHeight);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, AHeight);
    sky.setColorAt(0, QColor(0x1e, 0x88, 0xe5));
    sky.setColorAt(1, QColor(0x0d, 0x47, 0xa1));
    p.fillRect(picture.rect(), sky);
    // A stack of three database discs.
    const int w = AWidth / 3, h = 26, x = (AWidth - w) / 2;
    for (int i = 2; i >= 0; --i) {
        const int y = 50 + i * 40;
        p.setPen(QPen(QColor(255, 255, 255, 220), 2));
        p.setBrush(QColor(255, 255, 255, 60 + i * 30));
        p.drawRect(x, y + h / 2, w, 40);
        p.drawEllipse(x, y, w, h);
        p.drawEllipse(x, y + 40, w, h);
    }
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setPointSize(20);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(0, AHeight - 56, AWidth, 40), Qt::AlignCenter, TfrmAbout::PictureCaption());
    return picture;
}

}  // namespace

QString TfrmAbout::PictureCaption() {
    return QStringLiteral("Nimbo v") + QString::fromUtf8(kProductVersion.data(), static_cast<qsizetype>(kProductVersion.size()));
}

QString TfrmAbout::TitleText() {
    int major = 0, minor = 0, build = 0;
    utsname names{};
    if (uname(&names) == 0) std::sscanf(names.release, "%d.%d.%d", &major, &minor, &build);
    return QStringLiteral("Nimbo Desktop For ") + QString::asprintf("Linux %d.%d.%d ", major, minor, build);
}

TfrmAbout::TfrmAbout(QWidget* AParent) : QDialog(AParent) {
    setObjectName("frmAbout");
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(409, 370);

    // Margins 9 (left, top) and 15 (right, bottom).
    auto* rectangle = new QFrame(this);
    rectangle->setObjectName("Rectangle1");
    rectangle->setGeometry(9, 9, width() - 9 - 15, height() - 9 - 15);
    rectangle->setStyleSheet(
        "#Rectangle1 { background: white; border: 3px solid white; border-radius: 9px; }");
    auto* shadow = new QGraphicsDropShadowEffect(rectangle);
    shadow->setColor(QColor(0, 0, 0, 153));  // opacity 0.6
    shadow->setOffset(2.12, 2.12);           // distance 3 at 45 degrees
    shadow->setBlurRadius(9);                // softness 0.3
    rectangle->setGraphicsEffect(shadow);

    txtTitle = new QLabel(TitleText(), rectangle);
    txtTitle->setObjectName("txtTitle");
    txtTitle->setGeometry(18, 16, 353, 50);
    QFont font = txtTitle->font();
    font.setPixelSize(18);
    txtTitle->setFont(font);
    txtTitle->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    txtTitle->setStyleSheet("color: green;");
    txtTitle->setAttribute(Qt::WA_TransparentForMouseEvents);

    Image1 = new TImage(rectangle);
    Image1->setObjectName("Image1");
    Image1->setGeometry(24, 72, 345, 257);
    Image1->setPixmap(AboutPicture(345, 257));
}

void TfrmAbout::mousePressEvent(QMouseEvent* AEvent) {
    AEvent->accept();
    reject();
}

bool TfrmAbout::ShowForm(QWidget* ACenterOn) {
    TfrmAbout about;
    if (ACenterOn) {
        const QPoint centre = ACenterOn->frameGeometry().center();
        about.move(centre.x() - about.width() / 2, centre.y() - about.height() / 2);
    }
    return about.exec() == QDialog::Accepted;
}

}  // namespace tessel
