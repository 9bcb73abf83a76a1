// The program's entry point: start-up is app/startup, screens in the gui library.
#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return 0;
}
