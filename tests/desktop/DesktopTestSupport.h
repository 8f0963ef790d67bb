// Helpers of the desktop tests: answering modal boxes and dialogs, and a TCP peer that accepts
// and then says nothing (a database server that hangs).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tessel::test {

// Runs AAction once on the next modal widget of type T that becomes active (polled every 10 ms
// for at most 10 s, from the event loop that the modal widget itself runs). Keep the answer until
// the modal widget has been handled: destroying it stops the watch.
template <class T>
[[nodiscard]] std::unique_ptr<QTimer> WhenModal(std::function<void(T*)> AAction) {
    auto timer = std::make_unique<QTimer>();
    QTimer* watch = timer.get();
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(watch, &QTimer::timeout, [watch, AAction, started] {
        if (auto* widget = qobject_cast<T*>(QApplication::activeModalWidget())) {
            watch->stop();
            AAction(widget);
        } else if (started->elapsed() > 10000) {
            watch->stop();
        }
    });
    watch->start(10);
    return timer;
}

// Answers the next message box with AButton and keeps its text in *AText.
[[nodiscard]] inline std::unique_ptr<QTimer> AnswerBox(
    QString* AText, QMessageBox::StandardButton AButton = QMessageBox::Ok) {
    return WhenModal<QMessageBox>([AText, AButton](QMessageBox* ABox) {
        if (AText) *AText = ABox->text();
        if (QAbstractButton* button = ABox->button(AButton)) {
            button->click();
        } else {
            ABox->reject();
        }
    });
}

// Listens on a free loopback port, accepts one connection and holds it without a word until
// Hangup() (or destruction) closes everything: the peer then sees the connection end.
class TSilentPeer {
  public:
    TSilentPeer() {
        FListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FListener, 4) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t length = sizeof address;
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] {
            const int peer = ::accept(FListener, nullptr, nullptr);
            if (peer >= 0) {
                FAccepted = peer;
                FConnected = true;
            }
        });
    }
    ~TSilentPeer() { Hangup(); }
    TSilentPeer(const TSilentPeer&) = delete;
    TSilentPeer& operator=(const TSilentPeer&) = delete;

    std::uint16_t Port() const { return FPort; }
    bool Connected() const { return FConnected; }
    void Hangup() {
        if (FListener >= 0) ::shutdown(FListener, SHUT_RDWR);
        if (FThread.joinable()) FThread.join();
        if (FAccepted >= 0) ::close(FAccepted);
        if (FListener >= 0) ::close(FListener);
        FAccepted = FListener = -1;
    }

  private:
    int FListener = -1;
    std::atomic<int> FAccepted{-1};
    std::atomic<bool> FConnected{false};
    std::uint16_t FPort = 0;
    std::thread FThread;
};

}  // namespace tessel::test
