// TfrmAbout: the borderless about box with the program's title line and a picture.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;

namespace tessel {

// Closes on a mouse press anywhere except on the picture, which takes presses itself. GUI thread only.
class TfrmAbout : public QDialog {
    Q_OBJECT

  public:
    explicit TfrmAbout(QWidget* AParent = nullptr);

    // Creates the box without an owner, centred on ACenterOn (when given), shows it modally and
    // answers whether it ended with the OK result (a click closes it as cancelled: false).
    static bool ShowForm(QWidget* ACenterOn = nullptr);

    // "Nimbo Desktop For Linux a.b.c " with the kernel's major, minor and build numbers from uname
    // (0 for a number the release text does not give); the title ends with a blank.
    static QString TitleText();
    // "Nimbo v<product version>", drawn in the picture: the title's numbers are the kernel's.
    static QString PictureCaption();

    QLabel* Title() const { return txtTitle; }
    QLabel* Picture() const { return Image1; }

  protected:
    void mousePressEvent(QMouseEvent* AEvent) override;

  private:
    QLabel* txtTitle = nullptr;
    QLabel* Image1 = nullptr;
};

}  // namespace tessel
