#include "darkpalette.h"
#include "logfile.h"
#include "mainwindow.h"

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(darkPalette());

    // Open before the window exists, so its first status lines are kept.
    openLogFile();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/appicon.png")));

    MainWindow window;
    window.show();
    return app.exec();
}
