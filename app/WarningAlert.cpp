#include "WarningAlert.h"

#include <QLabel>

std::unique_ptr<QMessageBox> makeWarningAlert(const std::string& title,
                                              const std::string& message) {
    auto alert = std::make_unique<QMessageBox>(QMessageBox::Warning, QString::fromStdString(title),
                                               QString::fromStdString(title),
                                               QMessageBox::NoButton);
    alert->setTextFormat(Qt::PlainText);
    alert->setInformativeText(QString::fromStdString(message));
    // Every label of the box: Qt 6.4 does not pass the box's text format on to the
    // informative one.
    for (QLabel* label : alert->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
    alert->addButton("OK", QMessageBox::AcceptRole);
    return alert;
}
