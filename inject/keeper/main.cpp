// lumvo-clipboard-keeper: serves a selection that Lumvo put back on the user's behalf after
// Lumvo has quit, until another client takes the selection or the display goes away. Lumvo
// starts it with a file of the saved formats (removed here once read) and the selection's
// name; it exits at once when there is nothing to serve.
#include <QCoreApplication>
#include <QFile>

#include "SelectionItemsFile.h"
#include "X11SelectionStore.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) return 2;
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) return 2;
    const QByteArray bytes = file.readAll();
    file.close();
    file.remove();
    const auto items = decodeSelectionItems(std::string_view(bytes.constData(), bytes.size()));
    if (!items || items->empty()) return 2;
    const Selection selection =
        std::string_view(argv[2]) == "primary" ? Selection::primary : Selection::clipboard;

    X11SelectionStore store;
    store.onLost = [] { QCoreApplication::quit(); };
    store.replace(selection, *items);
    if (!store.serves(selection)) return 1;
    return app.exec();
}
