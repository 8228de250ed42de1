// A second desktop process for the hotkey and injector tests, talking one line per event
// on stdout:
//   field            a focused text field; prints "ready <window id>", then
//                    "key <press|release> <Qt key> <Qt modifiers>" for every key it gets and
//                    "text <hex of UTF-8>" whenever its text changes
//   own [primary]    owns the clipboard (or the primary selection) with text, HTML, an
//                    image, a custom type and a large custom type; prints "owned"
//   own-text T [primary]  owns it with plain text T only; prints "owned"
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QTimer>
#include <cstdio>

namespace {

void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class KeyReporter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            auto* key = static_cast<QKeyEvent*>(event);
            say("key " + QByteArray(event->type() == QEvent::KeyPress ? "press" : "release") +
                " " + QByteArray::number(key->key()) + " " +
                QByteArray::number(int(key->modifiers())));
        }
        return QObject::eventFilter(watched, event);
    }
};

QMimeData* richContent() {
    auto* data = new QMimeData;
    data->setText("Text before dictation");
    data->setHtml("<b>HTML</b> before dictation");
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 90));
    data->setImageData(image);
    data->setData("application/x-lumvo-custom", QByteArray("custom\0bytes\x01\xff", 15));
    // Larger than one INCR piece, to be read and served in pieces.
    QByteArray large(700 * 1024, '\0');
    for (int i = 0; i < large.size(); ++i) large[i] = char((i * 7) ^ (i >> 9));
    data->setData("application/x-lumvo-large", large);
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return 2;
    QString mode = args.takeFirst();

    if (mode == "field") {
        QLineEdit field;
        field.setWindowTitle("lumvo-peer-field");
        field.setGeometry(100, 100, 400, 40);
        KeyReporter reporter;
        field.installEventFilter(&reporter);
        QObject::connect(&field, &QLineEdit::textChanged,
                         [](const QString& text) { say("text " + text.toUtf8().toHex()); });
        field.show();
        field.activateWindow();
        field.setFocus();
        QTimer::singleShot(200, [&] { say("ready " + QByteArray::number(field.winId())); });
        return app.exec();
    }
    if (mode == "own" || mode == "own-text") {
        QString text = mode == "own-text" && !args.isEmpty() ? args.takeFirst() : QString();
        QClipboard::Mode which = args.contains("primary") ? QClipboard::Selection
                                                          : QClipboard::Clipboard;
        QMimeData* data = mode == "own" ? richContent() : new QMimeData;
        if (mode == "own-text") data->setText(text);
        QApplication::clipboard()->setMimeData(data, which);
        QTimer::singleShot(100, [] { say("owned"); });
        return app.exec();
    }
    return 2;
}
