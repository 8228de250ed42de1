/*
 * Builds and drives the tray menu and icon. The menu's first action is the title line: setStatus
 * rewrites it through updateMenuTitle, statusLine reads it back, and updateToolTip copies it into
 * the tooltip with any download progress appended. Menu entries forward to optional callbacks,
 * each checked before the call, so an unset one makes its entry do nothing. Without a tray icon
 * the menu still exists, but status changes are ignored.
 */
#include "StatusBarController.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "AboutText.h"
#include "TranslateSetting.h"
#include "TrayIcons.h"

StatusBarController::StatusBarController() : StatusBarController(true) {}

StatusBarController::StatusBarController(bool withTrayIcon) {
    if (withTrayIcon) trayIcon = std::make_unique<QSystemTrayIcon>();
    trayMenu = std::make_unique<QMenu>();
    // The menu must exist first, because setStatus writes into its first action and the tooltip
    // reads from it.
    buildMenu();
    setStatus(AppStatus::loading());
    if (trayIcon) {
        trayIcon->setContextMenu(trayMenu.get());
        // A left click opens the menu too, as a menu-bar item does.
        QObject::connect(trayIcon.get(), &QSystemTrayIcon::activated, trayMenu.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger) {
                                 trayMenu->popup(QCursor::pos());
                             }
                         });
        trayIcon->show();
    }
}

StatusBarController::~StatusBarController() {
    // The icon refers to the menu: drop it first.
    trayIcon.reset();
}

void StatusBarController::buildMenu() {
    // This must stay the menu's first action: updateMenuTitle and statusLine take
    // actions().first() as the title.
    QAction* title = trayMenu->addAction("Lumvo");
    title->setEnabled(false);
    trayMenu->addSeparator();
    hotkeyAction = trayMenu->addAction("Hotkey: Alt + Space");
    hotkeyAction->setEnabled(false);
    trayMenu->addSeparator();

    retryAction = trayMenu->addAction("Retry");
    retryAction->setVisible(false);
    // With trayMenu as the context object, the connection is dropped once the menu is destroyed.
    QObject::connect(retryAction, &QAction::triggered, trayMenu.get(), [this] {
        if (onRetry) onRetry();
    });
    pasteLastAction = trayMenu->addAction("Paste last dictation");
    QObject::connect(pasteLastAction, &QAction::triggered, trayMenu.get(), [this] {
        if (onPasteLast) onPasteLast();
    });
    recentMenu = trayMenu->addMenu("Recent");
    // Starting with an empty list disables Recent and Paste last until dictations arrive.
    setRecentDictations({});
    trayMenu->addSeparator();

    translateAction = trayMenu->addAction("Translate to English");
    translateAction->setCheckable(true);
    translateAction->setChecked(readTranslateToEnglish());
    // The check mark follows the stored value, not Qt's own toggling.
    QObject::connect(translateAction, &QAction::triggered, trayMenu.get(),
                     [this] { toggleTranslate(); });
    trayMenu->addSeparator();

    QAction* settings = trayMenu->addAction("Settings\u2026");
    QObject::connect(settings, &QAction::triggered, trayMenu.get(), [this] {
        if (onOpenSettings) onOpenSettings();
    });
    QAction* about = trayMenu->addAction("About Lumvo");
    QObject::connect(about, &QAction::triggered, trayMenu.get(), [this] { showAbout(); });
    trayMenu->addSeparator();
    QAction* quit = trayMenu->addAction("Quit Lumvo");
    QObject::connect(quit, &QAction::triggered, trayMenu.get(), [this] { quitAction(); });
}

void StatusBarController::setRecentDictations(const std::vector<std::string>& texts) {
    // clear() removes the previous entries, so each call rebuilds the submenu from the whole list.
    recentMenu->clear();
    for (size_t i = 0; i < texts.size(); ++i) {
        QAction* entry = recentMenu->addAction(QString::fromStdString(recentEntryLabel(texts[i])));
        entry->setToolTip(QString::fromStdString(texts[i]));
        // The index is captured by value: choosing the third entry passes 2, its position in the
        // list last given.
        QObject::connect(entry, &QAction::triggered, recentMenu, [this, i] {
            if (onRecentChosen) onRecentChosen(i);
        });
    }
    recentMenu->setEnabled(!texts.empty());
    pasteLastAction->setEnabled(!texts.empty());
}

void StatusBarController::setHotkeyText(const std::string& shortcut) {
    // "Alt+Space" reads "Alt + Space", as the line always has; "Right Ctrl" stays as it is.
    QString text = QString::fromStdString(shortcut);
    // Every plus gains spaces, so "Ctrl+Shift+A" becomes "Hotkey: Ctrl + Shift + A".
    text.replace("+", " + ");
    hotkeyAction->setText("Hotkey: " + text);
}

void StatusBarController::setRetryAvailable(bool available) {
    retryAction->setVisible(available);
}

void StatusBarController::setStatus(const AppStatus& status) {
    // Without an icon, shown and loading keep their defaults, so shownAppearance stays empty and
    // the title stays "Lumvo".
    if (!trayIcon) return;
    shown = statusAppearance(status);
    loading = status.kind == AppStatus::Kind::loading;
    trayIcon->setIcon(statusIcon(QString::fromStdString(shown.symbolName), shown.treatment));
    updateMenuTitle(shown.statusText);
}

void StatusBarController::updateMenuTitle(const std::string& statusText) {
    const QList<QAction*> entries = trayMenu->actions();
    if (entries.isEmpty()) return;
    entries.first()->setText(QString::fromStdString(menuTitle(statusText)));
    // The tooltip repeats the title, so it is refreshed along with it.
    updateToolTip();
}

std::string StatusBarController::statusLine() const {
    const QList<QAction*> entries = trayMenu->actions();
    return entries.isEmpty() ? std::string("Lumvo") : entries.first()->text().toStdString();
}

void StatusBarController::setDownloadProgress(long long done, long long total) {
    progressText = downloadProgressText(done, total);
    updateToolTip();
}

void StatusBarController::updateToolTip() {
    if (!trayIcon) return;
    QString tip = trayMenu->actions().isEmpty() ? QString("Lumvo")
                                                : trayMenu->actions().first()->text();
    // Progress belongs to the model load: a later status hides it even if never cleared.
    if (loading && !progressText.empty()) tip += " " + QString::fromStdString(progressText);
    // The result reads, for example, "Lumvo — Loading model... 42% (1.3 of 3.1 GB)".
    trayIcon->setToolTip(tip);
}

void StatusBarController::toggleTranslate() {
    const bool value = readTranslateToEnglish();
    writeTranslateToEnglish(!value);
    // Qt flips the check mark itself before triggered fires; this sets it to the value just
    // written.
    translateAction->setChecked(!value);
    // The callback receives the value read back from the store, not the one computed above.
    if (onTranslateToggled) onTranslateToggled(readTranslateToEnglish());
}

void StatusBarController::quitAction() {
    // The callback runs first, and only then is the event loop asked to exit.
    if (onQuit) onQuit();
    QCoreApplication::quit();
}

void StatusBarController::showAbout() {
    QMessageBox alert;
    alert.setWindowTitle("About Lumvo");
    alert.setText("Lumvo");
    alert.setInformativeText(QString::fromStdString(aboutInformativeText()));
    alert.setIcon(QMessageBox::Information);
    alert.setTextFormat(Qt::PlainText);
    // The title is bold; the informative text stays plain.
    alert.setStyleSheet("QLabel#qt_msgbox_label { font-weight: bold; }");
    QPushButton* close = alert.addButton("Close", QMessageBox::AcceptRole);
    alert.setDefaultButton(close);
    // Close is both the default and the escape button, so Enter and Escape each dismiss the
    // dialog.
    alert.setEscapeButton(close);
    const qreal dpr = alert.devicePixelRatioF();
    // Drawn at the dialog's device pixel ratio, so the 48-pixel icon has enough physical pixels on
    // HiDPI screens.
    alert.setIconPixmap(symbolPixmap("waveform.circle.fill", 48, dpr, kSystemOrange));
    alert.exec();
}
