// A separate process holding a StatusBarController, for restart and quit tests. Prints
// "[fixture] ..." lines for the callbacks; exits when the menu's Quit is chosen.
#include <QApplication>
#include <cstdio>

#include "StatusBarController.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    StatusBarController controller;
    controller.onTranslateToggled = [](bool value) {
        std::printf("[fixture] onTranslateToggled %s\n", value ? "true" : "false");
    };
    controller.onQuit = [] { std::printf("[fixture] onQuit\n"); };
    controller.setStatus(AppStatus::ready());
    std::printf("[fixture] up\n");
    const int code = QApplication::exec();
    std::printf("[fixture] exit %d\n", code);
    return code;
}
